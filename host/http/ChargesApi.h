// The charges endpoints: the posting queue for a billing client.  A client
// lists the waiting calls in id order (holding the request open with
// ?wait= until one arrives), posts each under its own reference, and says
// when billing refused one; the front desk retries or resolves them.  The
// client names itself in the Kelvaro-Client header for the audit.
#pragma once

#include "http/HttpEndpoints.h"
#include "log/EventFeed.h"
#include "posting/PostingQueue.h"

namespace kelvaro::host {

// A charge as the API gives it.
std::string ChargeJson(const Charge& charge);

class ChargesApi : public HttpEndpoints {
 public:
  // feed: where a change of a charge's state is told ("charge" events,
  // for the status page and scripts); none when nullptr.
  ChargesApi(PostingQueue& queue, CallBell& bell, EventFeed* feed = nullptr)
      : queue_(queue), bell_(bell), feed_(feed) {}

  std::optional<HttpAnswer> Serve(const HttpRequest& request) override;
  void StopWaiting() override { bell_.Silence(); }
  std::vector<std::string> Paths() const override;

 private:
  HttpAnswer List(const HttpRequest& request);
  HttpAnswer Change(const HttpRequest& request, long id, const std::string& action);

  PostingQueue& queue_;
  CallBell& bell_;
  EventFeed* feed_;
};

}  // namespace kelvaro::host
