// A host that throws: every callback may let a C++ exception escape into the
// driver, which must never pass it on to the C host.  The loop logs it and
// goes on; a delivered request is still finished exactly once (a wake-up
// also reported), and the connection is then given up as after a command
// that got no answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelvaro/classlib.h"
#include "platform/DateTimeValue.h"
#include "support/Exchange.h"

namespace kelvaro {
namespace {

using namespace kelvaro::testing;
using Texts = std::vector<std::string>;

const std::string kInternalError = "Interna gre\x9A" "ka upravlja\xE8kog programa: host failure in ";
const std::string kTimeout = "Istek vremena za odgovor: Telefonska Centrala se ne odaziva";

// Where a fault goes: the nth call of one callback.
struct Injection {
  std::string callback;
  int nth;
};

int CountIf(const FakeHost& host, const std::string& name, size_t arg, const std::string& value) {
  int n = 0;
  for (const auto* call : host.CallsNamed(name))
    if (call->args.size() > arg && call->args[arg] == value) ++n;
  return n;
}

// The position of the first event equal to text, or -1.
long EventAt(const FakeHost& host, const std::string& text) {
  const Texts events = host.Events();
  const auto found = std::find(events.begin(), events.end(), text);
  return found == events.end() ? -1 : found - events.begin();
}

// --- faults inside a delivered request ---------------------------------------

// The link comes up, then four requests, one a pass: a wake-up set (room
// 102), during whose wait the exchange first sends a KeepAlive and a call
// record; a check-in (101); an unknown code (106); an outside line (103).
// The exchange confirms every command.
void RequestSession(FakeHost& host) {
  ScriptedRequest wakeUp = MakeRequest("64", "102");
  wakeUp.wakeUpDate = platform::MakeDateTime(2008, 3, 15, 0, 0, 0);
  wakeUp.wakeUpTime = platform::MakeDateTime(1899, 12, 30, 6, 30, 0);
  ScriptedRequest guest = MakeRequest("76", "101");
  guest.firstName = "Ana";
  guest.secondName = "Kova\xE8";
  host.pollResults = {1};
  host.requests = {wakeUp, guest, MakeRequest("9", "106"), MakeRequest("66", "103")};
  host.onSend = [&host](const std::string& text) {
    if (!IsDriverCommand(text)) return;
    std::string frame;
    if (text.find("\"SetWakeUp\"") != std::string::npos)
      frame = Msg("KeepAlive", 3) + "\n" +
              Msg("PostCharge", 4, {{"Room", "301"}, {"Charge", "1.00"}, {"Duration", "10"},
                                    {"StartDate", "14.03.2008"}, {"StartTime", "14.03.2008 09:00:00"}}) +
              "\n";
    host.QueueFrame(frame + ExchangeAck(SentSequence(text), "True") + "\n");
  };
  host.StopAfterPasses(10);
}

const Texts kRooms = {"102", "101", "106", "103"};

// Every callback call a request makes, from the fetch that delivered it to
// its last step, with whether the wake-up was confirmed to the host by then.
struct RequestCall {
  Injection injection;
  bool wakeUpConfirmed;
};

std::vector<RequestCall> CallsInsideRequests() {
  FakeHost host;
  RequestSession(host);
  std::vector<size_t> delivered;  // index of each delivering FetchRequest in host.calls
  std::vector<size_t> readAt;     // host.calls.size() as each ReadByte came
  host.onFetchFilled = [&](HostRequest&) { delivered.push_back(host.calls.size() - 1); };
  host.onReadByte = [&] { readAt.push_back(host.calls.size()); };
  ::Run(&host.context);
  EXPECT_EQ(delivered.size(), kRooms.size());

  // Where each request ends: a wake-up with its report, the unknown code
  // with the stop question after its finish, the others with the finish.
  std::vector<size_t> ends;
  size_t confirmedAt = 0;
  for (size_t i = 0; i < host.calls.size(); ++i) {
    const HostCall& call = host.calls[i];
    if (call.name == "PostWakeUpStatus" && call.args[2] == "102") ends.push_back(confirmedAt = i);
    if (call.name == "FinishRequest" && (call.args[1] == "101" || call.args[1] == "103")) ends.push_back(i);
    if (call.name == "StopRequested" && i > 0 && host.calls[i - 1].name == "FinishRequest" &&
        host.calls[i - 1].args[1] == "106")
      ends.push_back(i);
  }
  EXPECT_EQ(ends.size(), kRooms.size());
  const auto inside = [&](size_t at) {
    for (size_t r = 0; r < delivered.size() && r < ends.size(); ++r)
      if (at > delivered[r] && at <= ends[r]) return true;
    return false;
  };

  std::vector<RequestCall> out;
  std::vector<std::pair<std::string, int>> seen;
  for (size_t i = 0; i < host.calls.size(); ++i) {
    const std::string& name = host.calls[i].name;
    auto found = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == name; });
    if (found == seen.end()) found = seen.insert(seen.end(), {name, 0});
    ++found->second;
    if (inside(i)) out.push_back({{name, found->second}, i >= confirmedAt});
  }
  for (size_t n = 0; n < readAt.size(); ++n)
    if (inside(readAt[n])) out.push_back({{"ReadByte", static_cast<int>(n + 1)}, readAt[n] > confirmedAt});
  return out;
}

TEST(ExceptionBoundary, AThrowInsideARequestFinishesItAndGivesUpTheConnection) {
  const std::vector<RequestCall> points = CallsInsideRequests();
  // Every callback a request uses is among the points.
  for (const char* name : {"StopRequested", "LogEvent", "GetGuestRecord", "SendData", "ReadByte", "PostCallRecord",
                           "FinishRequest", "PostWakeUpStatus", "ReportRequestError"})
    EXPECT_TRUE(std::any_of(points.begin(), points.end(), [&](const auto& p) { return p.injection.callback == name; }))
        << name;

  for (const auto& point : points) {
    SCOPED_TRACE(point.injection.callback + " call " + std::to_string(point.injection.nth));
    FakeHost host;
    RequestSession(host);
    host.throwIn = point.injection.callback;
    host.throwAt = point.injection.nth;
    EXPECT_EQ(::Run(&host.context), 0);

    const long error = EventAt(host, kInternalError + point.injection.callback);
    EXPECT_GE(error, 0) << "the exception is logged";
    const Texts events = host.Events();
    EXPECT_TRUE(error >= 0 && std::find(events.begin() + error, events.end(), kTimeout) != events.end())
        << "the connection is given up after it";
    for (const auto& room : kRooms) EXPECT_EQ(CountIf(host, "FinishRequest", 1, room), 1) << "room " << room;
    // The wake-up's outcome is reported once: confirmed only when the host
    // had already been told so.
    EXPECT_EQ(CountIf(host, "PostWakeUpStatus", 2, "102"), point.wakeUpConfirmed ? 1 : 0);
    EXPECT_EQ(CountIf(host, "ReportRequestError", 1, "102"), point.wakeUpConfirmed ? 0 : 1);
    // The command after the abandoned request starts a fresh numbering.
    bool afterError = false;
    for (const auto& call : host.calls) {
      if (call.name == "LogEvent" && call.args[0] == kInternalError + point.injection.callback) afterError = true;
      if (afterError && call.name == "SendData" && IsDriverCommand(call.args[0])) {
        EXPECT_EQ(SentSequence(call.args[0]), 0) << "the first command after the timeout";
        break;
      }
    }
    EXPECT_EQ(HostStringLiveCount(), host.liveStringsAtStart) << "a string leaked";
  }
}

// --- faults outside requests -------------------------------------------------

// The link is lost for two passes and comes back; then a room status, a
// wake-up status and a call record arrive, one a pass, and last a KeepAlive
// (9) whose answer shows that the loop still works.
void InboundSession(FakeHost& host) {
  host.pollResults = {-1, -1, 1};
  host.onPoll = [&host](int poll) {
    if (poll == 4) {
      host.QueueFrame(Msg("RoomStatus", 5, {{"Room", "201"}, {"Employer", "7"}, {"Status", "3"}}) + "\n");
      host.QueueNoByte();
      host.QueueFrame(Msg("WakeUpStatus", 6, {{"Room", "202"}, {"Date", "15.03.2008"}, {"Time", "06:30:00"},
                                              {"Status", "1"}}) + "\n");
      host.QueueNoByte();
      host.QueueFrame(Msg("PostCharge", 7, {{"Room", "301"}, {"Charge", "2.40"}, {"Duration", "30"},
                                            {"StartDate", "14.03.2008"}, {"StartTime", "14.03.2008 09:00:00"}}) +
                      "\n");
      host.QueueNoByte();
    }
  };
  host.stopWhen = [&host](int) {
    const Texts sent = host.Sent();
    const bool answered = std::find(sent.begin(), sent.end(), Ack(9)) != sent.end();
    if (host.Count("PollLink") == 7 && !answered) host.QueueFrame(Msg("KeepAlive", 9) + "\n");
    return answered || host.Count("PollLink") >= 20;
  };
}

TEST(ExceptionBoundary, AThrowOutsideARequestIsLoggedAndTheLoopGoesOn) {
  const struct {
    Injection injection;
    const char* why;
  } cases[] = {
      {{"GetUserName", 1}, "the credentials, before the loop"},
      {{"GetPassword", 1}, "the credentials, before the loop"},
      {{"StopRequested", 1}, "the stop question before the loop"},
      {{"StopRequested", 4}, "the stop question after a pass"},
      {{"PollLink", 1}, "the poll of a pass"},
      {{"CloseLink", 1}, "the loss report"},
      {{"LogEvent", 1}, "the loss report's event"},
      {{"SetLinkState", 1}, "the loss report's link state"},
      {{"LogEvent", 2}, "the connection's event"},
      {{"SetLinkState", 2}, "the connection's link state"},
      {{"FetchRequest", 2}, "the fetch of a pass"},
      {{"ReadByte", 1}, "the first byte of a frame"},
      {{"SendData", 1}, "the reply to a room status"},
      {{"PostRoomStatus", 1}, "the room status for the host"},
      {{"PostWakeUpStatus", 1}, "the first wake-up status report"},
      {{"PostWakeUpStatus", 2}, "the second wake-up status report"},
      {{"PostCallRecord", 1}, "the call record for the host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.injection.callback + " call " + std::to_string(c.injection.nth) + ": " + c.why);
    FakeHost host;
    InboundSession(host);
    host.throwIn = c.injection.callback;
    host.throwAt = c.injection.nth;
    EXPECT_EQ(::Run(&host.context), 0);
    const Texts events = host.Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), kInternalError + c.injection.callback), 1);
    EXPECT_EQ(EventAt(host, kTimeout), -1) << "no request, so no reason to give up the connection";
    // The loss was reported once, though the link stayed down two passes.
    EXPECT_EQ(host.Count("CloseLink"), 1);
    EXPECT_LE(std::count(events.begin(), events.end(), "Prekinuta je veza sa telefonskom centralom"), 1);
    const Texts sent = host.Sent();
    EXPECT_NE(std::find(sent.begin(), sent.end(), Ack(9)), sent.end()) << "the loop went on";
    EXPECT_EQ(HostStringLiveCount(), host.liveStringsAtStart) << "a string leaked";
  }
}

TEST(ExceptionBoundary, ACredentialThatThrowsStillLeavesATerminatedBuffer) {
  FakeHost host;
  host.userName = std::string(256, 'u');  // fills the buffer without a NUL, then throws
  host.throwIn = "GetUserName";
  host.password = "tajna";
  host.pollResults = {1};
  host.requests = {MakeRequest("66", "101")};
  AnswerCommands(host, "True");
  host.StopAfterPasses(2);
  EXPECT_EQ(::Run(&host.context), 0);
  ASSERT_EQ(host.Sent().size(), 1u);
  EXPECT_NE(host.Sent()[0].find("Value=\"" + std::string(255, 'u') + "\""), std::string::npos);
  EXPECT_NE(host.Sent()[0].find("<Data Field=\"Pasword\" Value=\"tajna\""), std::string::npos)
      << "the password is still fetched";
}

}  // namespace
}  // namespace kelvaro
