// A scripted host for driver tests.  It fills a HostContext whose callbacks
// record every call in order with its arguments, and answers from scripts
// set per test: PollLink results, bytes for ReadByte, SendData results,
// front-office requests and when StopRequested says stop.  It also owns the
// platform seam: the millisecond clock, the local time and the executable
// path (a fresh temporary directory, so trace files land there).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "kelvaro/kelvaro.h"
#include "platform/Seam.h"

namespace kelvaro::testing {

// One callback as the host saw it.
struct HostCall {
  HostCall(std::string callName, std::vector<std::string> callArgs)
      : name(std::move(callName)), args(std::move(callArgs)) {}
  std::string name;               // "LogEvent", "SendData", ...
  std::vector<std::string> args;  // arguments after the handle, as text
  std::vector<DateTime> dates;    // DateTime arguments in order (for exact checks)
  DateTime span{};                // PostCallRecord's duration
  double charge = 0;              // PostCallRecord's charge
};

// A front-office request the host will deliver.
struct ScriptedRequest {
  std::string code;
  std::string room;
  DateTime wakeUpDate{0.0, DateTimeValid};
  DateTime wakeUpTime{0.0, DateTimeValid};
  std::string firstName;   // answers GetGuestRecord
  std::string secondName;
};

// One answer of ReadByte: result 0 delivers byte.
struct ReadStep {
  int result;
  unsigned char byte;
};

class FakeHost {
 public:
  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  HostContext context{};

  // --- scripts -------------------------------------------------------------
  std::deque<int> pollResults;        // PollLink answers; 0 once exhausted
  std::deque<ReadStep> readSteps;     // ReadByte answers; "no byte now" (1) once exhausted
  std::deque<int> sendResults;        // SendData answers; 0 once exhausted
  std::deque<ScriptedRequest> requests;
  std::string userName;               // what GetUserName writes
  std::string password;               // what GetPassword writes
  // StopRequested answers: called with the number of the call (1, 2, ...).
  // The driver asks inside a pass too (after fetching a request, while a
  // command waits); StopAfterPasses knows how to tell those apart.
  std::function<bool(int)> stopWhen = [](int) { return true; };
  // Runs when PollLink is called, with the number of the poll (1, 2, ...):
  // the start of a pass, where tests set the clock or queue bytes.
  std::function<void(int)> onPoll;
  // Runs before ReadByte answers (tests move the clock here).
  std::function<void()> onReadByte;
  // Runs after SendData delivered a text, i.e. answered 0 (tests queue the
  // exchange's answer here: a text that was not sent gets no answer).
  std::function<void(const std::string&)> onSend;
  // Run as a record comes in, before the host fills it (tests look at how
  // the driver cleared it), and once more after the scripted values were
  // filled in (tests change the filled record there).
  std::function<void(HostRequest&)> onFetchEntry;
  std::function<void(HostRequest&)> onFetchFilled;
  std::function<void(GuestRecord&)> onGuestEntry;
  std::function<void(GuestRecord&)> onGuestFilled;
  std::function<void(HostRequest&)> onFinish;  // after FinishRequest was recorded

  // The callback named throwIn throws std::runtime_error("host failure in
  // <name>") at its call number throwAt (1, 2, ...), after that call was
  // recorded: a host written in C++ that lets an exception escape.
  std::string throwIn;
  int throwAt = 1;

  // Helpers for the scripts.
  // Stop once `passes` passes are complete: StopRequested says 1 only when
  // asked at the end of a pass, never in the middle of handling a request.
  void StopAfterPasses(int passes);
  void QueueBytes(const std::string& bytes);
  void QueueFrame(const std::string& payload);  // STX, two header bytes, payload, ETX
  void QueueNoByte(int count = 1);
  void QueueLinkFailure();

  // --- clock and local time ------------------------------------------------
  uint32_t clockMs = 1000;
  // How far the clock moves on every ReadByte that has no byte to give:
  // time passes while the driver waits for bytes, so a wait that should end
  // on its time limit ends in every test.  Tests that set the clock
  // themselves make it 0.
  uint32_t emptyReadStepMs = 1000;
  // A driver that keeps reading past this many ReadByte calls in a row
  // without a byte is stuck in a wait that does not end: the test fails, and
  // from then on the host asks to stop and the link is gone, so every loop
  // of the driver ends.
  int maxEmptyReads = 10000;
  platform::CivilTime localTime{2008, 3, 14, 9, 5, 7};
  std::string executablePath;  // <traceDir>/fo-host (with the platform's separator)
  std::string traceDir;        // a fresh directory, removed by the destructor
  std::string PathIn(const std::string& name) const;  // <traceDir>/<name>
  std::string TracePath(const char* date = "20080314") const;
  std::string ReadTrace(const char* date = "20080314") const;

  // --- record --------------------------------------------------------------
  std::vector<HostCall> calls;
  std::vector<std::string> Names() const;                 // call names in order
  std::vector<std::string> Events() const;                // LogEvent texts in order
  std::vector<std::string> Sent() const;                  // SendData texts in order
  std::vector<const HostCall*> CallsNamed(const std::string& name) const;
  int Count(const std::string& name) const;
  void ClearCalls() { calls.clear(); }

  int stopCalls = 0;
  int deliveredRequests = 0;
  int finishedRequests = 0;
  int readCalls = 0;  // ReadByte calls (not recorded in `calls`: there are many)
  int liveStringsAtStart = 0;

 private:
  static FakeHost& Of(void* handle) { return *static_cast<FakeHost*>(handle); }
  static int GetUserName(void* h, char* buffer, int size);
  static int GetPassword(void* h, char* buffer, int size);
  static int GetGuestRecord(void* h, HostString room, GuestRecord* out);
  static int FetchRequest(void* h, HostRequest* request);
  static int FinishRequest(void* h, HostRequest* request);
  static int ReportRequestError(void* h, const char* code, HostRequest* request);
  static int ReadByte(void* h, unsigned char* out);
  static int SendData(void* h, const char* bytes, int length);
  static int StopRequested(void* h);
  static int PostCallRecord(void* h, int code, const DateTime* start, const DateTime* start2,
                            const DateTime* duration, const char* room, int impulses, double charge,
                            const char* calledNumber);
  static int PostRoomStatus(void* h, const char* code, const DateTime* date, const DateTime* time,
                            const char* room, const char* employer, const char* status);
  static int PostWakeUpStatus(void* h, const char* code, const DateTime* now, const DateTime* wakeUp,
                              const char* room, const DateTime* wakeUp2, const char* text);
  static int LogEvent(void* h, const DateTime* when, const char* text);
  static int SetLinkState(void* h, int state);
  static int PollLink(void* h);
  static int CloseLink(void* h);

  // Counts the call of name and throws when it is the one chosen by throwIn.
  void MaybeThrow(const char* name);
  bool Runaway() const { return emptyReadsInARow_ > maxEmptyReads; }

  int emptyReadsInARow_ = 0;
  std::vector<std::pair<std::string, int>> callNumbers_;  // calls per callback, for throwIn
  std::string current_room_;  // room of the request last delivered (for GetGuestRecord)
  std::string guestFirst_;
  std::string guestSecond_;
};

// The text of a host string; a NULL text reads as empty.
inline const char* TextOf(const HostString& s) { return s.text != nullptr ? s.text : ""; }

// Text of a DateTime for call records: "dd.mm.yyyy hh:mm:ss", or "invalid".
std::string DateText(const DateTime& value);

// Puts the driver's connection state back to how it is at load.
void ResetDriverGlobals();

}  // namespace kelvaro::testing
