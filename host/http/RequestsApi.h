// The requests endpoints of the HTTP API, apart from the server that
// carries them: POST /api/v1/requests queues what the control socket
// would, committed before it answers, at most once per Idempotency-Key;
// GET /api/v1/requests/{id} tells how it stands, and with ?wait= holds
// the answer until its outcome is known.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "frontoffice/RequestQueue.h"
#include "store/Store.h"

namespace kelvaro::host {

struct HttpAnswer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The answer of a problem (application/problem+json).
HttpAnswer ProblemAnswer(int status, const std::string& detail);

// The longest ?wait= a client may ask for, in seconds.
constexpr int kMaxWaitSeconds = 60;

class RequestsApi {
 public:
  RequestsApi(RequestQueue& queue, Store& store) : queue_(queue), store_(store) {}

  // key: the Idempotency-Key header's value; nullptr when there is none.
  HttpAnswer Post(const std::string& body, const char* key);
  // idText: the id as the path has it; wait: the ?wait= value, nullptr
  // when none.  Blocks the calling (connection's) thread for the wait.
  HttpAnswer Get(const std::string& idText, const char* wait);

 private:
  std::string Json(const StoredRequest& request);
  RequestQueue& queue_;
  Store& store_;
  // A key is looked up and its request queued under this lock, so that two
  // clients sending one key at once queue one request.
  std::mutex keys_;
};

}  // namespace kelvaro::host
