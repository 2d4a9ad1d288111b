// One scripted session with the exchange, run once clean (the reference)
// and then once for every point at which the link or the host can fail:
// ReadByte -99 at every byte, SendData -99 and 1 at every send,
// StopRequested at every call, an unwritable trace directory and a full
// disk.  Each run starts from fresh driver globals and a fresh fake host.
//
// What each run must do is worked out from the reference and the driver's
// rules, not by running the driver's code in the test: the host calls
// before the fault are the reference's; after a link failure nothing more of
// that session arrives, a command in flight is finished once as unanswered
// and the timeout steps run, the host then reports the link down and up
// again; and the session that follows (one command, one call record) goes
// exactly as it went in the reference, which shows that the connection
// state was fresh.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connection/ConnectionState.h"
#include "kelvaro/classlib.h"
#include "platform/DateTimeValue.h"
#include "platform/TraceDirectory.h"
#include "support/Exchange.h"
#include "support/Transcript.h"

namespace kelvaro {
namespace {

using namespace kelvaro::testing;
using Log = std::vector<std::string>;

// --- the session -------------------------------------------------------------

// One pass of the loop as the exchange and the front office script it: the
// frames the exchange sends as the pass begins, and a request the front
// office queues, with the exchange's verdict on the command it becomes.
struct Pass {
  Pass() = default;
  explicit Pass(std::string frame) : frames{std::move(frame)} {}
  Pass(std::vector<std::string> sent, ScriptedRequest queued, std::string answer = "True", Fields answerFields = {})
      : frames(std::move(sent)), request(std::move(queued)), verdict(std::move(answer)),
        verdictFields(std::move(answerFields)) {}

  std::vector<std::string> frames;
  std::optional<ScriptedRequest> request;
  std::string verdict = "True";
  Fields verdictFields;
};

std::string Line(const std::string& message) { return message + "\n"; }

Fields WithStart(Fields fields) {
  fields.push_back({"StartDate", "14.03.2008"});
  fields.push_back({"StartTime", "14.03.2008 09:00:00"});
  return fields;
}

ScriptedRequest Guest(const std::string& code) {
  ScriptedRequest request = MakeRequest(code, "101");
  request.firstName = "Ana";
  request.secondName = "Kova\xE8";
  return request;
}

ScriptedRequest WakeUp(const std::string& code) {
  ScriptedRequest request = MakeRequest(code, "102");
  request.wakeUpDate = platform::MakeDateTime(2008, 3, 15, 0, 0, 0);
  request.wakeUpTime = platform::MakeDateTime(1899, 12, 30, 6, 30, 0);
  return request;
}

// Every room is used by one unit of the session only, so that a call record
// or a finished request names the unit it belongs to.  Call records that
// must reach the host: 301, 303, 304 (session) and 402 (the session after).
const std::set<std::string> kBillableRooms = {"301", "303", "304", "402"};

// After the link up in pass 1: every kind of inbound message, all six
// request codes and an unknown one, messages that arrive while a command
// waits, two messages in one frame and one message over two frames.
std::vector<Pass> SessionPasses() {
  const std::string split =
      Msg("PostCharge", 11, WithStart({{"Room", "304"}, {"CalledNumber", "0911234567"}, {"Charge", "12.50"},
                                       {"Duration", "75"}}));
  return {
      Pass(Line(Msg("KeepAlive", 1, {{"Date", "14.03.2008"}, {"Time", "09:05:00"}}))),
      Pass({Line(Msg("RoomStatus", 2, {{"Room", "201"}, {"Employer", "7"}, {"Status", "3"}}))}, Guest("76")),
      Pass(Line(Msg("PostCharge", 3, WithStart({{"Room", "301"}, {"Charge", "2.40"}, {"Duration", "30"}})))),
      Pass(Line(Msg("PostCharge", 4, {{"Room", "302"}}))),  // nothing to bill: refused
      Pass({}, WakeUp("64")),
      Pass(Line(Msg("WakeUpStatus", 5,
                    {{"Room", "202"}, {"Date", "15.03.2008"}, {"Time", "06:30:00"}, {"Status", "1"}}))),
      Pass(Line(Msg("Hello", 6))),
      Pass(Line(Msg("Acknowledgement", 7, {{"Success", "TRUE"}}))),
      Pass({}, MakeRequest("66", "103"), "False", {{"ErrorCode", "5"}, {"ErrorMessage", "Zauzeto"}}),
      Pass(Line(Msg("KeepAlive", 8)) +
           Line(Msg("PostCharge", 9, WithStart({{"CallingNumber", "303"}, {"Impulses", "3"}})))),
      Pass({Line(Msg("PostCharge", 10, {{"Charge", "1.00"}}))}, WakeUp("65")),  // no room: refused
      Pass(split.substr(0, split.size() / 2)),
      Pass(split.substr(split.size() / 2) + "\n"),
      Pass({}, MakeRequest("67", "105")),
      Pass(Line(Msg("RoomStatus", 12, {{"Room", "203"}, {"Status", "5"}}))),
      Pass({}, Guest("77")),
      // An impossible start and nothing charged: refused.
      Pass(Line(Msg("PostCharge", 13, {{"Room", "305"}, {"Duration", "75"}, {"StartDate", "31.02.2008"}}))),
      Pass({}, MakeRequest("9", "106")),
      Pass(Line(Msg("KeepAlive", 14))),
      Pass(),
  };
}

// The session after the link came back: one command and one call record.
// The call record's number lies far above the last one of the session, so
// that a lastInboundSequence left over would show as a gap warning.
std::vector<Pass> FollowUpPasses() {
  return {
      Pass({}, MakeRequest("66", "401")),
      Pass(Line(Msg("PostCharge", 50, WithStart({{"Room", "402"}, {"Charge", "0.50"}, {"Duration", "10"}})))),
      Pass(),
  };
}

// --- the faults --------------------------------------------------------------

enum class Fault {
  None,
  ReadFails,    // ReadByte -99 at byte `at` of the exchange's stream: the link is gone
  SendFails,    // SendData -99 at send `at`: the link is gone
  SendRefused,  // SendData 1 at send `at`: that one text was not sent, the link stays
  StopFrom,     // StopRequested nonzero from its call number `at` on (a host that stops stays stopped)
};

struct Injection {
  Fault fault = Fault::None;
  size_t at = 0;
};

// Where something happened in the reference: the index of the host call
// made at that moment (for a byte: of the next call after it), whether a
// command was waiting for its answer then, and for a send whether it was a
// command.
struct Point {
  size_t call;
  bool inWait;
  bool command;
};

class ScriptedSession;
ScriptedSession* activeSession = nullptr;  // SendData reaches the session through this

// Plays the scripted session through the fake host, and models a real
// link: once it has failed, every ReadByte and SendData answers -99 until the
// host's next PollLink, which reports the loss (-1); the poll after it
// reports the link up again (1), and the follow-up session begins.
class ScriptedSession {
 public:
  ScriptedSession(FakeHost& host, Injection injection, bool record)
      : host_(host), injection_(injection), record_(record), session_(SessionPasses()),
        followUp_(FollowUpPasses()) {
    activeSession = this;
    hostSend_ = host.context.SendData;
    host.context.SendData = &ScriptedSession::SendData;
    host.onPoll = [this](int) { OnPoll(); };
    host.onReadByte = [this] { OnReadByte(); };
    host.onSend = [this](const std::string& text) { OnSent(text); };
    host.stopWhen = [this](int call) { return OnStopRequested(call); };
  }
  ~ScriptedSession() { activeSession = nullptr; }
  ScriptedSession(const ScriptedSession&) = delete;
  ScriptedSession& operator=(const ScriptedSession&) = delete;

  // After Run returned on a stop: the host calls Run again; the link comes
  // up on the first poll and the follow-up session runs.
  void RestartAfterStop() {
    stopArmed_ = false;
    keptByHost_ = host_.deliveredRequests - host_.finishedRequests;
    EnterDown();
  }

  bool FollowUpDone() const { return phase_ == Phase::FollowUp && followPass_ >= followUp_.size(); }

  // Recorded in the reference run.
  std::vector<Point> bytes, sends;
  size_t sessionEnd = 0;  // index of the PollLink that ended the session with -1

  int deadReads = 0;  // ReadByte calls answered -99

 private:
  enum class Phase { Session, Down, FollowUp };

  static int SendData(void* handle, const char* bytes, int length) {
    activeSession->BeforeSend(std::string(bytes, static_cast<size_t>(length)));
    return activeSession->hostSend_(handle, bytes, length);
  }

  // A command waits from its SendData until its FinishRequest.
  bool InWait() const {
    for (auto call = host_.calls.rbegin(); call != host_.calls.rend(); ++call) {
      if (call->name == "FinishRequest") return false;
      if (call->name == "SendData" && IsDriverCommand(call->args[0])) return true;
    }
    return false;
  }

  void LinkFails() {
    linkDead_ = true;
    host_.readSteps.clear();  // what the exchange had still to send is lost with the link
  }

  void EnterDown() {
    phase_ = Phase::Down;
    linkDead_ = false;
    host_.readSteps.clear();
    host_.requests.clear();
  }

  void Schedule(const Pass& pass) {
    for (const auto& frame : pass.frames) host_.QueueFrame(frame);
    if (pass.request) {
      host_.requests.push_back(*pass.request);
      verdict_ = pass.verdict;
      verdictFields_ = pass.verdictFields;
    }
  }

  void OnPoll() {
    ++polls_;
    if (linkDead_) {  // the host noticed the failure
      host_.pollResults.push_front(-1);
      EnterDown();
      return;
    }
    switch (phase_) {
      case Phase::Session:
        ++sessionPass_;
        if (sessionPass_ == 1) {
          host_.pollResults.push_front(1);
        } else if (sessionPass_ - 2 < session_.size()) {
          Schedule(session_[sessionPass_ - 2]);
        } else {
          host_.pollResults.push_front(-1);
          sessionEnd = host_.calls.size() - 1;
          EnterDown();
        }
        return;
      case Phase::Down:
        host_.pollResults.push_front(1);
        phase_ = Phase::FollowUp;
        followPass_ = 0;
        return;
      case Phase::FollowUp:
        ++followPass_;
        if (followPass_ == 1) ExpectFreshConnection();
        if (followPass_ <= followUp_.size()) Schedule(followUp_[followPass_ - 1]);
        return;
    }
  }

  // Called at the first poll after the link came up: nothing of the failed
  // connection may be left over.
  void ExpectFreshConnection() const {
    EXPECT_EQ(connection.sequenceCounter, 0) << "sequence counter after the link came up";
    EXPECT_EQ(connection.lastInboundSequence, -1) << "last inbound sequence after the link came up";
    EXPECT_TRUE(connection.receiveBuffer.Empty()) << "receive buffer after the link came up";
    EXPECT_TRUE(connection.inboundQueue.empty()) << "inbound queue after the link came up";
    EXPECT_EQ(connection.frame.position, FrameState::Outside) << "framing after the link came up";
  }

  void OnReadByte() {
    const bool aByte = !host_.readSteps.empty() && host_.readSteps.front().result == 0;
    if (!linkDead_ && aByte) {
      if (injection_.fault == Fault::ReadFails && byteCount_ == injection_.at) LinkFails();
      if (record_) bytes.push_back({host_.calls.size(), InWait(), false});
      ++byteCount_;
    }
    if (linkDead_) {
      host_.readSteps.push_front({-99, 0});
      ++deadReads;
    }
    // Time passes only while no byte comes (the fake host's clock moves a
    // second on every empty read), so that a wait on a dead link runs out
    // after a bounded number of reads.
  }

  void BeforeSend(const std::string& text) {
    if (linkDead_) {
      host_.sendResults.push_front(-99);
      return;
    }
    if (record_) sends.push_back({host_.calls.size(), InWait(), IsDriverCommand(text)});
    const size_t index = sendCount_++;
    if (injection_.fault == Fault::SendFails && index == injection_.at) {
      LinkFails();
      host_.sendResults.push_front(-99);
    }
    if (injection_.fault == Fault::SendRefused && index == injection_.at) host_.sendResults.push_front(1);
  }

  // The exchange answers every command that reached it.
  void OnSent(const std::string& text) {
    if (IsDriverCommand(text)) host_.QueueFrame(ExchangeAck(SentSequence(text), verdict_, verdictFields_) + "\n");
  }

  bool OnStopRequested(int call) {
    if (stopArmed_ && injection_.fault == Fault::StopFrom && static_cast<size_t>(call) >= injection_.at) return true;
    if (polls_ > 200) return true;  // a runaway run: the comparisons will show it
    if (!FollowUpDone()) return false;
    // Only at the end of a pass, never in the middle of a request.
    if (host_.deliveredRequests - keptByHost_ != host_.finishedRequests) return false;
    const std::string& last = host_.calls.size() > 1 ? host_.calls[host_.calls.size() - 2].name : std::string();
    return last != "FetchRequest" && last != "FinishRequest";
  }

  FakeHost& host_;
  const Injection injection_;
  const bool record_;
  const std::vector<Pass> session_, followUp_;
  int (*hostSend_)(void*, const char*, int) = nullptr;
  Phase phase_ = Phase::Session;
  size_t sessionPass_ = 0, followPass_ = 0;
  int polls_ = 0;
  bool linkDead_ = false;
  bool stopArmed_ = true;
  int keptByHost_ = 0;  // requests a stop left with the host, never to be finished
  size_t byteCount_ = 0, sendCount_ = 0;
  std::string verdict_ = "True";
  Fields verdictFields_;
};

// --- logs --------------------------------------------------------------------

std::string Render(const HostCall& call) {
  std::string text = call.name + "(";
  for (size_t i = 0; i < call.args.size(); ++i) text += (i ? "|" : "") + call.args[i];
  if (call.name == "PostCallRecord") {
    char charge[32];
    std::snprintf(charge, sizeof charge, "|%.2f", call.charge);
    text += charge;
  }
  return text + ")";
}

Log Rendered(const std::vector<HostCall>& calls, size_t from = 0, size_t to = SIZE_MAX) {
  Log log;
  for (size_t i = from; i < std::min(to, calls.size()); ++i) log.push_back(Render(calls[i]));
  return log;
}

// How often a wait on a dead link asks for a stop depends on the clock; the
// order of everything else does not.
Log WithoutStops(const Log& log) {
  Log out;
  for (const auto& entry : log)
    if (entry != "StopRequested()") out.push_back(entry);
  return out;
}

Log Joined(std::initializer_list<Log> parts) {
  Log all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::string Shown(const std::string& entry) {
  std::string out;
  for (unsigned char c : entry) {
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x80) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out.size() > 300 ? out.substr(0, 300) + "..." : out;
}

// Reports the first host call where the two logs part, with what led to it.
void ExpectSameLog(const Log& made, const Log& expected, const char* what) {
  size_t i = 0;
  while (i < made.size() && i < expected.size() && made[i] == expected[i]) ++i;
  if (i == made.size() && i == expected.size()) return;
  std::string before;
  for (size_t j = i >= 3 ? i - 3 : 0; j < i; ++j) before += "\n    " + Shown(expected[j]);
  ADD_FAILURE() << what << ": host calls part at call " << i << " (" << expected.size() << " expected, "
                << made.size() << " made); after:" << before
                << "\n  expected: " << (i < expected.size() ? Shown(expected[i]) : "<no more calls>")
                << "\n  made:     " << (i < made.size() ? Shown(made[i]) : "<no more calls>");
}

// The same calls in any order: lists what is missing and what is extra.
void ExpectSameCalls(Log made, Log expected, const char* what) {
  std::sort(made.begin(), made.end());
  std::sort(expected.begin(), expected.end());
  Log missing, extra;
  std::set_difference(expected.begin(), expected.end(), made.begin(), made.end(), std::back_inserter(missing));
  std::set_difference(made.begin(), made.end(), expected.begin(), expected.end(), std::back_inserter(extra));
  std::string report;
  for (const auto& entry : missing) report += "\n  missing: " + Shown(entry);
  for (const auto& entry : extra) report += "\n  extra:   " + Shown(entry);
  EXPECT_TRUE(report.empty()) << what << ":" << report;
}

// --- what must happen ----------------------------------------------------------

const Log kLoss = {"PollLink()", "CloseLink()", "LogEvent(Prekinuta je veza sa telefonskom centralom)",
                   "SetLinkState(1)"};
const Log kReconnect = {"PollLink()", "LogEvent(Ponovo je uspostavljena veza sa telefonskom centralom)",
                        "SetLinkState(0)"};
const Log kTimeout = {"LogEvent(Istek vremena za odgovor: Telefonska Centrala se ne odaziva)", "SetLinkState(1)",
                      "CloseLink()"};
// A wait on a dead link keeps reading until more than 15 whole seconds
// have passed since it began; each failed read moves the fake clock by 1 s.
constexpr int kReadsUntilTheWaitGivesUp = 16;

const char kTraceFailure[] = "LogEvent(Nije uspjelo zapisivanje u TRACE datoteku)";
const char kSendFailure[] = "LogEvent(Neuspjelo slanje paketa)";

bool IsWakeUp(const std::string& code) { return code == "64" || code == "65"; }

// Within each connection (from one link up to the next): no request is
// finished twice, every finished wake-up is either confirmed or reported,
// and no call record is posted twice or for a call that was refused.
void ExpectSoundAccounting(const FakeHost& host) {
  std::set<std::string> finished, billed;
  std::map<std::string, int> wakeUps;  // room -> finished minus reported
  auto newConnection = [&] {
    for (const auto& [room, open] : wakeUps) EXPECT_EQ(open, 0) << "wake-up for room " << room << " not reported";
    finished.clear();
    billed.clear();
    wakeUps.clear();
  };
  for (const HostCall& call : host.calls) {
    if (call.name == "SetLinkState" && call.args[0] == "0") newConnection();
    if (call.name == "FinishRequest") {
      const std::string key = call.args[0] + " for room " + call.args[1];
      EXPECT_TRUE(finished.insert(key).second) << "request " << key << " finished twice";
      if (IsWakeUp(call.args[0])) ++wakeUps[call.args[1]];
    }
    if (call.name == "ReportRequestError" && call.args[0] == "0001") --wakeUps[call.args[1]];
    if (call.name == "PostWakeUpStatus" && (call.args[0] == "14" || call.args[0] == "15") && call.args[3].empty() &&
        wakeUps.count(call.args[2]))
      --wakeUps[call.args[2]];
    if (call.name == "PostCallRecord") {
      const std::string& room = call.args[3];
      EXPECT_TRUE(kBillableRooms.count(room)) << "call record for room '" << room << "', which was refused";
      EXPECT_TRUE(billed.insert(room).second) << "call record for room " << room << " posted twice";
    }
  }
  newConnection();
  EXPECT_LE(host.finishedRequests, host.deliveredRequests) << "more requests finished than delivered";
}

struct Reference {
  std::vector<HostCall> calls;
  Log log;
  std::vector<Point> bytes, sends;  // those of the session, not of the follow-up
  std::vector<size_t> stops;        // index of every StopRequested of the session
  size_t followUp = 0;              // first call after the link came back
  size_t traceLines = 0;
  std::string trace;                // the trace file the session wrote
};

const Reference& TheReference() {
  static const Reference reference = [] {
    Reference ref;
    FakeHost host;
    ScriptedSession session(host, {}, true);
    EXPECT_EQ(::Run(&host.context), 0);
    EXPECT_TRUE(session.FollowUpDone()) << "the reference run did not reach the end of its script";
    ExpectSoundAccounting(host);
    ref.calls = host.calls;
    ref.log = Rendered(host.calls);
    for (const Point& p : session.bytes)
      if (p.call < session.sessionEnd) ref.bytes.push_back(p);
    for (const Point& p : session.sends)
      if (p.call < session.sessionEnd) ref.sends.push_back(p);
    for (size_t i = 0; i < session.sessionEnd; ++i)
      if (ref.log[i] == "StopRequested()") ref.stops.push_back(i);
    ref.followUp = session.sessionEnd;
    while (ref.followUp < ref.log.size() && ref.log[ref.followUp] != "SetLinkState(0)") ++ref.followUp;
    ++ref.followUp;
    ref.trace = host.ReadTrace();
    const std::string& trace = ref.trace;
    for (size_t at = trace.find("\r\n"); at != std::string::npos; at = trace.find("\r\n", at + 2)) ++ref.traceLines;
    return ref;
  }();
  return reference;
}

// What the host hears when the command in flight at `from` goes unanswered:
// it is finished once; a wake-up is reported as not confirmed; and the
// timeout steps run.  The command is the one the reference finishes next.
Log Unanswered(const Reference& ref, size_t from) {
  size_t finish = from;
  while (finish < ref.calls.size() && ref.calls[finish].name != "FinishRequest") ++finish;
  if (finish == ref.calls.size()) {
    ADD_FAILURE() << "no command in flight at call " << from << " of the reference";
    return kTimeout;
  }
  const std::string& code = ref.calls[finish].args[0];
  const std::string& room = ref.calls[finish].args[1];
  Log tail = {ref.log[finish]};
  if (code == "64") tail.push_back("LogEvent(Nije primljena potvrda postavljanja bu\xF0" "enja za " + room + ")");
  if (code == "65")
    tail.push_back("LogEvent(Nije primljena potvrda poni\x9A" "tavanja bu\xF0" "enja za " + room + ")");
  if (IsWakeUp(code)) tail.push_back("ReportRequestError(0001|" + room + ")");
  return Joined({tail, kTimeout});
}

// The session's link failed at reference call `at`, after which the host
// heard `tail`: then the loss, the reconnection and the follow-up session.
Log AfterLinkFailure(const Reference& ref, size_t at, const Log& tail) {
  return WithoutStops(Joined({Log(ref.log.begin(), ref.log.begin() + at), tail, kLoss, kReconnect,
                              Log(ref.log.begin() + ref.followUp, ref.log.end())}));
}

size_t NextStop(const Reference& ref, size_t from) {
  while (from < ref.log.size() && ref.log[from] != "StopRequested()") ++from;
  return from;
}

// --- checks every run must pass ---------------------------------------------------

size_t Occurrences(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

// The trace notes each timeout and each loss the host was told of.
void ExpectTraceNotesLinkSteps(const FakeHost& host) {
  const std::string trace = host.ReadTrace();
  const Log log = Rendered(host.calls);
  auto count = [&](const std::string& entry) { return static_cast<size_t>(std::count(log.begin(), log.end(), entry)); };
  EXPECT_EQ(Occurrences(trace, "Timeout: Komunikacija je prekinuta\r\n"), count(kTimeout[0]));
  EXPECT_EQ(Occurrences(trace, "Detektiran je prekid komunikacije\r\n"), count(kLoss[2]));
}

int FailuresSoFar() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// Runs the matrix loop body for each injection; after a few failing
// injections the rest are skipped, as they would only repeat the report.
template <typename Body>
void ForEachInjection(size_t count, Body body) {
  int failing = 0;
  for (size_t at = 0; at < count; ++at) {
    const int before = FailuresSoFar();
    body(at);
    if (FailuresSoFar() != before && ++failing == 3) {
      ADD_FAILURE() << "stopped after three failing injections";
      return;
    }
  }
}

std::string Where(const Point& p) {
  return p.command ? "a command" : p.inWait ? "while a command waits" : "in the loop";
}

// --- the matrix -----------------------------------------------------------------

// Every host call with its arguments (the bytes sent among them) and every
// trace line of the clean session, for the comparison across platforms.
TEST(FaultMatrix, TheReferenceSessionIsTheSameOnEveryPlatform) {
  const Reference& ref = TheReference();
  std::string transcript;
  for (const std::string& entry : ref.log) transcript += EscapedLine(entry);
  transcript += "--- trace\n";
  const std::string& trace = ref.trace;
  for (size_t from = 0, end; from < trace.size(); from = end + 2) {
    end = trace.find("\r\n", from);
    if (end == std::string::npos) end = trace.size();
    transcript += EscapedLine(std::string_view(trace).substr(from, end - from));
  }
  CheckTranscript("fault-matrix.transcript", transcript);
}

TEST(FaultMatrix, TheReferenceSessionCoversEveryKindOfTraffic) {
  const Reference& ref = TheReference();
  auto count = [&](const std::string& prefix) {
    return std::count_if(ref.log.begin(), ref.log.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  for (const char* kind : {"KeepAlive", "PostCharge", "RoomStatus", "WakeUpStatus", "Hello", "Acknowledgement"})
    EXPECT_GT(count(std::string("LogEvent(Primljena je poruka '") + kind + "')"), 0) << kind;
  EXPECT_EQ(count("PostCallRecord("), 4);
  EXPECT_EQ(count("LogEvent(Primljen je ACK)"), 6);
  EXPECT_EQ(count("LogEvent(Primljen je odgovor gre\x9Ake 5:Zauzeto)"), 1);
  EXPECT_EQ(count("FinishRequest("), 8);
  EXPECT_EQ(count("ReportRequestError(0003|106)"), 1);
  EXPECT_EQ(count("LogEvent(Upozorenje"), 0) << "the session's own numbering has no gaps";
  EXPECT_EQ(count("LogEvent(Neuspjelo"), 0);
  EXPECT_EQ(count(kTraceFailure), 0);
  EXPECT_TRUE(std::any_of(ref.bytes.begin(), ref.bytes.end(), [](const Point& p) { return p.inWait; }));
  EXPECT_TRUE(std::any_of(ref.sends.begin(), ref.sends.end(), [](const Point& p) { return p.inWait && !p.command; }));
}

TEST(FaultMatrix, ReadByteFailsAtEveryByte) {
  const Reference& ref = TheReference();
  ForEachInjection(ref.bytes.size(), [&](size_t k) {
    const Point& p = ref.bytes[k];
    SCOPED_TRACE("ReadByte -99 at byte " + std::to_string(k) + " of the session, " + Where(p));
    FakeHost host;
    ScriptedSession session(host, {Fault::ReadFails, k}, false);
    EXPECT_EQ(::Run(&host.context), 0);
    // A byte read inside a wait leaves the command unanswered; one read by
    // the loop only loses what the exchange had still to send.
    const Log tail = p.inWait ? Unanswered(ref, p.call) : Log{};
    ExpectSameLog(WithoutStops(Rendered(host.calls)), AfterLinkFailure(ref, p.call, tail), "run");
    EXPECT_EQ(session.deadReads, p.inWait ? kReadsUntilTheWaitGivesUp : 1);
    ExpectSoundAccounting(host);
    ExpectTraceNotesLinkSteps(host);
    EXPECT_EQ(HostStringLiveCount(), host.liveStringsAtStart) << "host strings leaked";
  });
}

TEST(FaultMatrix, SendDataFailsAtEverySend) {
  const Reference& ref = TheReference();
  ForEachInjection(ref.sends.size(), [&](size_t i) {
    const Point& p = ref.sends[i];
    SCOPED_TRACE("SendData -99 at send " + std::to_string(i) + ", " + Where(p));
    FakeHost host;
    ScriptedSession session(host, {Fault::SendFails, i}, false);
    EXPECT_EQ(::Run(&host.context), 0);
    Log expected;
    if (p.command) {
      expected = AfterLinkFailure(ref, p.call + 1, Unanswered(ref, p.call));
    } else {
      // A reply that did not go out changes nothing for the message it
      // answers: its handling goes on to its end (further replies fail too).
      const size_t handled = NextStop(ref, p.call);
      expected = AfterLinkFailure(ref, handled, p.inWait ? Unanswered(ref, handled) : Log{});
    }
    ExpectSameLog(WithoutStops(Rendered(host.calls)), expected, "run");
    // A command whose send failed is not awaited at all.
    EXPECT_EQ(session.deadReads, p.inWait && !p.command ? kReadsUntilTheWaitGivesUp : 0);
    ExpectSoundAccounting(host);
    ExpectTraceNotesLinkSteps(host);
    EXPECT_EQ(HostStringLiveCount(), host.liveStringsAtStart) << "host strings leaked";
  });
}

TEST(FaultMatrix, SendDataRefusesEverySendInTurn) {
  const Reference& ref = TheReference();
  ForEachInjection(ref.sends.size(), [&](size_t i) {
    const Point& p = ref.sends[i];
    SCOPED_TRACE("SendData 1 at send " + std::to_string(i) + ", " + Where(p));
    FakeHost host;
    ScriptedSession session(host, {Fault::SendRefused, i}, false);
    EXPECT_EQ(::Run(&host.context), 0);
    const Log made = Rendered(host.calls);
    if (!p.command) {
      // An unsent reply is logged and everything else goes as before.
      Log expected(ref.log.begin(), ref.log.begin() + p.call + 1);
      expected.push_back(kSendFailure);
      expected.insert(expected.end(), ref.log.begin() + p.call + 1, ref.log.end());
      ExpectSameLog(made, expected, "run");
    } else {
      // An unsent command is logged, finished and (a wake-up) reported as not
      // confirmed; the exchange never answers it, so what it sent meanwhile
      // is taken in by the loop instead of the wait, in the same order.
      size_t finish = p.call;
      while (ref.calls[finish].name != "FinishRequest") ++finish;
      const std::string code = ref.calls[finish].args[0], room = ref.calls[finish].args[1];
      const std::string answer = "LogEvent(Primljen je paket: <Msg Command=\"Acknowledgement\" Sequence=\"" +
                                 std::to_string(SentSequence(ref.calls[p.call].args[0])) + "\">";
      Log expected = WithoutStops(ref.log);
      auto drop = [&](const std::string& entry) {
        auto found = std::find(expected.begin(), expected.end(), entry);
        ASSERT_NE(found, expected.end()) << entry;
        expected.erase(found);
      };
      for (size_t j = p.call; j < finish; ++j)
        if (ref.log[j].rfind(answer, 0) == 0) drop(ref.log[j]);
      drop(ref.log[finish - 1]);  // the verdict on the command
      if (IsWakeUp(code)) {
        drop(ref.log[finish + 1]);  // its confirmation, and the status posted for it
        drop(ref.log[finish + 2]);
      }
      Log added = {kSendFailure};
      if (IsWakeUp(code)) {
        added.push_back(Unanswered(ref, p.call)[1]);
        added.push_back("ReportRequestError(0001|" + room + ")");
      }
      expected.insert(expected.end(), added.begin(), added.end());
      ExpectSameCalls(WithoutStops(made), expected, "run");
      auto replies = [](const std::vector<HostCall>& calls) {
        Log out;
        for (const auto& call : calls)
          if (call.name == "SendData" && !IsDriverCommand(call.args[0])) out.push_back(call.args[0]);
        return out;
      };
      ExpectSameLog(replies(host.calls), replies(ref.calls), "replies to the exchange");
    }
    ExpectSoundAccounting(host);
    ExpectTraceNotesLinkSteps(host);
    EXPECT_EQ(HostStringLiveCount(), host.liveStringsAtStart) << "host strings leaked";
  });
}

TEST(FaultMatrix, StopRequestedAtEveryCall) {
  const Reference& ref = TheReference();
  ForEachInjection(ref.stops.size(), [&](size_t s) {
    const size_t at = ref.stops[s];
    SCOPED_TRACE("StopRequested from its call " + std::to_string(s + 1) + " (host call " + std::to_string(at) + ")");
    FakeHost host;
    ScriptedSession session(host, {Fault::StopFrom, s + 1}, false);
    EXPECT_EQ(::Run(&host.context), 0);

    // Where the driver asked decides what a stop costs: after a fetch or an
    // unknown request, and while a command waits, the connection is given up
    // with the timeout steps (a request fetched just now stays the host's,
    // unsent and unfinished); at the end of a pass Run simply returns.
    Log tail;
    bool keptByHost = false;
    const std::string& before = ref.calls[at - 1].name;
    bool inWait = false;
    for (size_t j = at; j-- > 0;) {
      if (ref.calls[j].name == "FinishRequest") break;
      if (ref.calls[j].name == "SendData" && IsDriverCommand(ref.calls[j].args[0])) {
        inWait = true;
        break;
      }
    }
    if (inWait) {
      tail = Unanswered(ref, at);
    } else if (before == "FetchRequest") {
      tail = kTimeout;
      const std::string& next = ref.log[at + 1];
      keptByHost = next.rfind("GetGuestRecord(", 0) == 0 || next.rfind("LogEvent(Poslano je", 0) == 0 ||
                   next.rfind("LogEvent(Nije poslano", 0) == 0;
    } else if (before == "FinishRequest" && ref.calls[at - 1].args[0] == "9") {
      tail = kTimeout;
    }
    if (!tail.empty()) tail.push_back("StopRequested()");
    const Log firstRun = Joined({Log(ref.log.begin(), ref.log.begin() + at + 1), tail});
    EXPECT_EQ(host.deliveredRequests - host.finishedRequests, keptByHost ? 1 : 0) << "requests left unfinished";

    // The host starts the driver again: the link comes up and the session
    // after it runs as in the reference.
    session.RestartAfterStop();
    const size_t secondStart = host.calls.size();
    EXPECT_EQ(::Run(&host.context), 0);
    const Log secondRun =
        Joined({{"GetUserName(255)", "GetPassword(255)", "StopRequested()", "PollLink()",
                 "LogEvent(Uspostavljena veza sa telefonskom centralom)", "SetLinkState(0)"},
                Log(ref.log.begin() + ref.followUp, ref.log.end())});
    ExpectSameLog(Rendered(host.calls, 0, secondStart), firstRun, "run stopped");
    ExpectSameLog(Rendered(host.calls, secondStart), secondRun, "run after the stop");
    ExpectSoundAccounting(host);
    ExpectTraceNotesLinkSteps(host);
    EXPECT_EQ(HostStringLiveCount(), host.liveStringsAtStart) << "host strings leaked";
  });
}

// A trace that cannot be written costs one event per line and nothing else.
void ExpectOnlyTraceFailures(const FakeHost& host) {
  const Reference& ref = TheReference();
  const Log made = Rendered(host.calls);
  Log rest;
  for (const auto& entry : made)
    if (entry != kTraceFailure) rest.push_back(entry);
  EXPECT_EQ(made.size() - rest.size(), ref.traceLines) << "one failure event for every trace line";
  ExpectSameLog(rest, ref.log, "run without its trace failures");
  ExpectSoundAccounting(host);
  EXPECT_EQ(HostStringLiveCount(), host.liveStringsAtStart) << "host strings leaked";
}

TEST(FaultMatrix, TraceDirectoryThatCannotBeWritten) {
  TheReference();
  FakeHost host;
  // A directory that is a regular file stops the open even for root, whom
  // permission bits do not stop.
  const std::string blocker = host.PathIn("fo");
  std::fclose(std::fopen(blocker.c_str(), "w"));
  host.executablePath = blocker + platform::kPathSeparator + "fo-host";
  ScriptedSession session(host, {}, false);
  EXPECT_EQ(::Run(&host.context), 0);
  ExpectOnlyTraceFailures(host);
  EXPECT_EQ(std::filesystem::file_size(blocker), 0u);
}

TEST(FaultMatrix, TraceOnAFullDisk) {
  TheReference();
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
  FakeHost host;
  // The day's trace file leads to a device on which every write fails with
  // ENOSPC, as on a full disk; the open and the seek still succeed.
  std::error_code error;
  std::filesystem::create_symlink("/dev/full", host.TracePath(), error);
  ASSERT_FALSE(error) << error.message();
  ScriptedSession session(host, {}, false);
  EXPECT_EQ(::Run(&host.context), 0);
  ExpectOnlyTraceFailures(host);
}

}  // namespace
}  // namespace kelvaro
