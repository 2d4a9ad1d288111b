// GET /api/v1/status: the host's state at a glance as one JSON object, for
// the status page (and any script): the same facts as the control
// socket's status.  What the facts are is the program's to say; this part
// only serves them.
#pragma once

#include <functional>
#include <string>

#include "http/HttpEndpoints.h"

namespace kelvaro::host {

class StatusApi : public HttpEndpoints {
 public:
  // facts: the JSON object, built afresh for each request on the
  // connection's thread; it must not wait for the driver's thread.
  explicit StatusApi(std::function<std::string()> facts) : facts_(std::move(facts)) {}

  std::optional<HttpAnswer> Serve(const HttpRequest& request) override;
  std::vector<std::string> Paths() const override { return {"GET /api/v1/status"}; }

 private:
  std::function<std::string()> facts_;
};

}  // namespace kelvaro::host
