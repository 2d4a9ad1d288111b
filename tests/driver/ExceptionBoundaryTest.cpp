// A host that throws: every callback may let a C++ exception escape into the
// driver, which must never pass it on to the C host.  The driver logs it
// and goes on, and each report it was making is still made in full: one
// callback that throws costs that one call.  Only the link itself can cut a
// command short: a SendData or ReadByte that throws while a command goes
// out or waits abandons it (finished once, a wake-up reported "0001") and
// the connection is given up as after a command that got no answer.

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
const std::string kLossEvent = "Prekinuta je veza sa telefonskom centralom";
const std::string kReconnectEvent = "Ponovo je uspostavljena veza sa telefonskom centralom";

// Where a fault goes: the nth call of one callback.
struct Injection {
  std::string callback;
  int nth;
};

std::string Named(const Injection& injection) {
  return injection.callback + " call " + std::to_string(injection.nth);
}

int CountIf(const FakeHost& host, const std::string& name, size_t arg, const std::string& value) {
  int n = 0;
  for (const auto* call : host.CallsNamed(name))
    if (call->args.size() > arg && call->args[arg] == value) ++n;
  return n;
}

long CountOf(const Texts& texts, const std::string& text) { return std::count(texts.begin(), texts.end(), text); }

// The position of the first event equal to text, or -1.
long EventAt(const FakeHost& host, const std::string& text) {
  const Texts events = host.Events();
  const auto found = std::find(events.begin(), events.end(), text);
  return found == events.end() ? -1 : found - events.begin();
}

// The call number of the first LogEvent whose text begins with prefix, in
// a clean run of session: where to throw to hit that one event.
template <typename Session>
Injection LogEventOf(Session session, const std::string& prefix) {
  FakeHost host;
  session(host);
  ::Run(&host.context);
  const Texts events = host.Events();
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i].rfind(prefix, 0) == 0) return {"LogEvent", static_cast<int>(i + 1)};
  ADD_FAILURE() << "no event begins with " << prefix;
  return {"LogEvent", 0};
}

// Every event of these sessions is dated with the fake host's local time:
// an event built before its request was taken up would show 30.12.1899.
void ExpectEveryEventDatedNow(const FakeHost& host) {
  const DateTime now = platform::MakeDateTime(2008, 3, 14, 9, 5, 7);
  for (const auto* call : host.CallsNamed("LogEvent"))
    EXPECT_EQ(DateText(call->dates[0]), DateText(now)) << "the date of event " << call->args[0];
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
// its last step: where it is, what it was in the clean run (for the
// failure's name), whether the wake-up had been confirmed to the host by
// then, and whether a throw there cuts the command short (the link's own
// callbacks while a command goes out or waits).
struct RequestCall {
  Injection injection;
  std::string what;
  bool wakeUpConfirmed;
  bool abandons;
};

struct CleanRequestRun {
  std::vector<RequestCall> points;
  Texts sent;  // the wire of the clean run
};

const CleanRequestRun& CallsInsideRequests() {
  static const CleanRequestRun clean = [] {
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

    CleanRequestRun run;
    run.sent = host.Sent();
    std::vector<std::pair<std::string, int>> seen;
    for (size_t i = 0; i < host.calls.size(); ++i) {
      const HostCall& call = host.calls[i];
      auto found = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == call.name; });
      if (found == seen.end()) found = seen.insert(seen.end(), {call.name, 0});
      ++found->second;
      if (!inside(i)) continue;
      std::string what;
      for (const auto& arg : call.args) what += (what.empty() ? "" : "|") + arg;
      what = what.substr(0, 60);
      const bool command = call.name == "SendData" && IsDriverCommand(call.args[0]);
      run.points.push_back({{call.name, found->second}, what, i >= confirmedAt, command});
    }
    for (size_t n = 0; n < readAt.size(); ++n)
      if (inside(readAt[n]))
        run.points.push_back({{"ReadByte", static_cast<int>(n + 1)}, "in a wait", readAt[n] > confirmedAt, true});
    return run;
  }();
  return clean;
}

TEST(ExceptionBoundary, AThrowInsideARequestCostsOnlyThatCallUnlessTheLinkFailsTheCommand) {
  const CleanRequestRun& clean = CallsInsideRequests();
  // Every callback a request uses is among the points.
  for (const char* name : {"StopRequested", "LogEvent", "GetGuestRecord", "SendData", "ReadByte", "PostCallRecord",
                           "FinishRequest", "PostWakeUpStatus", "ReportRequestError"})
    EXPECT_TRUE(std::any_of(clean.points.begin(), clean.points.end(),
                            [&](const auto& p) { return p.injection.callback == name; }))
        << name;

  for (const auto& point : clean.points) {
    SCOPED_TRACE(Named(point.injection) + " (" + point.what + ")");
    FakeHost host;
    RequestSession(host);
    host.throwIn = point.injection.callback;
    host.throwAt = point.injection.nth;
    EXPECT_EQ(::Run(&host.context), 0);

    const Texts events = host.Events();
    EXPECT_EQ(CountOf(events, kInternalError + point.injection.callback), 1) << "the exception is logged once";
    for (const auto& room : kRooms) EXPECT_EQ(CountIf(host, "FinishRequest", 1, room), 1) << "room " << room;
    // The wake-up's outcome is reported once: as the exchange gave it, and
    // as not confirmed only when the command itself was cut short before.
    const bool unconfirmed = point.abandons && !point.wakeUpConfirmed;
    EXPECT_EQ(CountIf(host, "PostWakeUpStatus", 2, "102"), unconfirmed ? 0 : 1) << "wake-up confirmed";
    EXPECT_EQ(CountIf(host, "ReportRequestError", 1, "102"), unconfirmed ? 1 : 0) << "wake-up reported 0001";
    ExpectEveryEventDatedNow(host);
    EXPECT_EQ(HostStringLiveCount(), host.liveStringsAtStart) << "a string leaked";

    if (point.abandons) {
      // The connection is given up, and the command after it starts a
      // fresh numbering.
      const long error = EventAt(host, kInternalError + point.injection.callback);
      EXPECT_TRUE(error >= 0 && std::find(events.begin() + error, events.end(), kTimeout) != events.end())
          << "the connection is given up after it";
      EXPECT_EQ(host.Count("CloseLink"), 1);
      bool afterError = false;
      for (const auto& call : host.calls) {
        if (call.name == "LogEvent" && call.args[0] == kInternalError + point.injection.callback) afterError = true;
        if (afterError && call.name == "SendData" && IsDriverCommand(call.args[0])) {
          EXPECT_EQ(SentSequence(call.args[0]), 0) << "the first command after the timeout";
          break;
        }
      }
    } else {
      // The link stays, and the wire is the clean run's, less the
      // acknowledgement of a call record the host did not take.
      EXPECT_EQ(CountOf(events, kTimeout), 0) << "no reason to give up the connection";
      EXPECT_EQ(host.Count("CloseLink"), 0);
      Texts expected = clean.sent;
      if (point.injection.callback == "PostCallRecord")
        expected.erase(std::remove(expected.begin(), expected.end(), Ack(4)), expected.end());
      EXPECT_EQ(host.Sent(), expected) << "the wire";
    }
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

TEST(ExceptionBoundary, AThrowOutsideARequestCostsOnlyThatCallAndEveryReportIsComplete) {
  const auto event = [](const std::string& prefix) { return LogEventOf(InboundSession, prefix); };
  const struct {
    Injection injection;
    const char* why;
  } cases[] = {
      {{"GetUserName", 1}, "the credentials, before the loop"},
      {{"GetPassword", 1}, "the credentials, before the loop"},
      {{"StopRequested", 1}, "the stop question before the loop"},
      {{"StopRequested", 4}, "the stop question after a pass"},
      {{"PollLink", 1}, "the poll of a pass"},
      {{"CloseLink", 1}, "the loss report's close"},
      {event(kLossEvent), "the loss report's event"},
      {{"SetLinkState", 1}, "the loss report's link state"},
      {event(kReconnectEvent), "the reconnection's event"},
      {{"SetLinkState", 2}, "the reconnection's link state"},
      {{"FetchRequest", 2}, "the fetch of a pass"},
      {{"ReadByte", 1}, "the first byte of a frame"},
      {event("Primljen je paket: <Msg Command=\"RoomStatus\""), "the received packet's event"},
      {event("Primljena je poruka 'RoomStatus'"), "the received message's event"},
      {event("Room status"), "the room status event"},
      {{"SendData", 1}, "the reply to a room status"},
      {{"PostRoomStatus", 1}, "the room status for the host"},
      {{"PostWakeUpStatus", 1}, "the first wake-up status report"},
      {{"PostWakeUpStatus", 2}, "the second wake-up status report"},
      {{"PostCallRecord", 1}, "the call record for the host"},
      {event("Primljena je poruka 'KeepAlive'"), "the received message's event of a KeepAlive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Named(c.injection) + ": " + c.why);
    FakeHost host;
    InboundSession(host);
    host.throwIn = c.injection.callback;
    host.throwAt = c.injection.nth;
    EXPECT_EQ(::Run(&host.context), 0);
    const Texts events = host.Events();
    EXPECT_EQ(CountOf(events, kInternalError + c.injection.callback), 1);
    EXPECT_EQ(EventAt(host, kTimeout), -1) << "no request, so no reason to give up the connection";

    // The loss, reported once though the link stayed down two passes, and
    // the reconnection: each report whole.
    EXPECT_EQ(host.Count("CloseLink"), 1);
    EXPECT_EQ(CountOf(events, kLossEvent), 1);
    EXPECT_EQ(CountIf(host, "SetLinkState", 0, "1"), 1);
    EXPECT_EQ(CountOf(events, kReconnectEvent), 1);
    EXPECT_EQ(CountIf(host, "SetLinkState", 0, "0"), 1);
    const std::string trace = host.ReadTrace();
    EXPECT_NE(trace.find(" Detektiran je prekid komunikacije\r\n"), std::string::npos);
    EXPECT_NE(trace.find(" Komunikacija je ponovo uspostavljena\r\n"), std::string::npos);

    // Every message is handled and reaches the host; a record is
    // acknowledged unless the callback that hands it over threw.
    const auto threw = [&](const char* callback) { return c.injection.callback == callback; };
    EXPECT_EQ(CountIf(host, "PostRoomStatus", 1, "201"), 1);
    EXPECT_EQ(CountIf(host, "PostWakeUpStatus", 2, "202"), threw("PostWakeUpStatus") ? c.injection.nth : 2);
    EXPECT_EQ(CountIf(host, "PostCallRecord", 3, "301"), 1);
    const Texts sent = host.Sent();
    EXPECT_EQ(CountOf(sent, Ack(5)), threw("PostRoomStatus") ? 0 : 1) << "room status acknowledged";
    EXPECT_EQ(CountOf(sent, Ack(6)), threw("PostWakeUpStatus") ? 0 : 1) << "wake-up status acknowledged";
    EXPECT_EQ(CountOf(sent, Ack(7)), threw("PostCallRecord") ? 0 : 1) << "call record acknowledged";
    EXPECT_EQ(CountOf(sent, Ack(9)), 1) << "the KeepAlive answered, and the loop went on";
    EXPECT_EQ(HostStringLiveCount(), host.liveStringsAtStart) << "a string leaked";
  }
}

// --- the response-timeout report --------------------------------------------

// The link comes up; a command (room 103) gets no answer, so the driver
// gives up the connection; the host reports the link up again and a second
// command (room 104) is confirmed.
void UnansweredSession(FakeHost& host) {
  host.pollResults = {1, 0, 1};
  host.requests = {MakeRequest("66", "103")};
  host.onPoll = [&host](int poll) {
    if (poll == 3) host.requests.push_back(MakeRequest("66", "104"));
  };
  host.onSend = [&host](const std::string& text) {
    if (IsDriverCommand(text) && text.find("\"104\"") != std::string::npos)
      host.QueueFrame(ExchangeAck(SentSequence(text), "True") + "\n");
  };
  host.StopAfterPasses(5);
}

TEST(ExceptionBoundary, TheResponseTimeoutIsCompleteWhateverOneOfItsCallbacksThrows) {
  const Injection cases[] = {
      LogEventOf(UnansweredSession, kTimeout),
      {"SetLinkState", 2},  // the first is the connection's
      {"CloseLink", 1},
  };
  for (const auto& injection : cases) {
    SCOPED_TRACE(Named(injection));
    FakeHost host;
    UnansweredSession(host);
    host.throwIn = injection.callback;
    host.throwAt = injection.nth;
    EXPECT_EQ(::Run(&host.context), 0);
    EXPECT_EQ(CountOf(host.Events(), kInternalError + injection.callback), 1);

    // The event, the link state and the close, in this order, then the
    // trace line.
    const long timeout = EventAt(host, kTimeout);
    long down = -1, close = -1;
    for (size_t i = 0; i < host.calls.size(); ++i) {
      if (down < 0 && host.calls[i].name == "SetLinkState" && host.calls[i].args[0] == "1") down = static_cast<long>(i);
      if (close < 0 && host.calls[i].name == "CloseLink") close = static_cast<long>(i);
    }
    EXPECT_GE(timeout, 0);
    EXPECT_GT(down, 0) << "SetLinkState(1)";
    EXPECT_GT(close, down) << "CloseLink after SetLinkState(1)";
    EXPECT_EQ(host.Count("CloseLink"), 1);
    EXPECT_NE(host.ReadTrace().find(" Timeout: Komunikacija je prekinuta\r\n"), std::string::npos);

    // The next connection starts afresh: its command carries 0 and is
    // confirmed.
    const Texts sent = host.Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(SentSequence(sent[1]), 0);
    EXPECT_EQ(CountOf(host.Events(), "Primljen je ACK"), 1);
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
