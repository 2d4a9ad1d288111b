// The HTTP API of kelvaro-host on libmicrohttpd: a thread per connection
// (so that a client waiting for an outcome holds up no one else, least of
// all the driver's thread), a bounded number of connections, each closed
// when idle, every path under /api/ behind the bearer token, errors as
// problem details.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/NetAddress.h"
#include "http/RequestsApi.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace kelvaro::host {

class EventLogSink;

struct HttpSettings {
  NetAddress address;      // host "" is 127.0.0.1
  std::string tokenFile;
  std::string tlsCertFile; // both or neither
  std::string tlsKeyFile;
  bool insecure = false;   // beyond loopback without TLS, knowingly
};

class HttpServer {
 public:
  // Reads the token and, with TLS, the certificate and key, and checks
  // that an address beyond loopback has TLS or insecure.  Throws
  // std::runtime_error with one line saying what is wrong; nothing listens
  // until Start, so that the host can refuse to start before it has made
  // any file.
  HttpServer(const HttpSettings& settings, EventLogSink& log);
  ~HttpServer();  // Stop
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens, serving the requests of this queue and store; throws
  // std::runtime_error when it cannot.
  void Start(RequestQueue& queue, Store& store);
  // Ends the waits, then every connection; idempotent.
  void Stop();

  // The status line: the address, TLS or insecure, the requests served.
  std::string StatusText() const;

  // Most connections at once, and how long an idle one is kept.
  static constexpr unsigned kConnectionLimit = 64;
  static constexpr unsigned kIdleSeconds = 30;

 private:
  friend struct HttpServerCallbacks;  // the library's callbacks, in HttpServer.cpp
  HttpAnswer Route(MHD_Connection* connection, const std::string& url, const std::string& method,
                   const std::string& body);

  HttpSettings settings_;
  EventLogSink& log_;
  RequestQueue* queue_ = nullptr;
  std::unique_ptr<RequestsApi> requests_;
  std::string token_;
  std::string tlsCert_, tlsKey_;
  ResolvedAddress bind_;
  bool loopback_ = true;
  MHD_Daemon* daemon_ = nullptr;
  std::atomic<std::uint64_t> served_{0};
};

}  // namespace kelvaro::host
