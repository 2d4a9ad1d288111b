/*
 * Tells systemd over sd_notify that the host is ready, stopping or still alive; without
 * KELVARO_HOST_SYSTEMD the methods are empty and the interval stays 0.
 */
#include "service/ServiceNotifier.h"

#include <cstdint>

#ifdef KELVARO_HOST_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace kelvaro::host {

#ifdef KELVARO_HOST_SYSTEMD

ServiceNotifier::ServiceNotifier() {
  uint64_t usec = 0;
  // At least 1 ms: 500 microseconds would divide down to 0, which means no watchdog.
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
    watchdogMs_ = static_cast<int>(usec / 1000 > 0 ? usec / 1000 : 1);
}

void ServiceNotifier::Ready(const std::string& status) { sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str()); }

void ServiceNotifier::Stopping() { sd_notify(0, "STOPPING=1"); }

void ServiceNotifier::FeedWatchdog() { sd_notify(0, "WATCHDOG=1"); }

#else

ServiceNotifier::ServiceNotifier() = default;
void ServiceNotifier::Ready(const std::string&) {}
void ServiceNotifier::Stopping() {}
void ServiceNotifier::FeedWatchdog() {}

#endif

}  // namespace kelvaro::host
