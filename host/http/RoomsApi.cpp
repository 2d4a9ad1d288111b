/*
 * Answers the rooms paths: reads come straight from the room reader as JSON, while a move or
 * resync becomes requests in the queue. Serve settles the path, the room's form, the method and
 * the content type before it calls a handler. Move and Resync then follow one order: check the
 * body, refuse when the queue is full, plan and queue, log what was queued, and let Queued look
 * the requests up in the store for the answer. Nothing is kept here between calls; the queue,
 * store, reader and log are references owned elsewhere.
 */
#include "http/RoomsApi.h"

#include <nlohmann/json.hpp>

#include <string_view>

#include "frontoffice/CommandParser.h"
#include "frontoffice/RoomActions.h"
#include "http/JsonFields.h"
#include "http/JsonOut.h"
#include "http/Problem.h"
#include "http/RequestsApi.h"
#include "log/EventLogSink.h"

namespace kelvaro::host {
namespace {

using nlohmann::json;

constexpr std::string_view kRooms = "/api/v1/rooms";


// What is absent is written as null or an empty array, so that a client finds the same keys for
// each room; a check-in request of 0 counts as absent.
json RoomObject(const rooms::RoomState& r) {
  json guest = nullptr;
  if (r.guest)
    guest = {{"first_name", r.guest->firstName},
             {"second_name", r.guest->secondName},
             {"check_in_request", r.guest->checkInRequest != 0 ? json(r.guest->checkInRequest) : json(nullptr)},
             {"checked_in_at", TextOrNull(r.guest->checkedInAt)}};
  json wakeUps = json::array();
  for (const rooms::WakeUp& w : r.wakeUps) wakeUps.push_back({{"request", w.request}, {"time", w.time}});
  json pending = json::array();
  for (const rooms::PendingRequest& p : r.pending)
    pending.push_back(
        {{"id", p.id}, {"command", p.command}, {"wake_up", TextOrNull(p.wakeUp)}, {"outcome", TextOrNull(p.outcome)}});
  return {{"room", r.room},
          {"occupied", r.Occupied()},
          {"guest", std::move(guest)},
          {"line", rooms::LineName(r.line)},
          {"wake_ups", std::move(wakeUps)},
          {"pending", std::move(pending)}};
}

}  // namespace

std::string RoomJson(const rooms::RoomState& room) { return DumpJson(RoomObject(room)); }

std::vector<std::string> RoomsApi::Paths() const {
  return {"GET /api/v1/rooms", "GET /api/v1/rooms/{room}", "POST /api/v1/rooms/{room}/move", "POST /api/v1/resync"};
}

std::optional<HttpAnswer> RoomsApi::Serve(const HttpRequest& request) {
  const std::string& path = request.path;
  if (path == "/api/v1/resync") {
    if (request.method != "POST") return WrongMethod("POST");
    if (auto refused = RequireJson(request)) return refused;
    return Resync(request);
  }
  if (path == kRooms) {
    if (request.method != "GET") return WrongMethod("GET");
    return All();
  }
  // The bare "/api/v1/rooms/" is not taken here, as no room follows the slash. For
  // "/api/v1/rooms/214/move" rest is "214/move", slash is 3 and room is "214".
  if (path.size() <= kRooms.size() + 1 || path.compare(0, kRooms.size() + 1, "/api/v1/rooms/") != 0)
    return std::nullopt;
  const std::string rest = path.substr(kRooms.size() + 1);
  const std::size_t slash = rest.find('/');
  const std::string room = rest.substr(0, slash);
  std::string error;
  // Tested ahead of the method and the tail, so a malformed room answers 422 whatever was asked of
  // it.
  if (!ValidRoom(room, error)) return ProblemAnswer(422, AsSentence(error));
  if (slash == std::string::npos) {
    if (request.method != "GET") return WrongMethod("GET");
    return Room(room);
  }
  if (rest.substr(slash + 1) != "move")
    return ProblemAnswer(404, "There is nothing at " + path.substr(0, 80) + "; a room takes GET, or POST to move.");
  if (request.method != "POST") return WrongMethod("POST");
  if (auto refused = RequireJson(request)) return refused;
  return Move(room, request);
}

HttpAnswer RoomsApi::Room(const std::string& room) {
  rooms::ReadError error;
  const std::optional<rooms::RoomState> state = reader_.Room(room, error);
  // Having no state means that the read failed, so it is a 503 and not a 404.
  if (!state) return ProblemAnswer(503, "The room could not be read (" + error.message + ").");
  HttpAnswer answer;
  answer.body = RoomJson(*state);
  return answer;
}

HttpAnswer RoomsApi::All() {
  rooms::ReadError error;
  bool truncated = false;
  const std::optional<std::vector<rooms::RoomState>> all = reader_.All(error, truncated);
  if (!all) return ProblemAnswer(503, "The rooms could not be read (" + error.message + ").");
  json list = json::array();
  for (const rooms::RoomState& state : *all) list.push_back(RoomObject(state));
  HttpAnswer answer;
  answer.body = DumpJson({{"rooms", std::move(list)}, {"truncated", truncated}});
  return answer;
}

namespace {

// The answer of a queued move or resync: the requests, as GET gives each.
HttpAnswer Queued(const RoomActionResult& queued, RequestQueue& queue, Store& store) {
  // Tested apart from the other failures so that the answer says that nothing was queued.
  if (queued.storeFailed)
    return ProblemAnswer(503, "Nothing was queued: the store cannot write it (" + queued.message + ").");
  // A store error answers 503, as the same request may succeed later; any other refusal answers
  // 409.
  if (!queued)
    return ProblemAnswer(queued.error == rooms::PlanError::Store ? 503 : 409, AsSentence(queued.message));
  std::string list;
  for (const FrontOfficeRequest& r : queued.requests) {
    std::optional<StoredRequest> stored = store.FindRequest(r.id);
    // The requests are queued by now, so one that cannot be looked up is still answered, with the
    // id, command and room known here.
    if (!stored) {
      stored.emplace();
      stored->id = r.id;
      stored->command = r.command;
      stored->room = r.room;
    }
    // RequestJson gives finished text, so the array is joined by hand; putting the strings in a
    // json array would quote them.
    list += (list.empty() ? "" : ",") + RequestJson(*stored, queue);
  }
  HttpAnswer answer;
  // An action that had nothing to queue succeeds too, with 200 and an empty array.
  answer.status = queued.requests.empty() ? 200 : 201;
  answer.body = "{\"requests\":[" + list + "]}";
  return answer;
}

std::string IdList(const RoomActionResult& queued) {
  std::string list;
  // Each id brings its own leading space, so 7 and 8 give " 7 8" and the caller adds none.
  for (const FrontOfficeRequest& r : queued.requests) list += " " + std::to_string(r.id);
  return list.empty() ? " (none)" : list;
}

}  // namespace

HttpAnswer RoomsApi::Move(const std::string& room, const HttpRequest& request) {
  Problem problem;
  const auto fields = ParseStringFields(request.body, {"to"}, problem);
  if (!fields) return ProblemAnswer(problem.status, problem.detail);
  const auto to = fields->find("to");
  if (to == fields->end()) return ProblemAnswer(400, "The field to is missing: the room the guest moves to.");
  std::string error;
  if (!ValidRoom(to->second, error)) return ProblemAnswer(422, AsSentence(error));
  if (std::optional<HttpAnswer> full = QueueFull(queue_, kMaxPendingRequests)) return std::move(*full);
  const RoomActionResult queued = QueueMove(queue_, reader_, room, to->second);
  if (queued) log_.Host("queued move " + room + " " + to->second + " as requests" + IdList(queued) + " (HTTP API)");
  return Queued(queued, queue_, store_);
}

HttpAnswer RoomsApi::Resync(const HttpRequest& request) {
  Problem problem;
  const auto fields = ParseStringFields(request.body, {"room"}, problem);
  if (!fields) return ProblemAnswer(problem.status, problem.detail);
  // Stays empty when the body names no room; QueueResync is then given the empty text and the log
  // line leaves the room out.
  std::string room;
  if (const auto it = fields->find("room"); it != fields->end()) {
    std::string error;
    if (!ValidRoom(it->second, error)) return ProblemAnswer(422, AsSentence(error));
    room = it->second;
  }
  if (std::optional<HttpAnswer> full = QueueFull(queue_, kMaxPendingRequests)) return std::move(*full);
  const RoomActionResult queued = QueueResync(queue_, reader_, room);
  if (queued)
    log_.Host("queued resync" + (room.empty() ? std::string() : " " + room) + " as requests" + IdList(queued) +
              " (HTTP API)");
  return Queued(queued, queue_, store_);
}

}  // namespace kelvaro::host
