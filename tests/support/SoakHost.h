// A lean host for soak runs: it plays the passes of a SoakTraffic through
// the driver's callbacks and keeps only counts and digests of what the
// driver does (a SoakTally), so that a run of millions of messages uses
// the same memory at its end as at its middle.  It owns the platform seam
// for the run: a millisecond clock moved by the callbacks (see
// SoakTraffic.h), a local time that follows it, and an executable path in
// a fresh temporary directory (on /dev/shm when there is one) where the
// trace files go.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kelvaro/kelvaro.h"
#include "support/SoakTally.h"
#include "support/SoakTraffic.h"

namespace kelvaro::testing {

class SoakHost {
 public:
  // clockOrigin is the clock reading at simulated time 0; one close to
  // 2^32 makes the reading wrap during the run.
  SoakHost(SoakTraffic& traffic, uint32_t clockOrigin);
  ~SoakHost();
  SoakHost(const SoakHost&) = delete;
  SoakHost& operator=(const SoakHost&) = delete;

  HostContext context{};

  // Runs at every PollLink with the number of the pass (1, 2, ...).
  std::function<void(int64_t)> onPass;
  // Every this many passes the trace files are measured and removed (0:
  // only at the end), so that a long run does not fill the disk.
  int64_t traceRemovalPasses = 20000;

  // Counts the trace lines still on disk and removes the files; call it
  // once Run has returned, before looking at Observed().  Returns the bytes
  // of trace written in the whole run.
  uint64_t CollectTraces();
  const SoakTally& Observed() const { return observed_; }
  // Faults the host saw that no tally expresses ("" when none): a request
  // finished twice, the clock moving back, texts no rule produces.
  std::string Anomalies() const;
  int64_t Passes() const { return passNumber_; }
  int64_t ReadByteCalls() const { return readCalls_; }

 private:
  static SoakHost& Of(void* handle) { return *static_cast<SoakHost*>(handle); }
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

  void Tick() { ++simulatedMs_; }
  void Anomaly(const std::string& what);
  void RemoveTraces();
  void CountTraceLines(const std::string& path);

  SoakTraffic& traffic_;
  SoakTally observed_;
  uint32_t clockOrigin_;
  int64_t simulatedMs_ = 0;
  int64_t passNumber_ = 0;
  int64_t readCalls_ = 0;
  bool last_ = false;  // the pass under way is the last one

  SoakPass pass_;
  std::string stream_;  // what ReadByte delivers in this pass
  size_t next_ = 0;
  bool requestDelivered_ = false;
  bool commandPending_ = false;  // a command went out and its request is not finished
  bool linkFailed_ = false;      // the -99 after loopBytes was given

  std::vector<uint8_t> finishCount_;  // by request id
  std::vector<std::string> anomalies_;
  uint64_t anomalyCount_ = 0;
  uint64_t traceBytes_ = 0;
  std::string traceDir_;
  std::vector<char> traceChunk_;  // reused while trace files are read
  std::string traceWindow_;
  std::string executablePath_;
};

}  // namespace kelvaro::testing
