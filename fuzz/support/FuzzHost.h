// A lean host for the whole-driver fuzzers.  Unlike the test suite's
// FakeHost it records nothing per call: it answers through virtual
// decisions that each fuzzer draws from its input, and it checks, at every
// callback and at the end of Run, what the driver promises its host:
//
//   - Run returns 0 and ends (the callbacks are bounded: once the input is
//     used up or a bound is reached, every StopRequested says stop);
//   - no HostString outlives Run;
//   - ReadByte is never called while texts wait in the inbound queue, and
//     the receive buffer stays within one over-long message plus one
//     call's bytes;
//   - every delivered request is finished exactly once, or dropped by a
//     stop asked right after its fetch; unknown codes get "0003" before
//     the finish, wake-up requests exactly one report after it;
//   - every PostCallRecord comes from the message the driver is handling,
//     that message is a PostCharge whose checks pass, it is posted once,
//     and a passing PostCharge is never left unposted (see CallRecordCheck).
//
// A broken promise aborts with a message naming it, which libFuzzer reports
// as a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "fuzz/support/CallRecordCheck.h"
#include "kelvaro/kelvaro.h"

namespace kelvaro::fuzzing {

// Aborts with "fuzz: <what>" unless condition holds.
void Require(bool condition, const char* what);

// STX, two header bytes, payload, ETX: one frame as the exchange sends it.
std::string Frame(const std::string& payload);

// An exchange message with String fields, as the protocol writes it.
std::string ExchangeMessage(const std::string& command, long sequence,
                            std::initializer_list<std::pair<const char*, std::string>> fields);

// The Sequence attribute of a text the driver sent, or -1.
long SentSequence(const std::string& text);

// True for the driver's own acknowledgement replies.
bool IsAcknowledgement(const std::string& text);

class FuzzHost {
 public:
  FuzzHost();
  virtual ~FuzzHost();
  FuzzHost(const FuzzHost&) = delete;
  FuzzHost& operator=(const FuzzHost&) = delete;

  // Runs the driver once over the current decisions and checks the end
  // state.  Resets the driver's globals first, so every input starts as a
  // freshly loaded module.
  void RunDriver();

  HostContext context{};

  // Totals over every input, written to stderr at exit when the
  // environment has KELVARO_FUZZ_STATS set: a quick look at what the seeds
  // and the fuzzer reach.
  struct Totals {
    size_t runs = 0, messagesHandled = 0, callRecords = 0, roomStatuses = 0, wakeUpStatuses = 0;
    size_t requests = 0, finished = 0, unknownCodes = 0, confirmedWakeUps = 0, unconfirmedWakeUps = 0;
    size_t timeouts = 0, linkLosses = 0, silenceSteps = 0, sends = 0, bytesRead = 0;
  };
  static Totals totals;

 protected:
  // --- decisions, drawn by the fuzzer from its input -----------------------
  virtual int DecidePoll() = 0;
  // Fills code, room, names and dates for a request; false: none pending.
  struct Request {
    std::string code, room, firstName, secondName;
    DateTime wakeUpDate{0.0, DateTimeValid};
    DateTime wakeUpTime{0.0, DateTimeValid};
  };
  virtual bool DecideRequest(Request& request) = 0;
  // One ReadByte answer when no scripted byte is pending (pending() empty).
  virtual int DecideReadByte(unsigned char* out) = 0;
  virtual int DecideSend(const std::string& text) = 0;
  virtual bool DecideStop() = 0;
  // Told after each request was fully handled (the next fetch or the end).
  virtual void RequestDone() {}
  // Told when a finished wake-up request was reported: confirmed or "0001".
  virtual void WakeUpOutcome(bool confirmed) { (void)confirmed; }
  // The next StopRequested answers 1 whatever the input says (one shot).
  void StopOnce() { stopOnce_ = true; }

  // Bytes queued by the exchange, served by ReadByte before DecideReadByte.
  std::deque<unsigned char>& pending() { return pending_; }
  void Queue(const std::string& bytes) { pending_.insert(pending_.end(), bytes.begin(), bytes.end()); }

  // --- clock ----------------------------------------------------------------
  uint32_t clockMs = 0;     // the seam's millisecond clock
  uint32_t clockStart = 0;  // clockMs when Run began; the local time counts from it
  bool traceWritable = true;
  std::string userName, password;

  // Once set, every decision is the default and StopRequested says stop.
  bool exhausted = false;

  // --- what the host saw ----------------------------------------------------
  long lastCommandSequence = -1;  // Sequence of the last command sent and accepted
  std::string lastCommand;        // its Command
  int timeouts = 0;               // "Istek vremena ..." events so far
  const Request& delivered() const { return request_; }

 private:
  static FuzzHost& Of(void* handle) { return *static_cast<FuzzHost*>(handle); }
  void Enter(const char* callback);
  void SyncQueue();
  void ExpectNothingPending(const char* when);
  void TakeUp(const std::string& command);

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

  std::deque<unsigned char> pending_;
  bool stopOnce_ = false;
  size_t callbacks_ = 0;
  size_t readBytes_ = 0;
  std::string traceDir_;

  // Request accounting.
  enum class RequestState { None, JustFetched, Outstanding, AwaitingWakeUpReport };
  RequestState requestState_ = RequestState::None;
  HostRequest* requestRecord_ = nullptr;
  Request request_;
  bool sawUnknownReport_ = false;     // "0003" was reported for the outstanding request
  bool requestDelivered_ = false;     // a request was delivered since the last fetch
  bool expectInboundSecondWakeUp_ = false;
  bool lastEventWasConnect_ = false;
  bool traceCallbacks_ = false;  // KELVARO_FUZZ_TRACE: every callback (but ReadByte) to stderr  // for telling the silence step from a connection's SetLinkState 0  // a WakeUpStatus's "14" came, its "22" must follow

  // The host's copy of the inbound queue (texts as the driver logged them
  // when it cut them), and the text the driver handed out last.
  std::deque<std::string> shadowQueue_;
  std::string handedOut_;
  bool haveHandedOut_ = false;
  // The message being handled is a PostCharge that must be posted once.
  bool expectPost_ = false;
  ExpectedCall expected_;
  long liveStringsAtStart_ = 0;
};

}  // namespace kelvaro::fuzzing
