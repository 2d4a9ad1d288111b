/*
 * Helpers that the endpoints share: they build the error answers and check input before an
 * endpoint acts on it. ParseWait reports through its result and problem, while RequireJson returns
 * the refusal itself, so nullopt there means go on.
 */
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
  // Two characters at the most keep std::stoi within range: "60" is taken, "61" fails the bound
  // below, and "060" is refused for its length. After a refusal seconds may still hold the value,
  // as with 61.
  bool ok = !w.empty() && w.size() <= 2;
  for (char c : w) ok = ok && c >= '0' && c <= '9';
  if (ok) seconds = std::stoi(std::string(w));
  if (ok && seconds <= kMaxWaitSeconds) return true;
  problem = ProblemAnswer(400, "The wait parameter must be a whole number of seconds from 0 to 60.");
  return false;
}

std::optional<HttpAnswer> RequireJson(const HttpRequest& request) {
  const char* type = request.header("Content-Type");
  if (type == nullptr) return std::nullopt;
  // The media type, without its parameters (charset=utf-8), case aside:
  // application/json and nothing longer.
  std::string_view media(type);
  // Without a semicolon find gives npos and the whole text stays. "Application/JSON ;
  // charset=utf-8" becomes "Application/JSON" once the trailing space is gone, and matches.
  media = media.substr(0, media.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  constexpr std::string_view kJson = "application/json";
  bool json = media.size() == kJson.size();
  for (std::size_t i = 0; json && i < kJson.size(); ++i)
    json = (media[i] >= 'A' && media[i] <= 'Z' ? media[i] - 'A' + 'a' : media[i]) == kJson[i];
  if (!json) return ProblemAnswer(415, "The body must be application/json.");
  return std::nullopt;
}

}  // namespace kelvaro::host
