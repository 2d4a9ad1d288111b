#include "http/RequestsApi.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <optional>

#include "http/JsonOut.h"
#include "http/Problem.h"
#include "http/RequestBody.h"

namespace kelvaro::host {
namespace {

using nlohmann::json;


// A request not yet sent again after a stop is still to send.
bool Finished(const StoredRequest& request) {
  return !request.outcome.empty() && request.outcome != "not-sent-at-stop";
}

// A request the store could not be read for: not known to be absent.
HttpAnswer CannotRead(long id, const std::string& reason) {
  return ProblemAnswer(503, "Request " + std::to_string(id) + " could not be read (" + reason +
                                "); ask again later.");
}

}  // namespace

std::string RequestJson(const StoredRequest& r, RequestQueue& queue) {
  const char* state = Finished(r) ? "finished" : queue.InFlight(r.id) ? "sending" : "queued";
  json body = {{"id", r.id},
               {"state", state},
               {"command", r.command},
               {"room", r.room},
               {"first_name", r.firstName},
               {"second_name", r.secondName},
               {"wake_up", TextOrNull(r.wakeUp)},
               {"outcome", Finished(r) ? json(r.outcome) : json(nullptr)},
               {"error", TextOrNull(r.error)},
               {"error_code", TextOrNull(r.errorCode)},
               {"queued_at", r.queuedAt},
               {"finished_at", Finished(r) ? TextOrNull(r.finishedAt) : json(nullptr)}};
  return DumpJson(body);
}

std::optional<HttpAnswer> QueueFull(RequestQueue& queue, std::size_t maxPending) {
  const std::size_t pending = queue.Pending();
  if (pending < maxPending) return std::nullopt;
  HttpAnswer answer = ProblemAnswer(503, "There are " + std::to_string(pending) +
                                             " requests waiting for the exchange, the most the host holds; nothing "
                                             "was queued: send it again once the exchange has taken some.");
  answer.headers.emplace_back("Retry-After", "10");
  return answer;
}

std::optional<HttpAnswer> RequestsApi::Serve(const HttpRequest& request) {
  constexpr std::string_view kRequests = "/api/v1/requests";
  const std::string& path = request.path;
  if (path == kRequests) {
    if (request.method != "POST") return WrongMethod("POST");
    if (auto refused = RequireJson(request)) return refused;
    return Post(request.body, request.header("Idempotency-Key"));
  }
  if (path.size() > kRequests.size() + 1 && path.compare(0, kRequests.size() + 1, "/api/v1/requests/") == 0) {
    if (request.method != "GET") return WrongMethod("GET");
    return Get(path.substr(kRequests.size() + 1), request.query("wait"));
  }
  return std::nullopt;
}

std::vector<std::string> RequestsApi::Paths() const {
  return {"POST /api/v1/requests", "GET /api/v1/requests/{id}"};
}

RequestsApi::KeyClaim::KeyClaim(RequestsApi& api, const char* key) : api_(api) {
  if (key == nullptr) return;
  std::unique_lock<std::mutex> lock(api_.keys_);
  api_.keyReleased_.wait(lock, [&] { return api_.keysClaimed_.count(key) == 0; });
  key_ = &*api_.keysClaimed_.insert(key).first;
}

void RequestsApi::KeyClaim::Release() {
  if (key_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(api_.keys_);
    api_.keysClaimed_.erase(*key_);
    key_ = nullptr;
  }
  api_.keyReleased_.notify_all();
}

HttpAnswer RequestsApi::Post(const std::string& body, const char* key) {
  Problem problem;
  if (key != nullptr && !CheckIdempotencyKey(key, problem)) return ProblemAnswer(problem.status, problem.detail);
  FrontOfficeRequest request;
  if (!ParseRequestBody(body, request, problem)) return ProblemAnswer(problem.status, problem.detail);

  // Held until the request is committed (or answered without one), so
  // that a request sent again with its key meanwhile waits and then finds
  // it in the store.
  KeyClaim claim(*this, key);
  if (key != nullptr) {
    std::string unread;
    const std::optional<StoredRequest> earlier = store_.FindRequestByKey(key, &unread);
    // Not known to be unused: queued now, it could be queued twice.
    if (!earlier && !unread.empty())
      return ProblemAnswer(503, "The Idempotency-Key could not be looked up (" + unread +
                                    "), so nothing was queued; send it again later.");
    switch (CompareRepeat(earlier ? &*earlier : nullptr, request.bodyHash)) {
      case Repeat::Same: {
        HttpAnswer answer;
        answer.body = RequestJson(*earlier, queue_);
        answer.headers.emplace_back("Location", "/api/v1/requests/" + std::to_string(earlier->id));
        answer.headers.emplace_back("Idempotent-Replayed", "true");
        return answer;
      }
      case Repeat::Conflict:
        return ProblemAnswer(409, "The Idempotency-Key was used for request " + std::to_string(earlier->id) +
                                      " with another body; send that body again or use a new key.");
      case Repeat::New: break;
    }
    request.idempotencyKey = key;
  }
  // After the key's lookup: a request sent again is answered however full
  // the queue is.
  if (std::optional<HttpAnswer> full = QueueFull(queue_, maxPending_)) return std::move(*full);
  std::string error;
  const std::optional<long> id = commits_.Commit(std::move(request), error);
  claim.Release();
  if (!id)
    return ProblemAnswer(503, "The request could not be committed (" + error +
                                  "), so nothing was queued; send it again later.");
  // Read back as the store (or its spool file) has it now: committed.
  const std::optional<StoredRequest> stored = store_.FindRequest(*id);
  HttpAnswer answer;
  answer.status = 201;
  answer.headers.emplace_back("Location", "/api/v1/requests/" + std::to_string(*id));
  if (stored) {
    answer.body = RequestJson(*stored, queue_);
  } else {
    StoredRequest fallback;
    fallback.id = *id;
    answer.body = RequestJson(fallback, queue_);
  }
  return answer;
}

HttpAnswer RequestsApi::Get(const std::string& idText, const char* wait) {
  long id = 0;
  bool digits = !idText.empty() && idText.size() <= 18;
  for (char c : idText) digits = digits && c >= '0' && c <= '9';
  // Through long long: on a 32-bit build std::stol throws for an id a long
  // cannot hold, and nothing above the handler would catch it.
  const long long value = digits ? std::stoll(idText) : 0;
  digits = digits && value <= std::numeric_limits<long>::max();
  if (digits) id = static_cast<long>(value);
  const std::string notFound = "There is no request " + idText.substr(0, 20) + "; ids are those POST gave.";
  if (!digits || id == 0) return ProblemAnswer(404, notFound);

  int seconds = 0;
  HttpAnswer problem;
  if (!ParseWait(wait, seconds, problem)) return problem;
  std::string unread;
  std::optional<StoredRequest> stored = store_.FindRequest(id, &unread);
  if (!stored && !unread.empty()) return CannotRead(id, unread);
  if (!stored) return ProblemAnswer(404, notFound);
  if (seconds > 0 && !Finished(*stored)) {
    // Woken by the request's finish; the store then has its outcome, since
    // the session records the outcome before it tells the queue.
    if (queue_.WaitFinished(id, std::chrono::steady_clock::now() + std::chrono::seconds(seconds)))
      stored = store_.FindRequest(id, &unread);
    if (!stored && !unread.empty()) return CannotRead(id, unread);
  }
  HttpAnswer answer;
  answer.body = stored ? RequestJson(*stored, queue_) : std::string();
  if (!stored) return ProblemAnswer(404, notFound);
  return answer;
}

}  // namespace kelvaro::host
