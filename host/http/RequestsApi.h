// The requests endpoints of the HTTP API, apart from the server that
// carries them: POST /api/v1/requests queues what the control socket
// would, committed before it answers, at most once per Idempotency-Key;
// GET /api/v1/requests/{id} tells how it stands, and with ?wait= holds
// the answer until its outcome is known.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "frontoffice/RequestQueue.h"
#include "http/CommitGroup.h"
#include "http/HttpEndpoints.h"
#include "store/Store.h"

namespace kelvaro::host {

// A stored request as the API gives it (GET /api/v1/requests/{id}).
std::string RequestJson(const StoredRequest& request, RequestQueue& queue);

// 503 with Retry-After when maxPending requests or more are pending; else
// nothing.
std::optional<HttpAnswer> QueueFull(RequestQueue& queue, std::size_t maxPending);

class RequestsApi : public HttpEndpoints {
 public:
  // maxPending: the requests pending past which a new one is refused
  // (503, Retry-After), as the control socket stops taking them.
  RequestsApi(RequestQueue& queue, Store& store, std::size_t maxPending = kMaxPendingRequests)
      : queue_(queue),
        store_(store),
        maxPending_(maxPending),
        commits_([&queue](const std::vector<FrontOfficeRequest>& requests, std::string& error) {
          return queue.EnqueueAll(requests, error);
        }) {}

  std::optional<HttpAnswer> Serve(const HttpRequest& request) override;
  void StopWaiting() override { queue_.StopWaiting(); }
  std::vector<std::string> Paths() const override;

  // key: the Idempotency-Key header's value; nullptr when there is none.
  HttpAnswer Post(const std::string& body, const char* key);
  // idText: the id as the path has it; wait: the ?wait= value, nullptr
  // when none.  Blocks the calling (connection's) thread for the wait.
  HttpAnswer Get(const std::string& idText, const char* wait);

 private:
  RequestQueue& queue_;
  Store& store_;
  const std::size_t maxPending_;
  // A key is claimed before it is looked up and released once its request
  // is committed, so that two clients sending one key at once queue one
  // request; requests under different keys (or none) are committed
  // together meanwhile.
  class KeyClaim {
   public:
    KeyClaim(RequestsApi& api, const char* key);  // waits while another holds the key; nullptr claims nothing
    ~KeyClaim() { Release(); }
    KeyClaim(const KeyClaim&) = delete;
    KeyClaim& operator=(const KeyClaim&) = delete;
    void Release();

   private:
    RequestsApi& api_;
    const std::string* key_ = nullptr;  // in keysClaimed_ while held
  };
  std::mutex keys_;
  std::condition_variable keyReleased_;
  std::set<std::string> keysClaimed_;  // keys whose requests are being looked up or committed
  // Requests posted at the same moment are committed together.
  CommitGroup commits_;
};

}  // namespace kelvaro::host
