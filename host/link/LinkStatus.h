// The link as the driver last saw it, for the operator: written on the
// driver's thread (HostSession's PollLink), read by the control socket's
// status and its "waiting for link" answers on the main thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

namespace kelvaro::host {

class LinkStatus {
 public:
  struct Snapshot {
    bool up = false;
    std::int64_t sinceUnix = 0;  // the last change; the start while never up
    std::string exchange;        // the peer of the link now up, or the last one
    std::uint64_t changes = 0;   // ups and downs since the host started, for the metrics
  };

  LinkStatus() { state_.sinceUnix = static_cast<std::int64_t>(time(nullptr)); }

  void SetUp(const std::string& exchange) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t changes = state_.changes + (state_.up ? 0 : 1);
    state_ = Snapshot{true, static_cast<std::int64_t>(time(nullptr)), exchange, changes};
  }

  void SetDown() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!state_.up) return;
    state_.up = false;
    ++state_.changes;
    state_.sinceUnix = static_cast<std::int64_t>(time(nullptr));
  }

  Snapshot Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }

  bool Up() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.up;
  }

 private:
  std::mutex mutex_;
  Snapshot state_;
};

}  // namespace kelvaro::host
