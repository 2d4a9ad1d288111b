/*
 * Turns a status and a reason into the body of an error answer. AsSentence shapes the host's own
 * reasons for the detail, and ProblemJson joins that detail with the title StatusTitle gives.
 */
#include "http/Problem.h"

#include <nlohmann/json.hpp>

#include "http/JsonOut.h"

namespace kelvaro::host {

const char* StatusTitle(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 503: return "Service Unavailable";
    // A status not listed still gets a title by its range: 502 gives "Server Error", 418 "Client
    // Error".
    default: return status >= 500 ? "Server Error" : "Client Error";
  }
}

// Only ASCII a to z is raised, so a first byte of a UTF-8 character is left whole. An empty text
// stays empty rather than becoming a lone full stop.
std::string AsSentence(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

std::string ProblemJson(const Problem& problem) {
  // "about:blank": the status alone says what kind of problem it is; the
  // detail says what this one is.
  nlohmann::json body = {{"type", "about:blank"},
                         {"title", StatusTitle(problem.status)},
                         {"status", problem.status},
                         {"detail", problem.detail}};
  // The library escapes quotes and line breaks in the detail, so it may quote what a client sent.
  return DumpJson(body);
}

}  // namespace kelvaro::host
