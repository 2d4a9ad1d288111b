#include "http/HttpEndpoints.h"

#include <string_view>

#include "http/Problem.h"

namespace kelvaro::host {

HttpAnswer ProblemAnswer(int status, const std::string& detail) {
  HttpAnswer answer;
  answer.status = status;
  answer.contentType = "application/problem+json";
  answer.body = ProblemJson(Problem{status, detail});
  return answer;
}

HttpAnswer WrongMethod(const char* allow) {
  HttpAnswer answer = ProblemAnswer(405, std::string("This path takes only ") + allow + ".");
  answer.headers.emplace_back("Allow", allow);
  return answer;
}

bool ParseWait(const char* text, int& seconds, HttpAnswer& problem) {
  seconds = 0;
  if (text == nullptr) return true;
  const std::string_view w = text;
  bool ok = !w.empty() && w.size() <= 2;
  for (char c : w) ok = ok && c >= '0' && c <= '9';
  if (ok) seconds = std::stoi(std::string(w));
  if (ok && seconds <= kMaxWaitSeconds) return true;
  problem = ProblemAnswer(400, "The wait parameter must be a whole number of seconds from 0 to 60.");
  return false;
}

std::optional<HttpAnswer> RequireJson(const HttpRequest& request) {
  const char* type = request.header("Content-Type");
  if (type != nullptr && std::string_view(type).substr(0, 16) != "application/json")
    return ProblemAnswer(415, "The body must be application/json.");
  return std::nullopt;
}

}  // namespace kelvaro::host
