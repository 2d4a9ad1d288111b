// The store's lines of the status answer: what an operator reads when the
// store fails, is damaged, or records wait in the spool file or in memory.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <sstream>
#include <string>

#include "service/StatusReport.h"

namespace kelvaro::host {
namespace {

// Splits each line at its first ": " into a name and a value, so that an error text with a colon
// of its own stays whole in the value. It relies on every line having that separator, and a name
// that came twice would keep its last value.
std::map<std::string, std::string> Lines(const StoreStatus& store) {
  StatusFacts facts{};  // the other parts zero: only the store's lines are looked at
  facts.store = store;
  std::map<std::string, std::string> out;
  std::istringstream text(StatusText(facts));
  for (std::string line; std::getline(text, line);) {
    const size_t colon = line.find(": ");
    out[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return out;
}

// The cases are built by copying: failing from base, damaged and memory from failing. A change to
// an earlier one therefore reaches those after it.
TEST(StatusReportTest, TheStoreLinesSayWhereTheRecordsAreAndWhatIsWrong) {
  const std::int64_t now = static_cast<std::int64_t>(time(nullptr));
  StoreStatus base;
  base.path = "/var/lib/k/store.db";
  base.spoolPath = "/var/spool/k/store.db.spool";
  // 217,488 bytes, which divided by 1024 is 212.39 and is shown as 212.4 KiB.
  base.walBytes = 212 * 1024 + 400;
  // The LL is needed: 3 shifted by 30 does not fit a 32-bit int.
  base.freeBytes = 3LL << 30;
  base.spoolCapacity = 50000;

  StoreStatus failing = base;
  failing.healthy = false;
  failing.failingSinceUnix = now - 8;
  failing.lastError = "database is locked";
  failing.spoolFiled = 812;
  // 190000 / 1024 = 185.55, shown as 185.5 KiB.
  failing.spoolFileBytes = 190000;
  failing.oldestWaitingUnix = now - 8;

  StoreStatus damaged = failing;
  damaged.healthy = true;  // later writes went through, the file is no better
  damaged.damaged = true;
  damaged.damagedSinceUnix = now - 60;
  damaged.damage = "database disk image is malformed";

  StoreStatus memory = failing;
  // Added to the 812 in the spool file, these make the 815 waiting.
  memory.spooled = 3;
  memory.spoolFileError = "cannot write the spool file /var/spool/k/store.db.spool: No space left on device";
  memory.notStored = 2;

  struct Case {
    const char* why;
    StoreStatus status;
    const char* store;
    const char* spoolStarts;
    const char* spoolFile;
  } cases[] = {
      {"all well", base, "ok", "0 waiting", "/var/spool/k/store.db.spool, none"},
      {"locked, records in the spool file", failing, "failing since ", "812 waiting, the oldest since ",
       "/var/spool/k/store.db.spool, 185.5 KiB"},
      {"damaged stays damaged", damaged, "DAMAGED since ", "812 waiting", "/var/spool/k/store.db.spool, 185.5 KiB"},
      {"the spool file fails too", memory, "failing since ", "815 waiting (3 in memory only, of 50000)",
       "/var/spool/k/store.db.spool, 185.5 KiB, FAILING: cannot write the spool file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto lines = Lines(c.status);
    // rfind from position 0 matches only at the start. The rest of the line holds moments that
    // change with each run, so only its beginning is compared.
    EXPECT_EQ(lines["store"].rfind(c.store, 0), 0u) << lines["store"];
    EXPECT_EQ(lines["store file"], "/var/lib/k/store.db, log 212.4 KiB, 3.0 GiB free");
    EXPECT_EQ(lines["spool"].rfind(c.spoolStarts, 0), 0u) << lines["spool"];
    EXPECT_EQ(lines["spool file"].rfind(c.spoolFile, 0), 0u) << lines["spool file"];
  }
  auto lines = Lines(failing);
  EXPECT_NE(lines["store"].find(": database is locked"), std::string::npos);
  // The age is reckoned from the oldest waiting record, set 8 seconds before now.
  EXPECT_NE(lines["spool"].find(" (8 s)"), std::string::npos) << lines["spool"];
  EXPECT_NE(Lines(damaged)["store"].find(": database disk image is malformed"), std::string::npos);
  // Records that are lost to the store are told apart from the 815 that still wait.
  EXPECT_NE(Lines(memory)["spool"].find(", 2 records NOT STORED (on standard error only)"), std::string::npos);
}

}  // namespace
}  // namespace kelvaro::host
