/*
 * Carries requests from queued_ through inFlight_ until they are finished, with the guests' names
 * per room kept beside them. EnqueueAll appends, Fetch moves the oldest request on, and Finish
 * drops it and wakes the waiters. The public methods share this state under mutex_, so a request
 * is seen in one of the two places or in neither, never halfway between.
 */
#include "frontoffice/RequestQueue.h"

#include "store/Store.h"

namespace kelvaro::host {

RequestQueue::RequestQueue(Store* store) : store_(store) {
  if (store_ == nullptr) return;
  for (FrontOfficeRequest& request : store_->PendingRequests()) queued_.push_back(std::move(request));
  for (StoredGuest& guest : store_->Guests())
    guests_[guest.room] = Guest_{std::move(guest.firstName), std::move(guest.secondName), guest.checkInRequest};
}

std::optional<long> RequestQueue::Enqueue(FrontOfficeRequest request, std::string& error) {
  std::vector<FrontOfficeRequest> one;
  one.push_back(std::move(request));
  // One request takes the same path as many, so the commit, the id and the guest's names are
  // handled in one place.
  std::optional<std::vector<long>> ids = EnqueueAll(std::move(one), error);
  if (!ids) return std::nullopt;
  return ids->front();
}

std::optional<std::vector<long>> RequestQueue::EnqueueAll(const std::vector<FrontOfficeRequest>& requests,
                                                          std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<long> ids;
  if (store_ != nullptr) {
    // Under the queue's lock, so that the store's order of ids is the
    // queue's order.
    std::optional<std::vector<long>> stored = store_->AddRequests(requests, error);
    // Leaving before the loop below keeps the queue and the guests untouched when the commit
    // failed.
    if (!stored) return std::nullopt;
    ids = std::move(*stored);
  } else {
    // nextId_ counts only without a store: the first three requests get 1, 2 and 3.
    for (std::size_t i = 0; i < requests.size(); ++i) ids.push_back(nextId_++);
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    FrontOfficeRequest& request = queued_.emplace_back(requests[i]);
    // Whatever id the caller's request carried is overwritten; ids and requests match by position.
    request.id = ids[i];
    if (request.command == "checkin")
      guests_[request.room] = Guest_{request.firstName, request.secondName, request.id};
  }
  return ids;
}

std::optional<FrontOfficeRequest> RequestQueue::Fetch() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queued_.empty()) return std::nullopt;
  FrontOfficeRequest request = queued_.front();
  queued_.pop_front();
  // The copy kept here lets InFlight, Finish and the waiters still find the request once it has
  // left the queue.
  inFlight_[request.id] = request;
  return request;
}

std::optional<FrontOfficeRequest> RequestQueue::InFlight(long id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = inFlight_.find(id);
  if (it == inFlight_.end()) return std::nullopt;
  return it->second;
}

void RequestQueue::Finish(long id, bool confirmed) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = inFlight_.find(id);
  // An unknown id, or one finished before, changes no count and wakes nobody.
  if (it == inFlight_.end()) return;
  if (it->second.command == "checkout" && confirmed) {
    // Only a guest checked in before this check-out was queued leaves.
    auto guest = guests_.find(it->second.room);
    // With check-out 5 in flight and check-in 6 queued meanwhile for the same room, 6 < 5 is false
    // and the new guest stays; a guest of check-in 3 is erased.
    if (guest != guests_.end() && guest->second.checkInId < id) guests_.erase(guest);
  }
  inFlight_.erase(it);
  ++finishes_;
  finished_.notify_all();
}

std::uint64_t RequestQueue::Finishes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return finishes_;
}

// The caller holds mutex_; taking it here would deadlock.
bool RequestQueue::PendingLocked(long id) const {
  if (inFlight_.count(id) != 0) return true;
  for (const FrontOfficeRequest& request : queued_)
    if (request.id == id) return true;
  return false;
}

bool RequestQueue::WaitFinished(long id, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Finish wakes the waiters whichever id is done, so each one tests its own id again.
  finished_.wait_until(lock, deadline, [&] { return stopWaiting_ || !PendingLocked(id); });
  // Tested once more because the deadline or StopWaiting may have ended the wait. An id that was
  // never queued counts as done.
  return !PendingLocked(id);
}

void RequestQueue::StopWaiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopWaiting_ = true;
  finished_.notify_all();
}

std::pair<std::string, std::string> RequestQueue::Guest(const std::string& room) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = guests_.find(room);
  if (it == guests_.end()) return {};
  return {it->second.first, it->second.second};
}

std::vector<FrontOfficeRequest> RequestQueue::Unfinished() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<FrontOfficeRequest> out;
  // Requests in flight come first, in id order as the map keeps them, then the queued ones in
  // queue order.
  for (auto& [id, request] : inFlight_) out.push_back(request);
  out.insert(out.end(), queued_.begin(), queued_.end());
  return out;
}

size_t RequestQueue::Pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_.size() + inFlight_.size();
}

}  // namespace kelvaro::host
