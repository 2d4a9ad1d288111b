/*
 * Answers GET on the status path with whatever text facts_ builds at that moment, caching nothing.
 */
#include "http/StatusApi.h"

namespace kelvaro::host {

std::optional<HttpAnswer> StatusApi::Serve(const HttpRequest& request) {
  if (request.path != "/api/v1/status") return std::nullopt;
  if (request.method != "GET") return WrongMethod("GET");
  HttpAnswer answer;
  answer.body = facts_();
  return answer;
}

}  // namespace kelvaro::host
