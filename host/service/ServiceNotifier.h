// The host's word to systemd (sd_notify): ready, stopping, and the
// watchdog's keep-alive.  Without systemd (no NOTIFY_SOCKET), or in a build
// without libsystemd, every call does nothing.
#pragma once

#include <string>

namespace kelvaro::host {

class ServiceNotifier {
 public:
  ServiceNotifier();

  // The service is up: the driver runs and commands are taken.
  void Ready(const std::string& status);
  void Stopping();

  // How often systemd wants to hear WATCHDOG=1 (its WatchdogSec=), in
  // milliseconds; 0 when it watches nothing.
  int WatchdogMs() const { return watchdogMs_; }
  void FeedWatchdog();

 private:
  int watchdogMs_ = 0;
};

}  // namespace kelvaro::host
