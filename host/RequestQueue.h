// The front office's queue of requests for the exchange, filled from the
// command inputs (main thread) and emptied by FetchRequest (driver thread),
// and the guests' names that answer GetGuestRecord.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CommandParser.h"

namespace kelvaro::host {

class RequestQueue {
 public:
  // Queues a request and returns its id (1, 2, ...).  A check-in's names
  // are kept for the room from now on.
  long Enqueue(FrontOfficeRequest request);

  // The oldest queued request, which then counts as in flight.
  std::optional<FrontOfficeRequest> Fetch();

  // The in-flight request with this id, if any.
  std::optional<FrontOfficeRequest> InFlight(long id);

  // Done with an in-flight request; a check-out forgets the room's guest.
  void Finish(long id);

  // The guest's names for a room (cp1250), empty when none was given.
  std::pair<std::string, std::string> Guest(const std::string& room);

  // Requests not yet finished (queued or in flight), for the stop report.
  std::vector<FrontOfficeRequest> Unfinished();

  // How many those are.
  size_t Pending();

 private:
  std::mutex mutex_;
  long nextId_ = 1;
  std::deque<FrontOfficeRequest> queued_;
  std::map<long, FrontOfficeRequest> inFlight_;
  struct Guest_ {
    std::string first, second;
    long checkInId;
  };
  std::map<std::string, Guest_> guests_;
};

}  // namespace kelvaro::host
