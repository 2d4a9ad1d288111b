#include "http/CommitGroup.h"

#include <algorithm>
#include <exception>

namespace kelvaro::host {

std::optional<long> CommitGroup::Commit(FrontOfficeRequest request, std::string& error) {
  Waiter self;
  self.request = std::move(request);
  std::unique_lock<std::mutex> lock(mutex_);
  waiting_.push_back(&self);
  while (!self.done) {
    if (committing_) {
      done_.wait(lock);
      continue;
    }
    // No one commits now: this thread leads, for itself and everyone who
    // waits (oldest first, so that the ids keep the order of arrival).
    committing_ = true;
    const std::size_t n = std::min(waiting_.size(), kMaxGroup);
    std::vector<Waiter*> group(waiting_.begin(), waiting_.begin() + static_cast<long>(n));
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<long>(n));
    lock.unlock();
    CommitGroupOf(group);
    lock.lock();
    for (Waiter* waiter : group) waiter->done = true;
    committing_ = false;
    done_.notify_all();
  }
  error = std::move(self.error);
  return self.id;
}

std::size_t CommitGroup::Waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

// A commit that throws (out of memory) is a commit that failed: the
// group must end either way, or every client after it would wait forever.
std::optional<std::vector<long>> CommitGroup::TryCommit(const std::vector<FrontOfficeRequest>& requests,
                                                        std::string& error) {
  try {
    return commit_(requests, error);
  } catch (const std::exception& failure) {
    error = failure.what();
    return std::nullopt;
  }
}

void CommitGroup::CommitGroupOf(std::vector<Waiter*>& group) {
  std::vector<FrontOfficeRequest> requests;
  requests.reserve(group.size());
  for (const Waiter* waiter : group) requests.push_back(waiter->request);
  std::string error;
  std::optional<std::vector<long>> ids = TryCommit(requests, error);
  if (ids && ids->size() == group.size()) {
    for (std::size_t i = 0; i < group.size(); ++i) group[i]->id = (*ids)[i];
  } else if (group.size() == 1) {
    group[0]->error = error;
  } else {
    // All or none failed: each alone, so that one request's fault is not
    // its neighbours'.
    for (Waiter* waiter : group) {
      std::string own;
      std::optional<std::vector<long>> one = TryCommit({waiter->request}, own);
      if (one && one->size() == 1) waiter->id = one->front();
      else waiter->error = own;
    }
  }
}

}  // namespace kelvaro::host
