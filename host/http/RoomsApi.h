// The rooms endpoints: each room's state as the store knows it, a guest's
// move to another room, and the state sent again to an exchange that lost
// it.  A move or resync is queued as the control socket queues it (the
// same plans, in one transaction), and answers the requests it queued.
#pragma once

#include "frontoffice/RequestQueue.h"
#include "http/HttpEndpoints.h"
#include "rooms/RoomState.h"
#include "store/Store.h"

namespace kelvaro::host {

class EventLogSink;

// A room as the API gives it.
std::string RoomJson(const rooms::RoomState& room);

class RoomsApi : public HttpEndpoints {
 public:
  RoomsApi(RequestQueue& queue, Store& store, rooms::RoomReader& reader, EventLogSink& log)
      : queue_(queue), store_(store), reader_(reader), log_(log) {}

  std::optional<HttpAnswer> Serve(const HttpRequest& request) override;
  std::vector<std::string> Paths() const override;

 private:
  HttpAnswer Room(const std::string& room);
  HttpAnswer All();
  HttpAnswer Move(const std::string& room, const HttpRequest& request);
  HttpAnswer Resync(const HttpRequest& request);

  RequestQueue& queue_;
  Store& store_;
  rooms::RoomReader& reader_;
  EventLogSink& log_;
};

}  // namespace kelvaro::host
