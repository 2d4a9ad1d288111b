/*
 * Plans a move or a resync and queues the result while planMutex is held. The plan is made as an
 * argument of Queue, after the lock is taken, so the next caller reads the rooms only when these
 * requests are queued or refused.
 */
#include "frontoffice/RoomActions.h"

#include <mutex>

namespace kelvaro::host {
namespace {

// Held from reading the rooms to committing their requests.
std::mutex planMutex;

RoomActionResult Queue(RequestQueue& queue, const rooms::Plan& plan) {
  RoomActionResult result;
  result.error = plan.error;
  result.message = plan.message;
  // A refused plan returns with its error and message, before the queue is touched.
  if (!plan) return result;
  std::optional<std::vector<long>> ids = queue.EnqueueAll(plan.requests, result.message);
  if (!ids) {
    result.storeFailed = true;
    return result;
  }
  result.requests = plan.requests;
  for (std::size_t i = 0; i < ids->size(); ++i) result.requests[i].id = (*ids)[i];
  return result;
}

}  // namespace

RoomActionResult QueueMove(RequestQueue& queue, rooms::RoomReader& reader, const std::string& from,
                           const std::string& to) {
  std::lock_guard<std::mutex> lock(planMutex);
  return Queue(queue, rooms::PlanMove(reader, from, to));
}

RoomActionResult QueueResync(RequestQueue& queue, rooms::RoomReader& reader, const std::string& room) {
  std::lock_guard<std::mutex> lock(planMutex);
  return Queue(queue, rooms::PlanResync(reader, room));
}

}  // namespace kelvaro::host
