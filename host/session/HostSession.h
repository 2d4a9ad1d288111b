// The host's side of one driver run: the HostContext handed to Run and the
// callbacks behind it.  The callbacks are called on the driver's thread;
// the command inputs and the stop signal reach them from the main thread
// through the request queue and the stop flag only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "session/Credentials.h"
#include "log/EventFeed.h"
#include "log/EventLogSink.h"
#include "link/LinkStatus.h"
#include "store/RecordSink.h"
#include "frontoffice/RequestQueue.h"
#include "store/Store.h"
#include "store/StoreRecord.h"
#include "link/StreamLink.h"
#include "kelvaro/kelvaro.h"

namespace kelvaro::host {

class HostSession {
 public:
  // Records go to the store, which hands them on to the live JSON stream;
  // without a store (nullptr), straight to the stream, if there is one.
  HostSession(StreamLink& link, LinkStatus& linkStatus, RequestQueue& requests, EventLogSink& log, Store* store,
              RecordSink* records, Credentials credentials, std::string interfaceName, int interfaceNumber);
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  HostContext* Context() { return &context_; }

  // From now on the link's changes and the requests' outcomes are
  // published there too (before Run starts; the feed must outlive it).
  void PublishTo(EventFeed& feed) { feed_ = &feed; }

  // Asks Run to return; safe from any thread.
  void RequestStop() { stop_.store(true); }

  // How many callbacks the driver has made so far.  Its loop calls PollLink
  // or ReadByte many times a second even when idle, so a count that stops
  // growing means that the driver's thread is stuck; safe from any thread.
  std::uint64_t Progress() const { return callbacks_.load(std::memory_order_relaxed); }

  // The driver's reports that the trace file could not be written.
  struct TraceHealth {
    std::uint64_t failures = 0;
    std::int64_t lastFailureUnix = 0;
  };
  TraceHealth Trace() const { return {traceFailures_.load(), lastTraceFailure_.load()}; }

 private:
  // The callbacks, one static function per slot, each reaching the session
  // through the handle.
  static int GetUserName(void* handle, char* buffer, int size);
  static int GetPassword(void* handle, char* buffer, int size);
  static int GetGuestRecord(void* handle, HostString room, GuestRecord* out);
  static int FetchRequest(void* handle, HostRequest* request);
  static int FinishRequest(void* handle, HostRequest* request);
  static int ReportRequestError(void* handle, const char* code, HostRequest* request);
  static int ReadByte(void* handle, unsigned char* out);
  static int SendData(void* handle, const char* bytes, int length);
  static int StopRequested(void* handle);
  static int PostCallRecord(void* handle, int code, const DateTime* start, const DateTime* start2,
                            const DateTime* duration, const char* room, int impulses, double charge,
                            const char* calledNumber);
  static int PostRoomStatus(void* handle, const char* code, const DateTime* date, const DateTime* time,
                            const char* room, const char* employer, const char* status);
  static int PostWakeUpStatus(void* handle, const char* code, const DateTime* now, const DateTime* wakeUp,
                              const char* room, const DateTime* wakeUp2, const char* text);
  static int LogEvent(void* handle, const DateTime* when, const char* text);
  static int SetLinkState(void* handle, int state);
  static int PollLink(void* handle);
  static int CloseLink(void* handle);

  // Every callback reaches the session through here, which is what counts
  // them for Progress.
  static HostSession& Of(void* handle) {
    HostSession& self = *static_cast<HostSession*>(handle);
    self.callbacks_.fetch_add(1, std::memory_order_relaxed);
    return self;
  }
  void Record(StoreRecord record);
  void NoteOutcome(const char* text);

  StreamLink& link_;
  LinkStatus& linkStatus_;
  RequestQueue& requests_;
  EventLogSink& log_;
  Store* store_;
  RecordSink* records_;
  Credentials credentials_;
  std::string interfaceName_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> callbacks_{0};
  std::atomic<std::uint64_t> traceFailures_{0};
  std::atomic<std::int64_t> lastTraceFailure_{0};
  HostContext context_{};

  // The request between FetchRequest and FinishRequest, and what the event
  // log said about the exchange's answer to it.
  long currentRequest_ = 0;
  std::string outcome_;
  std::string outcomeDetail_;
  int driverLinkState_ = -1;  // the last SetLinkState value, -1 before any
  EventFeed* feed_ = nullptr;  // the live events, when someone may watch
};

}  // namespace kelvaro::host
