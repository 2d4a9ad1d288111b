// A guest's names answer GetGuestRecord until the exchange confirms the
// room's check-out: a check-out refused, unanswered or not sent leaves the
// guest, in the queue and in the store, so that sending it again names
// them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "frontoffice/RequestQueue.h"
#include "store/Store.h"

namespace kelvaro::host {
namespace {

namespace fs = std::filesystem;

FrontOfficeRequest Request(const std::string& line) {
  FrontOfficeRequest request;
  std::string error;
  EXPECT_EQ(ParseCommand(line, request, error), ParseResult::Command) << error;
  return request;
}

TEST(GuestTest, OnlyAConfirmedCheckOutLetsTheGuestGo) {
  std::string pattern = (fs::temp_directory_path() / "kelvaro-guest-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  // The outcomes FinishRequest records, as HostSession names them.
  const struct {
    const char* outcome;
    bool guestStays;
  } kCases[] = {{"confirmed", false}, {"refused", true}, {"unconfirmed", true}, {"not-sent", true}};
  int n = 0;
  for (const auto& c : kCases) {
    StoreOptions options;
    options.path = (dir / ("s" + std::to_string(n++) + ".db")).string();
    options.errorOut = [](const std::string& text) { ADD_FAILURE() << text; };
    std::string error;
    {
      Store store(options);
      RequestQueue queue(&store);
      ASSERT_TRUE(queue.Enqueue(Request("checkin 201 Ana Horvat"), error)) << error;
      ASSERT_TRUE(queue.Enqueue(Request("checkout 201"), error)) << error;
      const long checkIn = queue.Fetch()->id;
      queue.Finish(checkIn, true);
      const long checkOut = queue.Fetch()->id;
      StoreRecord finished(RecordKind::Request);
      finished.Integer("id", checkOut).Text("command", "checkout").Text("room", "201").Text("outcome", c.outcome);
      store.Post(std::move(finished));
      queue.Finish(checkOut, std::string(c.outcome) == "confirmed");
      EXPECT_EQ(queue.Guest("201").first, c.guestStays ? "Ana" : "") << c.outcome;
    }
    // The store agrees, after a restart.
    Store store(options);
    RequestQueue queue(&store);
    EXPECT_EQ(queue.Guest("201").second, c.guestStays ? "Horvat" : "") << c.outcome << ", after a restart";
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvaro::host
