// The front office's queue of requests for the exchange, filled from the
// command inputs (main thread) and emptied by FetchRequest (driver thread),
// and the guests' names that answer GetGuestRecord.  With a store, both
// outlive the host: a request is committed there before it is queued, and
// a new queue starts with what the store still holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frontoffice/CommandParser.h"

namespace kelvaro::host {

// Requests pending (queued or in flight) past which no front end takes
// another: the control socket leaves its client waiting, the HTTP API
// answers 503.  Far beyond what a hotel's exchange takes in hours, so that
// it only bounds the memory a front office gone wild can take.
inline constexpr std::size_t kMaxPendingRequests = 32768;

class Store;

class RequestQueue {
 public:
  // Without a store the queue lives in memory only and ids start at 1.
  explicit RequestQueue(Store* store = nullptr);

  // Queues a request and returns its id.  A check-in's names are kept for
  // the room from now on.  nullopt, with the store's reason in error, when
  // the store could not commit it: then nothing is queued.
  std::optional<long> Enqueue(FrontOfficeRequest request, std::string& error);

  // Queues requests in their order and returns their ids, all or none, in
  // one commit of the store.
  std::optional<std::vector<long>> EnqueueAll(const std::vector<FrontOfficeRequest>& requests, std::string& error);

  // The oldest queued request, which then counts as in flight.
  std::optional<FrontOfficeRequest> Fetch();

  // The in-flight request with this id, if any.
  std::optional<FrontOfficeRequest> InFlight(long id);

  // Done with an in-flight request.  A check-out the exchange confirmed
  // forgets the room's guest; one it did not confirm keeps them, so that
  // the check-out sent again still names them.
  void Finish(long id, bool confirmed);

  // The guest's names for a room (cp1250), empty when none was given.
  std::pair<std::string, std::string> Guest(const std::string& room);

  // Requests not yet finished (queued or in flight), for the stop report.
  std::vector<FrontOfficeRequest> Unfinished();

  // How many those are.
  size_t Pending();

  // How many requests have been finished since the start: a reader of the
  // store's figures of requests reads them again when it has grown.
  std::uint64_t Finishes();

  // Waits until the request with this id is neither queued nor in flight,
  // or until the deadline, or until StopWaiting; true when it is done.
  // Woken by Finish, so that a client waiting for an outcome costs the
  // driver's thread nothing but a notify.
  bool WaitFinished(long id, std::chrono::steady_clock::time_point deadline);
  // Ends every wait at once (the host is stopping) and every later one.
  void StopWaiting();

 private:
  Store* store_;
  std::mutex mutex_;
  long nextId_ = 1;
  std::deque<FrontOfficeRequest> queued_;
  std::map<long, FrontOfficeRequest> inFlight_;
  struct Guest_ {
    std::string first, second;
    long checkInId;
  };
  std::map<std::string, Guest_> guests_;
  std::condition_variable finished_;  // notified by Finish and StopWaiting
  bool stopWaiting_ = false;
  std::uint64_t finishes_ = 0;
  bool PendingLocked(long id) const;
};

}  // namespace kelvaro::host
