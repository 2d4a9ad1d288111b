/*
 * Plays the host for driver tests: a callback finds its FakeHost through the handle, records the
 * call, may throw on request, and answers from a script or a fixed default. The constructor points
 * the platform seam at this object and the destructor puts it back; the seam and the driver's
 * state are global, so use one FakeHost at a time. The record also steers the run, as
 * StopAfterPasses reads it to see whether a pass has ended. ReadByte is only counted, not
 * recorded.
 */
#include "support/FakeHost.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "connection/ConnectionState.h"
#include "platform/DateTimeValue.h"
#include "platform/TraceDirectory.h"
#include "support/ScratchDirectory.h"

namespace kelvaro::testing {

std::string DateText(const DateTime& value) {
  if (value.status != DateTimeValid) return "invalid";
  return platform::FormatDateTime(value, "%d.%m.%Y %H:%M:%S");
}

// Clears both credential buffers to their last byte. A test that later copies 255 characters
// without a terminator relies on the zero behind them.
void ResetDriverGlobals() {
  ResetConnectionState();
  connection.lastActivityTime = 0;
  std::fill(std::begin(connection.userNameBuffer), std::end(connection.userNameBuffer), '\0');
  std::fill(std::begin(connection.passwordBuffer), std::end(connection.passwordBuffer), '\0');
}

FakeHost::FakeHost() {
  ResetDriverGlobals();
  // PathIn reads traceDir, so it must be set before executablePath is built.
  traceDir = MakeScratchDirectory("kelvaro-test");
  executablePath = PathIn("fo-host");
  liveStringsAtStart = static_cast<int>(HostStringLiveCount());

  auto& seam = platform::CurrentSeam();
  // The lambdas read the members at each call, so a test can move clockMs or localTime in the
  // middle of a run. They hold this, so the object must stay at its address while they are
  // installed.
  seam.clockMs = [this] { return clockMs; };
  seam.localNow = [this] { return localTime; };
  seam.executablePath = [this] { return executablePath; };

  context.hostHandle = this;
  context.GetUserName = &FakeHost::GetUserName;
  context.GetPassword = &FakeHost::GetPassword;
  context.GetGuestRecord = &FakeHost::GetGuestRecord;
  context.FetchRequest = &FakeHost::FetchRequest;
  context.FinishRequest = &FakeHost::FinishRequest;
  context.ReportRequestError = &FakeHost::ReportRequestError;
  context.ReadByte = &FakeHost::ReadByte;
  context.SendData = &FakeHost::SendData;
  context.StopRequested = &FakeHost::StopRequested;
  context.PostCallRecord = &FakeHost::PostCallRecord;
  context.PostRoomStatus = &FakeHost::PostRoomStatus;
  context.PostWakeUpStatus = &FakeHost::PostWakeUpStatus;
  context.LogEvent = &FakeHost::LogEvent;
  context.SetLinkState = &FakeHost::SetLinkState;
  context.PollLink = &FakeHost::PollLink;
  context.CloseLink = &FakeHost::CloseLink;
  // TracePath has this name and number written into its file name, so change them together.
  context.interfaceName = "PBX";
  context.interfaceNumber = 1;
}

FakeHost::~FakeHost() {
  // Comes first because the seam still holds lambdas that point to this object.
  platform::UseRealMachine();
  std::error_code ignored;
  std::filesystem::remove_all(traceDir, ignored);
}

void FakeHost::StopAfterPasses(int passes) {
  // Inside a pass the driver asks right after FetchRequest, after finishing
  // an unknown request, and while a delivered request waits for its answer.
  stopWhen = [this, passes](int) {
    // Counts PollLink in the record, so ClearCalls sets it back to zero. Reaching passes only says
    // that the last pass has begun; the checks below wait for its end.
    if (Count("PollLink") < passes) return false;
    if (deliveredRequests != finishedRequests) return false;
    // StopRequested has already recorded itself, so the call before it is at size() - 2. After
    // PollLink, FetchRequest, StopRequested that is FetchRequest, and the answer is no.
    const std::string& last = calls.size() > 1 ? calls[calls.size() - 2].name : std::string();
    return last != "FetchRequest" && last != "FinishRequest";
  };
}

void FakeHost::QueueBytes(const std::string& bytes) {
  for (unsigned char byte : bytes) readSteps.push_back({0, byte});
}

void FakeHost::QueueFrame(const std::string& payload) {
  // \x02 has a literal of its own because "\x0200" would be read as one hex escape. The payload AB
  // is queued as the bytes 02 30 30 41 42 03.
  QueueBytes(std::string("\x02") + "00" + payload + "\x03");
}

void FakeHost::QueueNoByte(int count) {
  for (int i = 0; i < count; ++i) readSteps.push_back({1, 0});
}

void FakeHost::QueueLinkFailure() { readSteps.push_back({-99, 0}); }

std::string FakeHost::PathIn(const std::string& name) const {
  return traceDir + platform::kPathSeparator + name;
}

std::string FakeHost::TracePath(const char* date) const { return PathIn(std::string(date) + "-PBX-1.trace"); }

// A missing file reads as an empty string, just like an empty one. Binary mode keeps the line ends
// as written.
std::string FakeHost::ReadTrace(const char* date) const {
  std::ifstream file(TracePath(date), std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

std::vector<std::string> FakeHost::Names() const {
  std::vector<std::string> names;
  for (const auto& call : calls) names.push_back(call.name);
  return names;
}

std::vector<std::string> FakeHost::Events() const {
  std::vector<std::string> texts;
  for (const auto& call : calls)
    if (call.name == "LogEvent") texts.push_back(call.args[0]);
  return texts;
}

// Includes texts whose send failed or threw, since SendData records before it answers.
std::vector<std::string> FakeHost::Sent() const {
  std::vector<std::string> texts;
  for (const auto& call : calls)
    if (call.name == "SendData") texts.push_back(call.args[0]);
  return texts;
}

// The pointers go into the calls vector. The next recorded callback may reallocate it and
// ClearCalls empties it, so use them before either happens.
std::vector<const HostCall*> FakeHost::CallsNamed(const std::string& name) const {
  std::vector<const HostCall*> found;
  for (const auto& call : calls)
    if (call.name == name) found.push_back(&call);
  return found;
}

int FakeHost::Count(const std::string& name) const {
  return static_cast<int>(CallsNamed(name).size());
}

// Counts calls per callback, but only while throwIn is set; earlier calls do not count. With
// throwIn SendData and throwAt 2, the first SendData passes, the second throws and the third
// passes again.
void FakeHost::MaybeThrow(const char* name) {
  if (throwIn.empty()) return;
  auto found = std::find_if(callNumbers_.begin(), callNumbers_.end(), [&](const auto& c) { return c.first == name; });
  if (found == callNumbers_.end()) found = callNumbers_.insert(callNumbers_.end(), {name, 0});
  if (++found->second == throwAt && throwIn == name) throw std::runtime_error(std::string("host failure in ") + name);
}

// --- the callbacks ---------------------------------------------------------

int FakeHost::GetUserName(void* h, char* buffer, int size) {
  FakeHost& host = Of(h);
  host.calls.push_back({"GetUserName", {std::to_string(size)}});
  // Writes exactly what the script says, even past `size`, to show that the
  // driver terminates the buffer itself.
  std::copy(host.userName.begin(), host.userName.end(), buffer);
  if (host.userName.size() < 256) buffer[host.userName.size()] = '\0';
  host.MaybeThrow("GetUserName");
  return 0;
}

int FakeHost::GetPassword(void* h, char* buffer, int size) {
  FakeHost& host = Of(h);
  host.calls.push_back({"GetPassword", {std::to_string(size)}});
  std::copy(host.password.begin(), host.password.end(), buffer);
  if (host.password.size() < 256) buffer[host.password.size()] = '\0';
  host.MaybeThrow("GetPassword");
  return 0;
}

int FakeHost::GetGuestRecord(void* h, HostString room, GuestRecord* out) {
  FakeHost& host = Of(h);
  host.calls.push_back({"GetGuestRecord", {TextOf(room)}});
  if (host.onGuestEntry) host.onGuestEntry(*out);
  // The guest names were scripted with the request just delivered.
  const bool scripted = host.current_room_ == TextOf(room);
  HostStringRelease(&room);  // passed by value: the callee owns it
  // Throws after the release, so the string passed in is not leaked, and before the names are
  // filled in.
  host.MaybeThrow("GetGuestRecord");
  HostStringAssign(&out->firstName, scripted ? host.guestFirst_.c_str() : "");
  HostStringAssign(&out->secondName, scripted ? host.guestSecond_.c_str() : "");
  HostStringAssign(&out->hostString4, "host-owned");
  if (host.onGuestFilled) host.onGuestFilled(*out);
  return 0;
}

int FakeHost::FetchRequest(void* h, HostRequest* request) {
  FakeHost& host = Of(h);
  host.calls.push_back({"FetchRequest", {}});
  if (host.onFetchEntry) host.onFetchEntry(*request);
  // Throws before the queue is touched, so the request remains and a later fetch can deliver it.
  host.MaybeThrow("FetchRequest");
  if (host.requests.empty()) return 1;
  ScriptedRequest next = host.requests.front();
  host.requests.pop_front();
  HostStringAssign(&request->code, next.code.c_str());
  HostStringAssign(&request->room, next.room.c_str());
  HostStringAssign(&request->hostString84, "host-owned");
  request->wakeUpDate = next.wakeUpDate;
  request->wakeUpTime = next.wakeUpTime;
  ++host.deliveredRequests;
  // Kept because GetGuestRecord is called later, by room, when the request has already left the
  // queue.
  host.current_room_ = next.room;
  host.guestFirst_ = next.firstName;
  host.guestSecond_ = next.secondName;
  if (host.onFetchFilled) host.onFetchFilled(*request);
  return 0;
}

int FakeHost::FinishRequest(void* h, HostRequest* request) {
  FakeHost& host = Of(h);
  // Counted ahead of the possible throw; otherwise delivered and finished would stay unequal and
  // StopAfterPasses would not say stop.
  ++host.finishedRequests;
  host.calls.push_back({"FinishRequest", {TextOf(request->code), TextOf(request->room)}});
  host.calls.back().dates = {request->fetchedAt};
  if (host.onFinish) host.onFinish(*request);
  host.MaybeThrow("FinishRequest");
  return 0;
}

int FakeHost::ReportRequestError(void* h, const char* code, HostRequest* request) {
  FakeHost& host = Of(h);
  host.calls.push_back({"ReportRequestError", {code, TextOf(request->room)}});
  host.MaybeThrow("ReportRequestError");
  return 0;
}

int FakeHost::ReadByte(void* h, unsigned char* out) {
  FakeHost& host = Of(h);
  if (host.onReadByte) host.onReadByte();
  ++host.readCalls;
  // Returns before the counter can be reset, so once the guard has tripped the later reads fail
  // too.
  if (host.Runaway()) return -99;
  host.MaybeThrow("ReadByte");
  ReadStep step{1, 0};
  if (!host.readSteps.empty()) {
    step = host.readSteps.front();
    host.readSteps.pop_front();
  }
  if (step.result == 0) {
    *out = step.byte;
    host.emptyReadsInARow_ = 0;
  } else {
    host.clockMs += host.emptyReadStepMs;
    // Equality reports the failure once: with maxEmptyReads at 10000 that is empty read 10001,
    // where Runaway also turns true.
    if (++host.emptyReadsInARow_ == host.maxEmptyReads + 1)
      ADD_FAILURE() << "the driver kept reading without bytes: a wait that never ends";
  }
  return step.result;
}

int FakeHost::SendData(void* h, const char* bytes, int length) {
  FakeHost& host = Of(h);
  std::string text(bytes, static_cast<size_t>(length));
  host.calls.push_back({"SendData", {text}});
  host.MaybeThrow("SendData");
  int result = 0;
  // Each call uses up one scripted result. If sendResults holds just -1, the first send fails
  // without running onSend; the second answers 0 and runs it.
  if (!host.sendResults.empty()) {
    result = host.sendResults.front();
    host.sendResults.pop_front();
  }
  if (result == 0 && host.onSend) host.onSend(text);
  return result;
}

int FakeHost::StopRequested(void* h) {
  FakeHost& host = Of(h);
  // Must be recorded before stopWhen runs, as StopAfterPasses looks one entry behind this one.
  host.calls.push_back({"StopRequested", {}});
  host.MaybeThrow("StopRequested");
  return host.stopWhen(++host.stopCalls) || host.Runaway() ? 1 : 0;
}

int FakeHost::PostCallRecord(void* h, int code, const DateTime* start, const DateTime* start2,
                             const DateTime* duration, const char* room, int impulses, double charge,
                             const char* calledNumber) {
  HostCall call{"PostCallRecord",
                {std::to_string(code), DateText(*start), DateText(*start2), room, std::to_string(impulses),
                 calledNumber}};
  call.dates = {*start, *start2};
  call.span = *duration;
  call.charge = charge;
  Of(h).calls.push_back(call);
  Of(h).MaybeThrow("PostCallRecord");
  return 0;
}

int FakeHost::PostRoomStatus(void* h, const char* code, const DateTime* date, const DateTime* time,
                             const char* room, const char* employer, const char* status) {
  HostCall call{"PostRoomStatus", {code, room, employer, status}};
  call.dates = {*date, *time};
  Of(h).calls.push_back(call);
  Of(h).MaybeThrow("PostRoomStatus");
  return 0;
}

int FakeHost::PostWakeUpStatus(void* h, const char* code, const DateTime* now, const DateTime* wakeUp,
                               const char* room, const DateTime* wakeUp2, const char* text) {
  // Compares the addresses, not the dates: equal values in two variables still give "other
  // pointer".
  HostCall call{"PostWakeUpStatus",
                {code, DateText(*wakeUp), room, text, wakeUp == wakeUp2 ? "same pointer" : "other pointer"}};
  call.dates = {*now, *wakeUp, *wakeUp2};
  Of(h).calls.push_back(call);
  Of(h).MaybeThrow("PostWakeUpStatus");
  return 0;
}

int FakeHost::LogEvent(void* h, const DateTime* when, const char* text) {
  HostCall call{"LogEvent", {text}};
  call.dates = {*when};
  Of(h).calls.push_back(call);
  Of(h).MaybeThrow("LogEvent");
  return 0;
}

int FakeHost::SetLinkState(void* h, int state) {
  Of(h).calls.push_back({"SetLinkState", {std::to_string(state)}});
  Of(h).MaybeThrow("SetLinkState");
  return 0;
}

int FakeHost::PollLink(void* h) {
  FakeHost& host = Of(h);
  host.calls.push_back({"PollLink", {}});
  // The call is already recorded, so the first poll gets number 1. The hook runs before
  // pollResults is read and can still queue the answer to this same poll.
  if (host.onPoll) host.onPoll(host.Count("PollLink"));
  host.MaybeThrow("PollLink");
  if (host.pollResults.empty()) return 0;
  int result = host.pollResults.front();
  host.pollResults.pop_front();
  return result;
}

int FakeHost::CloseLink(void* h) {
  Of(h).calls.push_back({"CloseLink", {}});
  Of(h).MaybeThrow("CloseLink");
  return 0;
}

}  // namespace kelvaro::testing
