#include "alarms/HostWatch.h"

#include <ctime>

namespace kelvaro::host {

HostWatch::HostWatch(Sources sources)
    : sources_(std::move(sources)),
      startedUnix_(static_cast<std::int64_t>(time(nullptr))),
      lastProgressAt_(Clock::now()) {}

bool HostWatch::AliveLocked(Clock::time_point now, std::int64_t& silentMs) {
  const std::uint64_t progress = sources_.progress ? sources_.progress() : 0;
  if (progress != lastProgress_) {
    lastProgress_ = progress;
    lastProgressAt_ = now;
  }
  silentMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastProgressAt_).count();
  return silentMs <= sources_.stallMs;
}

bool HostWatch::DriverAlive(std::int64_t& silentMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  return AliveLocked(Clock::now(), silentMs);
}

HostFacts HostWatch::Take(std::int64_t nowUnix) {
  HostFacts facts;
  facts.nowUnix = nowUnix;
  facts.startedUnix = startedUnix_;
  if (sources_.link != nullptr) facts.link = sources_.link->Get();
  if (sources_.store != nullptr) {
    facts.haveStore = true;
    facts.store = sources_.store->Status();
  }
  if (sources_.requests != nullptr) facts.requestsPending = sources_.requests->Pending();
  if (sources_.central) facts.central = sources_.central();

  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = Clock::now();
  facts.driverAlive = AliveLocked(now, facts.driverSilentMs);
  if (sources_.figures) {
    const std::uint64_t rings = sources_.bell != nullptr ? sources_.bell->Rings() : 0;
    const std::uint64_t changes = sources_.postingChanges ? sources_.postingChanges() : 0;
    // A request's outcome and its error code are two writes, the second a
    // callback later: a finished request is read for at the next two takes.
    const std::uint64_t finishes = sources_.requests != nullptr ? sources_.requests->Finishes() : 0;
    if (finishes != finishes_) rereads_ = 2;
    finishes_ = finishes;
    // A read waits kFiguresCostShare times its own last duration after the
    // last, so that a burst of calls on a large store costs the host a
    // bounded share of a core; a change meanwhile is read after the gap.
    const bool changed = rings != rings_ || changes != postingChanges_ || rereads_ > 0;
    const Clock::duration since = now - figuresAt_;
    const bool stale = !figuresRead_ || (changed && since >= lastReadCost_ * kFiguresCostShare) ||
                       since >= std::chrono::milliseconds(kFiguresMaxAgeMs);
    if (stale) {
      // Read after the counts, so that a change made meanwhile is read for
      // again at the next take.
      rings_ = rings;
      postingChanges_ = changes;
      if (rereads_ > 0) --rereads_;
      StoreFigures read = sources_.figures->Read(sources_.wakeUpWindowSeconds);
      lastReadCost_ = Clock::now() - now;
      // A failed read keeps what was known, with the reason.
      if (read.known || !figuresRead_) figures_ = std::move(read);
      else figures_.error = read.error;
      figuresAt_ = now;
      figuresRead_ = true;
    }
    facts.figures = figures_;
  }
  return facts;
}

}  // namespace kelvaro::host
