// Takes HostFacts from the host's parts for the alarms, the health checks
// and the metrics, and keeps what is dear to read: the store's figures
// scan the calls (80 ms for 200,000 of them), so they are read again only
// when something may have changed them (a call committed, a posting
// change, a request finished), and then no sooner than kFiguresCostShare
// times the last read's own duration after it (at most about 1 % of a
// core however large the store), or when kFiguresMaxAgeMs have passed
// (an import by another process, a wake-up leaving the alarm's window).
//
// It also watches the driver's thread: its count of callbacks is sampled at
// each Take and each Alive, and a count that has not grown for the stall
// interval means the thread is stuck (the driver's loop makes callbacks
// many times a second even when idle).
//
// Every member is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "alarms/HostFacts.h"
#include "alarms/StoreFiguresReader.h"
#include "frontoffice/RequestQueue.h"
#include "link/LinkStatus.h"
#include "posting/CallBell.h"
#include "store/Store.h"

namespace kelvaro::host {

class HostWatch {
 public:
  struct Sources {
    LinkStatus* link = nullptr;
    Store* store = nullptr;                     // null with --no-store
    RequestQueue* requests = nullptr;
    std::unique_ptr<StoreFiguresReader> figures;  // null with --no-store
    const CallBell* bell = nullptr;             // may be null
    std::function<std::uint64_t()> postingChanges;  // may be empty
    std::function<std::uint64_t()> progress;    // the driver's callbacks so far
    // The centre's lag, copied under the forwarder's own lock; empty
    // without --central.
    std::function<std::optional<central::ForwardingLag>()> central;
    std::int64_t stallMs = 10000;
    std::int64_t wakeUpWindowSeconds = 86400;
  };
  using Clock = std::chrono::steady_clock;

  explicit HostWatch(Sources sources);

  // now: the wall clock's seconds, for the alarms' texts and ages.
  HostFacts Take(std::int64_t nowUnix);
  // Whether the driver's thread made a callback within the stall
  // interval; silentMs says how long it has made none.
  bool DriverAlive(std::int64_t& silentMs);

  static constexpr std::int64_t kFiguresMaxAgeMs = 60000;
  static constexpr int kFiguresCostShare = 100;

 private:
  bool AliveLocked(Clock::time_point now, std::int64_t& silentMs);

  Sources sources_;
  const std::int64_t startedUnix_;
  std::mutex mutex_;
  // The driver's pulse.
  std::uint64_t lastProgress_ = 0;
  Clock::time_point lastProgressAt_;
  // The figures and what they were read after.
  StoreFigures figures_;
  Clock::time_point figuresAt_{};
  Clock::duration lastReadCost_{};
  bool figuresRead_ = false;
  std::uint64_t rings_ = 0, postingChanges_ = 0;
  std::uint64_t finishes_ = 0;
  int rereads_ = 0;  // reads still due after a request finished
};

}  // namespace kelvaro::host
