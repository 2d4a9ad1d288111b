// The HTTP API of kelvaro-host on libmicrohttpd: a thread per connection
// (so that a client waiting for an outcome holds up no one else, least of
// all the driver's thread), a bounded number of connections, each closed
// when idle, every path under /api/ behind the bearer token, errors as
// problem details.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/NetAddress.h"
#include "http/HttpEndpoints.h"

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
  // A request's headers and body must be in within this many seconds of
  // the connection's start or of the answer before it: the idle timeout
  // alone lets a peer that sends a byte now and then (no token needed)
  // keep a connection, and with the connection limit the whole API, for
  // ever.  Beyond the idle timeout, so that a connection merely idle is
  // closed by that first and only one that trickles is cut (and told).
  unsigned requestSeconds = 40;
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

  // Before Start: a part of the API, asked in the order mounted.  Kept by
  // reference: it must outlive the server's Stop.
  void Mount(HttpEndpoints& endpoints);
  // Listens; throws std::runtime_error when it cannot.
  void Start();
  // Ends the endpoints' waits, lets the requests under way send their
  // answers (for kStopGraceMs at most), then closes every connection;
  // idempotent.
  void Stop();

  // The status line: the address, TLS or insecure, the requests served.
  std::string StatusText() const;

  // Most connections at once, and how long an idle one is kept.
  static constexpr unsigned kConnectionLimit = 64;
  static constexpr unsigned kIdleSeconds = 30;
  // How long a stop waits for the answers of the requests under way.
  static constexpr unsigned kStopGraceMs = 2000;

 private:
  friend struct HttpServerCallbacks;  // the library's callbacks, in HttpServer.cpp
  HttpAnswer Route(const HttpRequest& request);

  HttpSettings settings_;
  EventLogSink& log_;
  std::vector<HttpEndpoints*> endpoints_;
  std::string token_;
  std::string tlsCert_, tlsKey_;
  ResolvedAddress bind_;
  bool loopback_ = true;
  MHD_Daemon* daemon_ = nullptr;
  std::atomic<std::uint64_t> served_{0};
  // The requests between their headers and their answer's end, for the
  // stop to let finish.
  std::mutex activeMutex_;
  std::condition_variable activeDone_;
  unsigned active_ = 0;
  // Each open connection, and since when its request has been coming in
  // (none while its request is served or when it has been cut): a thread
  // shuts those past settings_.requestSeconds down, and the library then
  // closes them.  An entry lives from the library's start notice to its
  // close notice, so the thread never touches a connection gone.
  struct Receiving {
    bool receiving = true;
    std::chrono::steady_clock::time_point since;
  };
  void CutSlowRequests();
  std::mutex connectionsMutex_;
  std::condition_variable cutterWake_;
  std::map<MHD_Connection*, Receiving> connections_;
  bool cutterStop_ = false;
  std::thread cutter_;
};

}  // namespace kelvaro::host
