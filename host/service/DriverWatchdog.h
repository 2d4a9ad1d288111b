// systemd's watchdog, fed from the evidence that the driver's loop runs.
#pragma once

#include <cstdint>
#include <string>

#include "log/EventLogSink.h"
#include "session/HostSession.h"
#include "service/ServiceNotifier.h"

namespace kelvaro::host {

// Feeds systemd's watchdog only while the driver's thread shows signs of
// life: a driver stuck in a callback or a loop stops the feeding, and
// systemd restarts the host.
class DriverWatchdog {
 public:
  DriverWatchdog(ServiceNotifier& notifier, const HostSession& session, EventLogSink& log)
      : notifier_(notifier), session_(session), log_(log) {}

  // Half systemd's interval: a driver that made no progress over one tick
  // misses one feeding, over two it is restarted.
  int TickMs() const { return notifier_.WatchdogMs() / 2; }

  void Tick() {
    const uint64_t progress = session_.Progress();
    if (progress != lastProgress_) {
      lastProgress_ = progress;
      stalled_ = false;
      notifier_.FeedWatchdog();
    } else if (!stalled_) {
      stalled_ = true;
      log_.Host("the driver's thread has made no progress for " + std::to_string(TickMs()) +
                    " ms: the watchdog is no longer fed",
                LogLevel::Error);
    }
  }

 private:
  ServiceNotifier& notifier_;
  const HostSession& session_;
  EventLogSink& log_;
  uint64_t lastProgress_ = 0;
  bool stalled_ = false;
};

}  // namespace kelvaro::host
