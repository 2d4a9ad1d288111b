// The health checks for service managers and load balancers, without the
// token (they say nothing a client could misuse):
//   GET /livez   200 while the process answers and the driver's thread has
//                made a callback within the stall interval; 503 otherwise
//   GET /readyz  200 while the link is up and the store writes; 503 with
//                the reasons otherwise
// Both answer JSON: {"status": ..., "reasons": [...]}.  HEAD is taken too.
#pragma once

#include "alarms/HostWatch.h"
#include "http/HttpEndpoints.h"

namespace kelvaro::host {

class HealthApi : public HttpEndpoints {
 public:
  explicit HealthApi(HostWatch& watch) : watch_(watch) {}
  std::optional<HttpAnswer> Serve(const HttpRequest& request) override;
  std::vector<std::string> Paths() const override;

  // The reasons the host is not ready; empty when it is.
  static std::vector<std::string> NotReady(const HostFacts& facts);

 private:
  HostWatch& watch_;
};

}  // namespace kelvaro::host
