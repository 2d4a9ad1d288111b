#include "http/HttpServer.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>

#include "http/HttpToken.h"
#include "http/RequestBody.h"
#include "log/EventLogSink.h"
#include "session/Credentials.h"

namespace kelvaro::host {
namespace {

// A TLS file, whole; the key must not be readable by others.
std::string ReadTlsFile(const std::string& path, bool secret) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open the TLS file " + path + ": " + strerror(errno));
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 1024 * 1024) {
    ::close(fd);
    throw std::runtime_error("the TLS file " + path + " is not a regular file of at most 1 MiB");
  }
  if (secret && (st.st_mode & S_IRWXO)) {
    ::close(fd);
    throw std::runtime_error("the TLS key file " + path + " is accessible by others; chmod 640 or 600 it");
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) throw std::runtime_error("cannot read the TLS file " + path);
  return text;
}

void LibraryLog(void* log, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  // A client that goes away in mid-answer is no fault of the host's: an
  // events stream ends so whenever its page is closed or opened again.
  const bool clientGone = line.find("socket is no longer available") != std::string::npos;
  static_cast<EventLogSink*>(log)->Host("http: " + line, clientGone ? LogLevel::Debug : LogLevel::Warning);
}

// The client's address without its port, for an audit row that names no
// client.
std::string PeerOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "";
  return IpOf(info->client_addr).Text();
}

}  // namespace

// One request's state across the library's calls: its body so far.
struct HttpExchange {
  std::string body;
  bool tooLarge = false;
};

// A streamed body between the library's calls for more: what the
// answer's stream gave and the library has not taken yet.
struct HttpStream {
  std::function<bool(std::string&)> next;
  std::string pending;
  std::size_t taken = 0;
  bool ended = false;
};

struct HttpServerCallbacks {
  // The library's notices of a connection's start and close: the span in
  // which the cutter may look at it.
  static void Connection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    HttpServer& self = *static_cast<HttpServer*>(cls);
    std::lock_guard<std::mutex> lock(self.connectionsMutex_);
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
      self.connections_[connection] = HttpServer::Receiving{true, std::chrono::steady_clock::now()};
    else
      self.connections_.erase(connection);
  }
  // The request is in (or answered before its body): its handling, a
  // wait, a stream, takes as long as it takes.
  static void Received(HttpServer& self, MHD_Connection* connection) {
    std::lock_guard<std::mutex> lock(self.connectionsMutex_);
    const auto it = self.connections_.find(connection);
    if (it != self.connections_.end()) it->second.receiving = false;
  }

  // The library asks for the next bytes on the connection's own thread,
  // which may wait here (a thread per connection): a call never returns
  // nothing, which the library would take for a busy loop.
  static ssize_t ReadStream(void* cls, uint64_t, char* buffer, size_t max) {
    auto& stream = *static_cast<HttpStream*>(cls);
    while (stream.taken == stream.pending.size()) {
      stream.pending.clear();
      stream.taken = 0;
      if (stream.ended || !stream.next(stream.pending)) stream.ended = true;
      if (stream.ended && stream.pending.empty()) return MHD_CONTENT_READER_END_OF_STREAM;
    }
    const std::size_t n = std::min(max, stream.pending.size() - stream.taken);
    std::memcpy(buffer, stream.pending.data() + stream.taken, n);
    stream.taken += n;
    return static_cast<ssize_t>(n);
  }
  static void FreeStream(void* cls) { delete static_cast<HttpStream*>(cls); }

  static MHD_Response* StreamResponse(const HttpAnswer& answer) {
    auto* stream = new HttpStream{answer.stream, {}, 0, false};
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &ReadStream, stream, &FreeStream);
    if (response == nullptr) delete stream;
    return response;
  }

  static MHD_Result Send(MHD_Connection* connection, const HttpAnswer& answer) {
    MHD_Response* response =
        answer.stream ? StreamResponse(answer)
                      : MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                                        MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.c_str());
    MHD_add_response_header(response, "Cache-Control", "no-store");
    for (const auto& [name, value] : answer.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
    MHD_destroy_response(response);
    return queued;
  }

  static MHD_Result Handle(void* cls, MHD_Connection* connection, const char* url, const char* method,
                           const char*, const char* upload, size_t* uploadSize, void** state) {
    HttpServer& self = *static_cast<HttpServer*>(cls);
    const std::string path = url;
    if (*state == nullptr) {
      // The headers are in: refuse what needs no body read first.
      auto* exchange = new HttpExchange;
      *state = exchange;
      {
        std::lock_guard<std::mutex> lock(self.activeMutex_);
        ++self.active_;
      }
      // /metrics too: a scraper carries the token as any client does
      // (the health checks do not: they tell nothing but well or not).
      if (path.rfind("/api/", 0) == 0 || path == "/metrics") {
        const char* auth = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
        if (auth == nullptr || !BearerMatches(auth, self.token_)) {
          HttpAnswer answer = ProblemAnswer(
              401, auth == nullptr ? "The Authorization header is missing; send Authorization: Bearer and the token."
                                   : "The bearer token is wrong; send the one in the host's token file.");
          answer.headers.emplace_back("WWW-Authenticate", "Bearer");
          Received(self, connection);
          return Finish(self, connection, answer);
        }
      }
      const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      if (length != nullptr && std::strtoull(length, nullptr, 10) > kMaxRequestBody) {
        Received(self, connection);
        return Finish(self, connection,
                      ProblemAnswer(413, std::string("The body is ") + length +
                                             " bytes; at most 65536 are allowed."));
      }
      return MHD_YES;
    }
    auto* exchange = static_cast<HttpExchange*>(*state);
    if (*uploadSize != 0) {
      // A body sent in chunks, with no length said ahead: kept up to the
      // bound, the rest read and dropped.
      if (exchange->body.size() + *uploadSize > kMaxRequestBody) exchange->tooLarge = true;
      else exchange->body.append(upload, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    Received(self, connection);
    if (exchange->tooLarge)
      return Finish(self, connection, ProblemAnswer(413, "The body is larger than 65536 bytes, the most allowed."));
    HttpRequest request;
    request.method = method;
    request.path = path;
    request.body = std::move(exchange->body);
    request.header = [connection](const char* name) {
      return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    };
    request.query = [connection](const char* name) {
      return MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
    };
    request.peer = PeerOf(connection);
    return Finish(self, connection, self.Route(request));
  }

  static MHD_Result Finish(HttpServer& self, MHD_Connection* connection, const HttpAnswer& answer) {
    self.served_.fetch_add(1, std::memory_order_relaxed);
    return Send(connection, answer);
  }

  // Called once for each request the handler saw, answered or not.
  static void Completed(void* cls, MHD_Connection* connection, void** state, MHD_RequestTerminationCode) {
    HttpServer& self = *static_cast<HttpServer*>(cls);
    {
      // The next request on this connection has its own time to come in.
      std::lock_guard<std::mutex> lock(self.connectionsMutex_);
      const auto it = self.connections_.find(connection);
      if (it != self.connections_.end()) it->second = HttpServer::Receiving{true, std::chrono::steady_clock::now()};
    }
    if (*state == nullptr) return;
    delete static_cast<HttpExchange*>(*state);
    *state = nullptr;
    std::lock_guard<std::mutex> lock(self.activeMutex_);
    if (--self.active_ == 0) self.activeDone_.notify_all();
  }
};

HttpServer::HttpServer(const HttpSettings& settings, EventLogSink& log) : settings_(settings), log_(log) {
  NetAddress address = settings_.address;
  if (address.host.empty()) address.host = "127.0.0.1";
  std::string error;
  std::vector<ResolvedAddress> resolved = Resolve(address, true, error);
  if (resolved.empty()) throw std::runtime_error("--http " + address.Text() + ": " + error);
  bind_ = resolved.front();
  loopback_ = IsLoopback(IpOf(reinterpret_cast<const sockaddr*>(&bind_.address)));
  const bool tls = !settings_.tlsCertFile.empty();
  if (!loopback_ && !tls && !settings_.insecure)
    throw std::runtime_error("--http " + address.Text() +
                             " is reachable beyond this machine: give --http-tls-cert and --http-tls-key, or "
                             "--http-insecure to send the token in the clear knowingly");
  if (!ReadTokenFile(settings_.tokenFile, token_, error)) throw std::runtime_error(error);
  if (tls) {
    tlsCert_ = ReadTlsFile(settings_.tlsCertFile, false);
    tlsKey_ = ReadTlsFile(settings_.tlsKeyFile, true);
  }
}

HttpServer::~HttpServer() {
  Stop();
  Wipe(token_);
  Wipe(tlsKey_);
}

void HttpServer::Mount(HttpEndpoints& endpoints) { endpoints_.push_back(&endpoints); }

void HttpServer::Start() {
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_ERROR_LOG;
  if (bind_.family == AF_INET6) flags |= MHD_USE_IPv6;
  const bool tls = !tlsCert_.empty();
  if (tls) flags |= MHD_USE_TLS;
  std::vector<MHD_OptionItem> options = {
      // First, so that the library's own messages at start go there too.
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&LibraryLog), &log_},
      {MHD_OPTION_SOCK_ADDR, 0, &bind_.address},
      {MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, nullptr},
      // Headers and the library's own buffers; bodies are kept by Handle.
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, 32 * 1024, nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&HttpServerCallbacks::Completed), this},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&HttpServerCallbacks::Connection), this},
  };
  if (tls) {
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tlsCert_.c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tlsKey_.c_str())});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &HttpServerCallbacks::Handle, this, MHD_OPTION_ARRAY,
                             options.data(), MHD_OPTION_END);
  NetAddress shown = settings_.address;
  if (shown.host.empty()) shown.host = "127.0.0.1";
  if (daemon_ == nullptr)
    throw std::runtime_error("--http " + shown.Text() + ": cannot listen there (in use, or not this machine's)");
  cutterStop_ = false;
  cutter_ = std::thread([this] { CutSlowRequests(); });
  log_.Host("http: listening on " + shown.Text() + (tls ? " with TLS" : loopback_ ? "" : ", INSECURE: no TLS"),
            !tls && !loopback_ ? LogLevel::Warning : LogLevel::Info);
}

void HttpServer::Stop() {
  if (daemon_ == nullptr) return;
  for (HttpEndpoints* endpoints : endpoints_) endpoints->StopWaiting();
  // The waits just ended are answering now (and any request that comes
  // meanwhile finds its wait ended too): the library's stop would close
  // their connections before those answers are out, and a client would
  // read a reset where the host meant to tell it something.
  {
    std::unique_lock<std::mutex> lock(activeMutex_);
    activeDone_.wait_for(lock, std::chrono::milliseconds(kStopGraceMs), [this] { return active_ == 0; });
  }
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    cutterStop_ = true;
  }
  cutterWake_.notify_all();
  cutter_.join();
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

void HttpServer::CutSlowRequests() {
  const auto limit = std::chrono::seconds(settings_.requestSeconds);
  // Looked at a few times within the limit: a connection is cut at most
  // a quarter of it late.
  const auto every = std::max<std::chrono::steady_clock::duration>(limit / 4, std::chrono::milliseconds(100));
  std::unique_lock<std::mutex> lock(connectionsMutex_);
  while (!cutterStop_) {
    cutterWake_.wait_for(lock, every, [this] { return cutterStop_; });
    const auto now = std::chrono::steady_clock::now();
    unsigned cut = 0;
    for (auto& [connection, state] : connections_) {
      if (!state.receiving || now - state.since < limit) continue;
      // The connection is open while it is listed (its close notice takes
      // this lock): the library sees the end on its own thread and closes it.
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info != nullptr) ::shutdown(info->connect_fd, SHUT_RDWR);
      state.receiving = false;
      ++cut;
    }
    if (cut == 0) continue;
    lock.unlock();
    log_.Host("http: " + std::to_string(cut) + (cut == 1 ? " connection" : " connections") +
                  " closed: no whole request within " + std::to_string(settings_.requestSeconds) + " s",
              LogLevel::Info);
    lock.lock();
  }
}

std::string HttpServer::StatusText() const {
  NetAddress shown = settings_.address;
  if (shown.host.empty()) shown.host = "127.0.0.1";
  const char* how = !tlsCert_.empty() ? "TLS" : loopback_ ? "loopback only" : "INSECURE (--http-insecure, no TLS)";
  return shown.Text() + ", " + how + ", " + std::to_string(served_.load(std::memory_order_relaxed)) +
         " requests served";
}

HttpAnswer HttpServer::Route(const HttpRequest& request) {
  for (HttpEndpoints* endpoints : endpoints_)
    if (std::optional<HttpAnswer> answer = endpoints->Serve(request)) return std::move(*answer);
  std::string paths;
  for (const HttpEndpoints* endpoints : endpoints_)
    for (const std::string& path : endpoints->Paths()) paths += (paths.empty() ? "" : ", ") + path;
  return ProblemAnswer(404, "There is nothing at " + request.path.substr(0, 80) + "; the API has " + paths + ".");
}

}  // namespace kelvaro::host
