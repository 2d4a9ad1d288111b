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
// Three waiters, one after the other in the same run: a thread in this
// process waiting in PostingQueue::Wait (the bell and the store's read
// alone), then the HTTP client on its own connection (the same, plus the
// server's thread, the JSON and the socket), each with the calls made
// here through PostCallRecord; then the HTTP client again, the calls sent
// by the exchange simulator (a process of its own, a call every 20 ms)
// through the driver (loaded and run here, on a link to the simulator),
// its PostCallRecord slot timed on the way back to the driver.  The
// difference of the first two is what the HTTP layer costs; the third
// shows the same with the driver at work beside it.
//
//     charge_wait_latency [--calls 1000] [--dir DIR] [--pause-ms 3] [--sim PATH] [--driver PATH]
//
// --sim and --driver default to exchange-sim and libKelvaroXml.so beside
// this program; without the simulator the third waiter is left out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frontoffice/RequestQueue.h"
#include "http/ChargesApi.h"
#include "http/HttpServer.h"
#include "link/LinkStatus.h"
#include "link/TcpClientLink.h"
#include "link/StreamLink.h"
#include "log/EventLogSink.h"
#include "posting/CallBell.h"
#include "posting/PostingQueue.h"
#include "session/DriverModule.h"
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
  std::string sim, driver;  // "" beside this program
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

// The session's own PostCallRecord, and when it returned to the driver,
// by called number.
struct TimedCalls {
  KelvaroPostCallRecordFn session = nullptr;
  std::mutex mutex;
  std::map<std::string, Clock::time_point> returned;
};
TimedCalls timed;

int KELVARO_CALL TimedPostCallRecord(void* handle, int code, const DateTime* start, const DateTime* start2,
                                     const DateTime* duration, const char* room, int impulses, double charge,
                                     const char* calledNumber) {
  const int result = timed.session(handle, code, start, start2, duration, room, impulses, charge, calledNumber);
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(timed.mutex);
  timed.returned[calledNumber] = now;
  return result;
}

// The exchange simulator, listening, with its scenario of calls.
struct Simulator {
  pid_t pid = -1;
  std::string address;
  Simulator(const std::string& program, const std::string& dir, int calls) {
    const std::string scenario = dir + "/calls.scenario", ready = dir + "/sim.ready";
    {
      std::ofstream out(scenario);
      for (int i = 0; i < calls; ++i)
        out << "at " << 1.0 + 0.02 * i << " send PostCharge Room=101 CalledNumber=0982" << 1000000 + i
            << " Duration=62 Charge=4.80 Impulses=3 StartDate=25.12.2026 StartTime=\"25.12.2026 09:05:07\"\n";
      out << "at " << 2.0 + 0.02 * calls << " end\n";
    }
    pid = fork();
    if (pid == 0) {
      freopen("/dev/null", "w", stdout);
      execl(program.c_str(), program.c_str(), "--listen", "127.0.0.1:0", "--ready-file", ready.c_str(), "--scenario",
            scenario.c_str(), "--quiet", "--run-for", "600", static_cast<char*>(nullptr));
      _exit(127);
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (address.empty() && Clock::now() < deadline) {
      std::ifstream(ready) >> address;
      if (address.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (address.empty()) throw std::runtime_error("the simulator " + program + " did not start");
  }
  ~Simulator() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

// The calls come from the simulator through the driver; the HTTP client
// holds its wait as before.
std::vector<double> ThroughDriver(Host& host, int port, const Bench& bench, const std::string& dir, long& after,
                                  int& unwaited) {
  Simulator sim(bench.sim, dir, bench.calls);
  const std::size_t colon = sim.address.rfind(':');
  TcpClientLink link(host.log, {NetAddress{sim.address.substr(0, colon), sim.address.substr(colon + 1)}});
  HostSession session(link, host.linkStatus, host.requests, host.log, &host.store, nullptr, Credentials{},
                      "charge-wait-bench", 1);
  HostContext context = *session.Context();
  timed.session = context.PostCallRecord;
  context.PostCallRecord = &TimedPostCallRecord;
  DriverModule driver(bench.driver);
  std::thread run([&] { driver.Run()(&context); });

  // Each call with the moment the request that brought it was sent and
  // the moment its answer was in.
  struct Seen {
    Clock::time_point asked, answered;
  };
  std::map<std::string, Seen> seen;
  HttpClient client(port);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60 + bench.calls / 10);
  while (static_cast<int>(seen.size()) < bench.calls && Clock::now() < deadline) {
    const Clock::time_point asked = Clock::now();
    client.Send("/api/v1/charges?state=waiting&after=" + std::to_string(after) + "&limit=100&wait=30");
    auto [status, body] = client.Receive();
    const Clock::time_point now = Clock::now();
    const nlohmann::json answer = nlohmann::json::parse(body);
    if (status != 200) throw std::runtime_error("the client was answered " + std::to_string(status) + ": " + body);
    for (const auto& charge : answer["charges"]) seen[charge["called_number"]] = Seen{asked, now};
    after = answer["next_after"];
  }
  session.RequestStop();
  run.join();
  // Only the calls that came while the client waited count: one that
  // returned before the client had asked again found no one waiting.
  std::vector<double> ms;
  unwaited = 0;
  std::lock_guard<std::mutex> lock(timed.mutex);
  for (const auto& [number, at] : seen) {
    const auto it = timed.returned.find(number);
    if (it == timed.returned.end()) throw std::runtime_error("the client saw call " + number + " before the driver");
    if (it->second < at.asked) ++unwaited;
    else ms.push_back(std::chrono::duration<double, std::milli>(at.answered - it->second).count());
  }
  if (static_cast<int>(seen.size()) != bench.calls)
    throw std::runtime_error(std::to_string(seen.size()) + " of " + std::to_string(bench.calls) + " calls seen");
  return ms;
}

// The folder of this program, for the simulator and the driver beside it.
std::string OwnFolder() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  const std::string self = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("./x");
  return self.substr(0, self.rfind('/'));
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
    else if (i + 1 < argc && arg == "--sim") bench.sim = argv[++i];
    else if (i + 1 < argc && arg == "--driver") bench.driver = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--calls N] [--dir DIR] [--pause-ms MS] [--sim PATH] [--driver PATH]\n",
                   argv[0]);
      return 2;
    }
  }
  if (bench.calls < 1) bench.calls = 1;
  if (bench.sim.empty()) bench.sim = OwnFolder() + "/exchange-sim";
  if (bench.driver.empty()) bench.driver = OwnFolder() + "/libKelvaroXml.so";
  const bool withSim = access(bench.sim.c_str(), X_OK) == 0;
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
    int unwaited = 0;
    const std::vector<double> driven =
        withSim ? ThroughDriver(host, port, bench, dir, after, unwaited) : std::vector<double>();
    server.Stop();
    host.store.Close();

    std::printf("from PostCallRecord's return to the waiting client's answer, one call at a time, the store in %s:\n",
                bench.dir.c_str());
    Report("in-process waiter (PostingQueue::Wait)", inProcess);
    Report("HTTP client (GET /api/v1/charges?wait=30)", http);
    if (withSim) Report("HTTP client, calls from the simulator", driven);
    if (withSim && unwaited != 0)
      std::printf("  (%d of the simulator's calls came while the client was between two waits: left out)\n",
                  unwaited);
    if (!withSim) std::printf("  (no %s: the calls from the simulator left out)\n", bench.sim.c_str());
    std::printf("  goal: under 50 ms at p99 over HTTP\n");
    std::printf("reproduce: %s --calls %d --dir %s --pause-ms %d --sim %s --driver %s\n", argv[0], bench.calls,
                bench.dir.c_str(), bench.pauseMs, bench.sim.c_str(), bench.driver.c_str());
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "charge_wait_latency: %s\n", failure.what());
    std::system(("rm -rf '" + dir + "'").c_str());
    return 1;
  }
  std::system(("rm -rf '" + dir + "'").c_str());
  // The driver's trace of the simulator's calls, beside this program.
  if (withSim) std::system(("rm -f '" + OwnFolder() + "'/*-charge-wait-bench-1.trace").c_str());
  return 0;
}
