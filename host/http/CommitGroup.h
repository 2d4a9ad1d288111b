// Commits the requests that HTTP clients send at the same moment together.
// Each commit waits for the disk (a sync of its own), and the API serves
// every client on a thread of its own: one commit a request would have the
// clients queue up behind one another's syncs, each hand-over of the
// queue's lock costing a thread's wake-up besides.  Instead, the first
// client to arrive commits for everyone waiting at that moment, in one
// transaction; those who arrive meanwhile are committed together by the
// next.  Nobody's request waits for more than the commit in progress and
// its own.  A failed group is committed again one by one, so that a
// request the store refuses fails alone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/FrontOfficeRequest.h"

namespace kelvaro::host {

class CommitGroup {
 public:
  // Commits requests in their order, all or none, in one transaction: the
  // ids, or nullopt with the reason in error (RequestQueue::EnqueueAll).
  using CommitAll =
      std::function<std::optional<std::vector<long>>(const std::vector<FrontOfficeRequest>&, std::string& error)>;

  explicit CommitGroup(CommitAll commit) : commit_(std::move(commit)) {}

  // Commits the request with whatever others wait, and returns once it is
  // committed: its id, or nullopt with the reason in error.  Blocks the
  // calling thread for the commit in progress and its own.
  std::optional<long> Commit(FrontOfficeRequest request, std::string& error);

  // How many requests wait for the commit in progress to end.
  std::size_t Waiting();

  // Requests committed in one transaction at the most, as at the control
  // socket: a group's answers stay a short wait.
  static constexpr std::size_t kMaxGroup = 128;

 private:
  struct Waiter {
    FrontOfficeRequest request;
    std::optional<long> id;
    std::string error;
    bool done = false;
  };
  // Commits the group and gives each waiter its id or its error (without
  // the lock: the waiters are not looked at until they are done).
  void CommitGroupOf(std::vector<Waiter*>& group);
  std::optional<std::vector<long>> TryCommit(const std::vector<FrontOfficeRequest>& requests, std::string& error);

  CommitAll commit_;
  std::mutex mutex_;
  std::condition_variable done_;  // a group is committed: its waiters, and the next leader, go on
  std::vector<Waiter*> waiting_;  // arrived, not yet in a group
  bool committing_ = false;       // a leader is committing a group now
};

}  // namespace kelvaro::host
