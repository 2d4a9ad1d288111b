// The events stream and the status page over the real server and real
// sockets: the stream's bytes, Last-Event-ID, a reader that fell behind,
// the heartbeat, the end at stop, the bound on open streams; the page's
// policy naming exactly its own script and style; the server's cut of a
// connection whose request never comes in whole.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "http/EventsApi.h"
#include "http/HttpServer.h"
#include "http/StatusPage.h"
#include "log/EventFeed.h"
#include "log/EventLogSink.h"
#include "StoreFixtures.h"

namespace kelvaro::host {
namespace {

using fixtures::TempDir;
using Clock = std::chrono::steady_clock;

const char kToken[] = "events-test-token-0123456789";

// A port nobody listens on now (the kernel's pick, given back).
std::string FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return std::to_string(ntohs(address.sin_port));
}

// One client connection, HTTP/1.0 so that a streamed body comes unchunked
// and ends with the connection.
class Client {
 public:
  Client(const std::string& port, const std::string& headers, const char* path = "/api/v1/events") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = std::string("GET ") + path + " HTTP/1.0\r\nHost: test\r\n" + headers + "\r\n";
    EXPECT_EQ(send(fd_, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  }
  ~Client() { close(fd_); }

  // Reads until text holds needle, the connection ends or 5 s pass; true
  // when needle came.
  bool ReadUntil(const std::string& needle) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (text.find(needle) == std::string::npos) {
      if (!ReadSome(deadline)) return false;
    }
    return true;
  }
  // Reads until the server ends the connection; false when it has not
  // within 5 s.
  bool ReadToEnd() {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!ended_)
      if (!ReadSome(deadline) && !ended_) return false;
    return true;
  }

  std::string text;

 private:
  bool ReadSome(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ended_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    text.append(buffer, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool ended_ = false;
};

class EventsStreamTest : public ::testing::Test {
 protected:
  void Start(std::size_t keep = EventFeed::kDefaultKeep, std::chrono::milliseconds heartbeat = std::chrono::seconds(30),
             std::size_t readers = EventsApi::kMaxReaders) {
    feed = std::make_unique<EventFeed>(keep);
    api = std::make_unique<EventsApi>(*feed, heartbeat, readers);
    const std::string tokenPath = dir.File("token");
    std::ofstream(tokenPath) << kToken << "\n";
    chmod(tokenPath.c_str(), 0600);
    HttpSettings settings;
    port = FreePort();
    settings.address = NetAddress{"127.0.0.1", port};
    settings.tokenFile = tokenPath;
    settings.requestSeconds = requestSeconds;
    server = std::make_unique<HttpServer>(settings, log);
    server->Mount(*api);
    server->Mount(page);
    server->Start();
  }
  static std::string Auth() { return std::string("Authorization: Bearer ") + kToken + "\r\n"; }

  TempDir dir;
  EventLogSink log{dir.File("events.log")};
  std::unique_ptr<EventFeed> feed;
  std::unique_ptr<EventsApi> api;
  StatusPage page;
  std::unique_ptr<HttpServer> server;
  std::string port;
  unsigned requestSeconds = 30;
};

// A peer that sends its request a byte at a time, each within the idle
// timeout, is cut once the request's time is up (without the token: it
// could otherwise hold every connection the server has); a stream whose
// request came in whole goes on however long it lasts.
TEST_F(EventsStreamTest, AConnectionWhoseRequestNeverComesInWholeIsClosed) {
  requestSeconds = 1;
  Start();
  Client stream(port, Auth());
  ASSERT_TRUE(stream.ReadUntil("retry: 3000\n\n")) << stream.text;

  const int slow = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string line = "GET /livez HTTP/1.1\r\nX-Slow: ";
  ASSERT_EQ(send(slow, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  const auto started = Clock::now();
  bool closed = false;
  while (!closed && Clock::now() - started < std::chrono::seconds(10)) {
    pollfd p{slow, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buffer[512];
      closed = recv(slow, buffer, sizeof buffer, 0) <= 0;
    }
    if (!closed) closed = send(slow, "x", 1, MSG_NOSIGNAL) < 0;
  }
  close(slow);
  EXPECT_TRUE(closed) << "a request trickling in for 10 s was not cut";
  EXPECT_GE(Clock::now() - started, std::chrono::seconds(1));

  feed->Publish("link", R"({"state":"up"})");
  EXPECT_TRUE(stream.ReadUntil("event: link\n")) << stream.text;
}

TEST_F(EventsStreamTest, SendsEachEventAsItComesAndGoesOnAfterLastEventId) {
  Start();
  feed->Publish("link", R"({"state":"up"})");
  Client live(port, Auth());
  ASSERT_TRUE(live.ReadUntil("retry: 3000\n\n")) << live.text;
  EXPECT_NE(live.text.find("HTTP/1.1 200"), std::string::npos) << live.text;
  EXPECT_NE(live.text.find("Content-Type: text/event-stream"), std::string::npos) << live.text;
  // Without Last-Event-ID a reader gets what comes from now on.
  feed->Publish("call", R"({"id":17,"room":"101"})");
  ASSERT_TRUE(live.ReadUntil("id: 2\nevent: call\ndata: {\"id\":17,\"room\":\"101\"}\n\n")) << live.text;
  EXPECT_EQ(live.text.find("event: link"), std::string::npos) << "an event from before the reader came";

  feed->Publish("request", R"({"id":3})");
  feed->Publish("alarm", R"({"name":"link-down"})");
  Client again(port, Auth() + "Last-Event-ID: 1\r\n");
  ASSERT_TRUE(again.ReadUntil("id: 4\n")) << again.text;
  const std::size_t two = again.text.find("id: 2\nevent: call\n"), three = again.text.find("id: 3\nevent: request\n"),
                    four = again.text.find("id: 4\nevent: alarm\n");
  EXPECT_TRUE(two != std::string::npos && two < three && three < four) << again.text;
  EXPECT_EQ(again.text.find("id: 1\n"), std::string::npos) << again.text;
  EXPECT_EQ(again.text.find("event: missed"), std::string::npos) << again.text;
}

TEST_F(EventsStreamTest, TellsAReaderWhatItMissed) {
  Start(/*keep=*/3);
  for (int i = 0; i < 6; ++i) feed->Publish("call", "{\"n\":" + std::to_string(i) + "}");
  {
    // Behind the ring: told so, then the oldest kept.
    Client behind(port, Auth() + "Last-Event-ID: 1\r\n");
    ASSERT_TRUE(behind.ReadUntil("id: 6\n")) << behind.text;
    EXPECT_LT(behind.text.find("event: missed\n"), behind.text.find("id: 4\n")) << behind.text;
    EXPECT_EQ(behind.text.find("id: 3\n"), std::string::npos) << behind.text;
  }
  {
    // An id from before the host started again: everything kept is new.
    Client old(port, Auth() + "Last-Event-ID: 900\r\n");
    ASSERT_TRUE(old.ReadUntil("id: 6\n")) << old.text;
    EXPECT_LT(old.text.find("event: missed\n"), old.text.find("id: 4\n")) << old.text;
  }
}

TEST_F(EventsStreamTest, HeartbeatWhileIdle) {
  Start(EventFeed::kDefaultKeep, std::chrono::milliseconds(50));
  Client idle(port, Auth());
  ASSERT_TRUE(idle.ReadUntil(": still here\n\n")) << idle.text;
  feed->Publish("link", R"({"state":"down"})");
  EXPECT_TRUE(idle.ReadUntil("event: link\ndata: {\"state\":\"down\"}\n\n")) << idle.text;
}

TEST_F(EventsStreamTest, TheStopEndsAStreamWaitingForItsNextEvent) {
  // A heartbeat far off: the stop must not wait for it, nor for a reader.
  Start(EventFeed::kDefaultKeep, std::chrono::seconds(30));
  Client waiting(port, Auth());
  ASSERT_TRUE(waiting.ReadUntil("retry: 3000\n\n")) << waiting.text;
  const auto stopping = Clock::now();
  server->Stop();
  ASSERT_TRUE(waiting.ReadToEnd()) << waiting.text;
  EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(3));
  EXPECT_EQ(api->Readers(), 0u);
}

TEST_F(EventsStreamTest, RefusesWhatItCannotServe) {
  Start(EventFeed::kDefaultKeep, std::chrono::seconds(30), /*readers=*/2);
  struct Case {
    std::string headers;
    const char* status;
    const char* words;  // in the answer
  };
  const Case kCases[] = {
      {"", "401", "Authorization header is missing"},
      {Auth() + "Last-Event-ID: 12a\r\n", "400", "Last-Event-ID"},
      {Auth() + "Last-Event-ID: 99999999999999999999999\r\n", "400", "Last-Event-ID"},
  };
  for (const Case& c : kCases) {
    Client client(port, c.headers);
    ASSERT_TRUE(client.ReadToEnd()) << c.headers;
    EXPECT_NE(client.text.find(std::string("HTTP/1.1 ") + c.status), std::string::npos) << client.text;
    EXPECT_NE(client.text.find(c.words), std::string::npos) << client.text;
  }
  // Two streams open; a third is turned away, and let in once one closes.
  auto first = std::make_unique<Client>(port, Auth());
  Client second(port, Auth());
  ASSERT_TRUE(first->ReadUntil("retry:"));
  ASSERT_TRUE(second.ReadUntil("retry:"));
  {
    Client third(port, Auth());
    ASSERT_TRUE(third.ReadToEnd());
    EXPECT_NE(third.text.find("HTTP/1.1 503"), std::string::npos) << third.text;
    EXPECT_NE(third.text.find("Retry-After: 5"), std::string::npos) << third.text;
  }
  first.reset();
  // The server learns of the closed stream at its next write: an event.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (api->Readers() > 1 && Clock::now() < deadline) {
    feed->Publish("link", "{}");
    std::this_thread::yield();
    usleep(10000);
  }
  ASSERT_EQ(api->Readers(), 1u);
  Client fourth(port, Auth());
  EXPECT_TRUE(fourth.ReadUntil("retry:")) << fourth.text;
}

TEST_F(EventsStreamTest, ThePageNeedsNoTokenAndAllowsOnlyItsOwnScriptAndStyle) {
  Start();
  Client client(port, "", "/");
  ASSERT_TRUE(client.ReadToEnd());
  EXPECT_NE(client.text.find("HTTP/1.1 200"), std::string::npos) << client.text.substr(0, 400);
  EXPECT_NE(client.text.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(client.text.find("Content-Security-Policy: " + PageSecurityPolicy(client.text.substr(
                                 client.text.find("\r\n\r\n") + 4))),
            std::string::npos);
  EXPECT_NE(client.text.find("Današnji pozivi"), std::string::npos) << "the page's Croatian, in UTF-8";
}

TEST(PageSecurityPolicy, HashesExactlyTheInlineScriptAndStyle) {
  // The hashes a browser computes for these elements' texts.
  const std::string policy = PageSecurityPolicy("<style>b{}</style><p>x</p><script>alert(1)</script>");
  EXPECT_NE(policy.find("default-src 'self'"), std::string::npos) << policy;
  EXPECT_NE(policy.find("script-src 'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='"), std::string::npos)
      << policy;
  EXPECT_NE(policy.find("style-src 'sha256-"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  // A page without either allows none.
  EXPECT_NE(PageSecurityPolicy("<p>x</p>").find("script-src 'none'; style-src 'none'"), std::string::npos);
}

}  // namespace
}  // namespace kelvaro::host
