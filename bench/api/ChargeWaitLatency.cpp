// How soon a billing client that holds GET /api/v1/charges?wait= open
// sees a call, counted from the moment the driver's PostCallRecord callback
// returns to the driver (the call is then committed: the driver
// acknowledges it to the exchange at that moment).
//
// The host's own parts are linked in and wired as kelvaro-host wires them:
// the store on the disk of --dir (synchronous=FULL), the call bell rung by
// its commit, the posting queue, the charges endpoints on the HTTP server
// (a real socket on loopback, the bearer token), and the session whose
// PostCallRecord the driver calls.  The calls come one at a time, each
// once the client's request has had time to start its wait, so both clocks
// are this process's steady clock and nothing is taken from the store's
// seconds-only received_at.
//
// Two waiters, one after the other in the same run: a thread in this
// process waiting in PostingQueue::Wait (the bell and the store's read
// alone), then the HTTP client on its own connection (the same, plus the
// server's thread, the JSON and the socket).  The difference is what the
// HTTP layer costs.
//
//     charge_wait_latency [--calls 1000] [--dir DIR] [--pause-ms 3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frontoffice/RequestQueue.h"
#include "http/ChargesApi.h"
#include "http/HttpServer.h"
#include "link/LinkStatus.h"
#include "link/StreamLink.h"
#include "log/EventLogSink.h"
#include "posting/CallBell.h"
#include "posting/PostingQueue.h"
#include "session/HostSession.h"
#include "store/Store.h"

namespace {

using namespace kelvaro::host;
using Clock = std::chrono::steady_clock;

const char kToken[] = "latency-bench-token-0123456789";

// The session needs a link; the calls here come from the benchmark, not
// from an exchange.
class NoLink : public StreamLink {
 public:
  using StreamLink::StreamLink;
  bool Establish(int) override { return false; }
};

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("no free port");
  close(fd);
  return ntohs(address.sin_port);
}

// A plain HTTP/1.1 client on one kept-alive connection: what a billing
// client's library does, without its own costs.
class HttpClient {
 public:
  explicit HttpClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect to the HTTP API");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval limit{90, 0};  // longer than any wait asked for
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~HttpClient() { close(fd_); }

  void Send(const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                kToken + "\r\n\r\n";
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      throw std::runtime_error("cannot send the request");
  }

  // The status and the body of the answer, once all of it is in.
  std::pair<int, std::string> Receive() {
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) More();
    const std::string head = in_.substr(0, end);
    const std::size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) throw std::runtime_error("an answer without Content-Length: " + head);
    const std::size_t length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
    while (in_.size() < end + 4 + length) More();
    const int status = std::atoi(head.c_str() + 9);
    std::string body = in_.substr(end + 4, length);
    in_.erase(0, end + 4 + length);
    return {status, body};
  }

 private:
  void More() {
    char buffer[16384];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) throw std::runtime_error("the HTTP API closed the connection or did not answer");
    in_.append(buffer, static_cast<std::size_t>(n));
  }
  int fd_ = -1;
  std::string in_;
};

// Median, 99th percentile and largest of the latencies, in milliseconds.
void Report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  std::printf("  %-44s median %6.2f ms   p99 %6.2f ms   max %6.2f ms   (%zu calls)\n", what, at(0.5), at(0.99),
              ms.back(), ms.size());
}

struct Bench {
  std::string dir;
  int calls = 1000;
  int pauseMs = 3;
};

// The host's parts, wired as kelvaro-host wires them.
struct Host {
  explicit Host(const std::string& dir)
      : log(dir + "/host.log"),
        store([&] {
          StoreOptions options;
          options.path = dir + "/store.db";
          options.callsCommitted = [this] { bell.Ring(); };
          return options;
        }()),
        requests(&store),
        link(log),
        session(link, linkStatus, requests, log, &store, nullptr, Credentials{}, "latency", 1),
        postings(dir + "/store.db", &bell),
        charges(postings, bell) {}

  // The driver's callback for one call; returns when it returns.
  Clock::time_point PostCall(int n) {
    HostContext* context = session.Context();
    const DateTime start{46381.4 + n / 86400.0, DateTimeValid};
    const DateTime duration{62 / 86400.0, DateTimeValid};
    const std::string number = "0981" + std::to_string(1000000 + n);
    context->PostCallRecord(context->hostHandle, 105, &start, &start, &duration, "101", 3, 4.8, number.c_str());
    return Clock::now();
  }

  CallBell bell;
  EventLogSink log;
  Store store;
  RequestQueue requests;
  LinkStatus linkStatus;
  NoLink link;
  HostSession session;
  PostingQueue postings;
  ChargesApi charges;
};

// A thread in this process waits in the posting queue itself.
std::vector<double> InProcess(Host& host, const Bench& bench, long& after) {
  std::vector<double> ms;
  std::mutex mutex;
  std::condition_variable changed;
  int armed = 0;     // waits begun
  int answered = 0;  // waits ended
  Clock::time_point seen;
  long seenId = 0;
  std::thread waiter([&] {
    long from = after;
    for (int i = 0; i < bench.calls; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++armed;
      }
      changed.notify_all();
      ChargeList list = host.postings.Wait(PostingState::Waiting, from, 100, Clock::now() + std::chrono::seconds(30));
      const Clock::time_point now = Clock::now();
      if (!list.charges.empty()) from = list.charges.back().id;
      std::lock_guard<std::mutex> lock(mutex);
      seen = now;
      seenId = list.charges.size() == 1 ? list.charges.back().id : 0;
      ++answered;
      changed.notify_all();
    }
  });
  for (int i = 0; i < bench.calls; ++i) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return armed == i + 1; });
    }
    // Time for the waiter to go from its look at the store to its sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(bench.pauseMs));
    const Clock::time_point posted = host.PostCall(i);
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return answered == i + 1; });
    if (seenId != after + 1) {
      // The waiter would go on waiting for calls that do not come.
      std::fprintf(stderr, "charge_wait_latency: the waiter saw call %ld, not %ld\n", seenId, after + 1);
      std::exit(1);
    }
    after = seenId;
    ms.push_back(std::chrono::duration<double, std::milli>(seen - posted).count());
  }
  waiter.join();
  return ms;
}

// The HTTP client holds GET /api/v1/charges?wait= on its connection.
std::vector<double> OverHttp(Host& host, int port, const Bench& bench, long& after) {
  std::vector<double> ms;
  HttpClient client(port);
  for (int i = 0; i < bench.calls; ++i) {
    client.Send("/api/v1/charges?state=waiting&after=" + std::to_string(after) + "&limit=100&wait=30");
    // Time for the server's thread to read the request and start waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(bench.pauseMs));
    const Clock::time_point posted = host.PostCall(bench.calls + i);
    auto [status, body] = client.Receive();
    const Clock::time_point seen = Clock::now();
    const nlohmann::json answer = nlohmann::json::parse(body);
    if (status != 200 || answer["charges"].size() != 1 || answer["charges"][0]["id"] != after + 1)
      throw std::runtime_error("the client was answered " + std::to_string(status) + ": " + body);
    after = answer["next_after"];
    ms.push_back(std::chrono::duration<double, std::milli>(seen - posted).count());
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  Bench bench;
  bench.dir = ".";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 < argc && arg == "--calls") bench.calls = std::atoi(argv[++i]);
    else if (i + 1 < argc && arg == "--dir") bench.dir = argv[++i];
    else if (i + 1 < argc && arg == "--pause-ms") bench.pauseMs = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--calls N] [--dir DIR] [--pause-ms MS]\n", argv[0]);
      return 2;
    }
  }
  if (bench.calls < 1) bench.calls = 1;
  std::string dir = bench.dir + "/kelvaro-charge-wait-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror(dir.c_str());
    return 1;
  }
  try {
    const std::string token = dir + "/token";
    std::ofstream(token) << kToken << "\n";
    chmod(token.c_str(), 0600);
    Host host(dir);
    const int port = FreePort();
    HttpSettings settings;
    settings.address.host = "127.0.0.1";
    settings.address.port = std::to_string(port);
    settings.tokenFile = token;
    HttpServer server(settings, host.log);
    server.Mount(host.charges);
    server.Start();

    long after = 0;
    const std::vector<double> inProcess = InProcess(host, bench, after);
    const std::vector<double> http = OverHttp(host, port, bench, after);
    server.Stop();
    host.store.Close();

    std::printf("from PostCallRecord's return to the waiting client's answer, one call at a time, the store in %s:\n",
                bench.dir.c_str());
    Report("in-process waiter (PostingQueue::Wait)", inProcess);
    Report("HTTP client (GET /api/v1/charges?wait=30)", http);
    std::printf("  goal: under 50 ms at p99 over HTTP\n");
    std::printf("reproduce: %s --calls %d --dir %s --pause-ms %d\n", argv[0], bench.calls, bench.dir.c_str(),
                bench.pauseMs);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "charge_wait_latency: %s\n", failure.what());
    std::system(("rm -rf '" + dir + "'").c_str());
    return 1;
  }
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
