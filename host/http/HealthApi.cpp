/*
 * Answers the two health paths from what HostWatch knows. The liveness path asks about the
 * driver's thread alone, so a lost link or a failing store does not make it fail. The readiness
 * path takes the whole set of facts and is good exactly when NotReady finds no reason. Both
 * answers are built by Health, as 200 or 503.
 */
#include "http/HealthApi.h"

#include <nlohmann/json.hpp>

#include <ctime>

#include "http/JsonOut.h"

namespace kelvaro::host {
namespace {

using nlohmann::json;

HttpAnswer Health(bool good, const char* goodText, const char* badText, const std::vector<std::string>& reasons,
                  json extra) {
  json body = std::move(extra);
  // Set after extra is moved in, so status and reasons win over equal keys there.
  body["status"] = good ? goodText : badText;
  body["reasons"] = reasons;
  HttpAnswer answer;
  answer.status = good ? 200 : 503;
  answer.body = DumpJson(body);
  return answer;
}

}  // namespace

std::vector<std::string> HealthApi::Paths() const { return {"GET /livez", "GET /readyz"}; }

// Reasons add up, one for each condition that fails, with ages in seconds: nowUnix 1000 and
// sinceUnix 940 read as "for 60 s".
std::vector<std::string> HealthApi::NotReady(const HostFacts& f) {
  std::vector<std::string> reasons;
  if (!f.link.up)
    reasons.push_back("the link to the exchange is down (for " + std::to_string(f.nowUnix - f.link.sinceUnix) +
                      " s)");
  // Damage goes before a failed write, so the store gives one reason at the most; without a store
  // its fields are not looked at.
  if (f.haveStore && f.store.damaged) reasons.push_back("the store is damaged: " + f.store.damage);
  else if (f.haveStore && !f.store.healthy)
    reasons.push_back("the store cannot write (for " + std::to_string(f.nowUnix - f.store.failingSinceUnix) +
                      " s): " + f.store.lastError);
  if (!f.driverAlive)
    reasons.push_back("the driver's thread has made no callback for " + std::to_string(f.driverSilentMs) + " ms");
  return reasons;
}

std::optional<HttpAnswer> HealthApi::Serve(const HttpRequest& request) {
  const bool live = request.path == "/livez";
  if (!live && request.path != "/readyz") return std::nullopt;
  if (request.method != "GET" && request.method != "HEAD") return WrongMethod("GET, HEAD");
  if (live) {
    std::int64_t silentMs = 0;
    const bool alive = watch_.DriverAlive(silentMs);
    std::vector<std::string> reasons;
    if (!alive) reasons.push_back("the driver's thread has made no callback for " + std::to_string(silentMs) + " ms");
    return Health(alive, "alive", "stuck", reasons, json{{"driver_silent_ms", silentMs}});
  }
  const HostFacts facts = watch_.Take(static_cast<std::int64_t>(time(nullptr)));
  const std::vector<std::string> reasons = NotReady(facts);
  return Health(reasons.empty(), "ready", "not ready", reasons, json::object());
}

}  // namespace kelvaro::host
