// What the server hands a part of the API, and what that part answers.
// Each part (the requests, the charges, the rooms, ...) is a set of
// endpoints mounted on the server before it starts; the server asks each
// in turn and answers 404 when none takes the path.  A request here is the
// library's own, read through its accessors, so that the endpoints need
// not know libmicrohttpd and their unit tests can build one by hand.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvaro::host {

struct HttpAnswer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A body sent as it comes (an event stream) instead of body: called on
  // the connection's thread again and again, each call appends the next
  // bytes to out (it may block while there are none, within a deadline of
  // its own) and returns false once the body has ended.  Empty for a body
  // known whole.
  std::function<bool(std::string& out)> stream;
};

// The answer of a problem (application/problem+json).
HttpAnswer ProblemAnswer(int status, const std::string& detail);
// 405 with the Allow header.
HttpAnswer WrongMethod(const char* allow);

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // without the query
  std::string body;    // at most kMaxRequestBody bytes
  // A header's or a query parameter's value; nullptr when absent.
  std::function<const char*(const char*)> header = [](const char*) { return nullptr; };
  std::function<const char*(const char*)> query = [](const char*) { return nullptr; };
  std::string peer;  // the client's address, for the audit when it names itself not
};

// The longest ?wait= a client may ask for, in seconds.
constexpr int kMaxWaitSeconds = 60;

// A ?wait= value: nullptr is 0; false with the problem answer otherwise.
bool ParseWait(const char* text, int& seconds, HttpAnswer& problem);

// 415 unless the request's Content-Type, when given, is JSON.
std::optional<HttpAnswer> RequireJson(const HttpRequest& request);

class HttpEndpoints {
 public:
  virtual ~HttpEndpoints() = default;
  // The answer, or nullopt when the path is not one of these endpoints'.
  // Called on the connection's own thread; may block it for a wait.
  virtual std::optional<HttpAnswer> Serve(const HttpRequest& request) = 0;
  // The server is stopping: end every wait now.  Idempotent.
  virtual void StopWaiting() {}
  // For the 404 that lists what there is: "GET /api/v1/charges", ...
  virtual std::vector<std::string> Paths() const = 0;
};

}  // namespace kelvaro::host
