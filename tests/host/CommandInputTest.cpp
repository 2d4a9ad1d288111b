// The control socket under load: requests past the queue's bound wait for
// room instead of being dropped or piling up, their answers come in order,
// and the operator's status is answered meanwhile; clients that make no
// progress are closed, a crowd of them leaves room for the operator, and
// a last line without its line feed is answered.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frontoffice/CommandInput.h"

namespace kelvaro::host {
namespace {

class ControlSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    BlockControlSignals();
    char pattern[] = "/tmp/kelvaro-control-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    unlink((dir_ + "/log").c_str());
    rmdir(dir_.c_str());
  }

  int Connect() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = dir_ + "/control";
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  // Reads until text holds `lines` line feeds or waitMs passes without a byte.
  static std::string ReadLines(int fd, std::string& text, int lines, int waitMs) {
    auto count = [&] { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); };
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    while (count() < lines && poll(&p, 1, waitMs) == 1) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

  // Everything the host sends until it closes the connection; "" and a
  // failure when it is still open after waitMs.
  static std::string ReadToEnd(int fd, int waitMs) {
    std::string text;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      using std::chrono::milliseconds;
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
        ADD_FAILURE() << "the connection was not closed within " << waitMs << " ms; read: " << text;
        return text;
      }
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) return text;
      text.append(buffer, static_cast<size_t>(n));
    }
  }

  // Open, with nothing to read: the host has neither answered nor closed.
  static bool StillOpen(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }

  std::string LogText() {
    std::string text;
    FILE* f = fopen((dir_ + "/log").c_str(), "r");
    if (f == nullptr) return text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    fclose(f);
    return text;
  }

  // Waits (up to 5 s) until the event log holds text.
  bool LogShows(const std::string& text) {
    for (int tries = 0; tries < 500; ++tries) {
      if (LogText().find(text) != std::string::npos) return true;
      poll(nullptr, 0, 10);
    }
    return false;
  }

  std::string dir_;
};

// A host's control socket served on a thread of its own for one test.
class Serving {
 public:
  Serving(const std::string& dir, ControlHooks hooks)
      : log_(dir + "/log"), input_(requests_, log_, false, dir + "/control", std::move(hooks)),
        thread_([this] { input_.Serve([] {}); }) {}
  ~Serving() {
    uint64_t one = 1;
    EXPECT_EQ(write(input_.DoneNotifier(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    thread_.join();
  }
  RequestQueue& Requests() { return requests_; }

 private:
  RequestQueue requests_;
  EventLogSink log_;
  CommandInput input_;
  std::thread thread_;
};

TEST_F(ControlSocket, RequestsPastTheBoundWaitForRoomAndAreAnsweredInOrder) {
  RequestQueue requests;
  EventLogSink log(dir_ + "/log");
  ControlHooks hooks;
  hooks.maxPending = 3;
  hooks.linkUp = [] { return true; };
  hooks.status = [&] { return "requests pending: " + std::to_string(requests.Pending()) + "\n"; };
  CommandInput input(requests, log, false, dir_ + "/control", hooks);
  std::thread serving([&] { input.Serve([] {}); });

  int client = Connect();
  std::string commands;
  for (int i = 0; i < 7; ++i) commands += "enable " + std::to_string(100 + i) + "\n";
  ASSERT_EQ(write(client, commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));

  std::string answers;
  ReadLines(client, answers, 3, 5000);
  EXPECT_EQ(answers, "ok 1\nok 2\nok 3\n");
  // The fourth waits for the driver to take one: no answer, and no error.
  ReadLines(client, answers, 4, 300);
  EXPECT_EQ(answers, "ok 1\nok 2\nok 3\n");
  EXPECT_EQ(requests.Pending(), 3u);

  // The operator still gets an answer on a connection of their own.
  int operatorFd = Connect();
  ASSERT_EQ(write(operatorFd, "status\n", 7), 7);
  std::string status;
  ReadLines(operatorFd, status, 2, 5000);
  EXPECT_EQ(status, "requests pending: 3\ncontrol connections: 2 of 16, idle ones closed after 30 s\nok\n");

  // The driver takes requests: those that waited are queued, in order.
  for (int taken = 0; taken < 7; ++taken) {
    std::optional<FrontOfficeRequest> next;
    for (int tries = 0; tries < 500 && !next; ++tries) {
      next = requests.Fetch();
      if (!next) poll(nullptr, 0, 10);
    }
    ASSERT_TRUE(next) << "request " << taken + 1 << " never reached the queue";
    EXPECT_EQ(next->room, std::to_string(100 + taken));
    requests.Finish(next->id, true);
  }
  ReadLines(client, answers, 7, 5000);
  EXPECT_EQ(answers, "ok 1\nok 2\nok 3\nok 4\nok 5\nok 6\nok 7\n");

  uint64_t one = 1;
  ASSERT_EQ(write(input.DoneNotifier(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  serving.join();
  close(client);
  close(operatorFd);
}

TEST_F(ControlSocket, ACrowdOfSilentClientsLeavesRoomForTheOperator) {
  ControlHooks hooks;
  hooks.idleMs = 600000;  // far away: only the place kept free lets the operator in
  Serving serving(dir_, hooks);
  std::vector<int> silent;
  for (size_t i = 0; i < kMaxControlClients; ++i) silent.push_back(Connect());

  const auto asked = std::chrono::steady_clock::now();
  int operatorFd = Connect();
  ASSERT_EQ(write(operatorFd, "status\n", 7), 7);
  std::string status;
  ReadLines(operatorFd, status, 2, 5000);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  EXPECT_NE(status.find("control connections: 16 of 16, idle ones closed after 600 s\nok\n"), std::string::npos)
      << status;

  // The first one came first and said nothing since: it made the room, and
  // was told why.
  std::string farewell = ReadToEnd(silent[0], 5000);
  EXPECT_EQ(farewell.rfind("error: closed: idle for ", 0), 0u) << farewell;
  EXPECT_NE(farewell.find("the longest of the 16 control connections served at once"), std::string::npos) << farewell;
  for (size_t i = 1; i < silent.size(); ++i) EXPECT_TRUE(StillOpen(silent[i])) << "client " << i;
  for (int fd : silent) close(fd);
  close(operatorFd);
}

TEST_F(ControlSocket, AClientAtWorkIsNeverClosedToMakeRoom) {
  ControlHooks hooks;
  hooks.maxPending = 0;  // every request waits for room in the queue
  Serving serving(dir_, hooks);
  std::vector<int> waiting;
  for (size_t i = 0; i < kMaxControlClients; ++i) {
    waiting.push_back(Connect());
    ASSERT_EQ(write(waiting.back(), "enable 101\n", 11), 11);
  }
  // The place kept free is the operator's, though no one could be closed.
  // The request lines are given time to be read first: a line still in the
  // kernel's buffer counts as at work too, so either way none is closed.
  int operatorFd = Connect();
  const std::string asks = "status\nenable 102\n";
  ASSERT_EQ(write(operatorFd, asks.data(), asks.size()), static_cast<ssize_t>(asks.size()));
  std::string status;
  ReadLines(operatorFd, status, 2, 5000);
  EXPECT_NE(status.find("\nok\n"), std::string::npos) << status;
  // Past that place, with the operator at work too, a newcomer is refused
  // with a reason.
  int extra = Connect();
  EXPECT_EQ(ReadToEnd(extra, 5000),
            "error: too many control connections (17, every one at work): try again in a moment\n");
  for (int fd : waiting) EXPECT_TRUE(StillOpen(fd));
  for (int fd : waiting) close(fd);
  close(operatorFd);
  close(extra);
}

TEST_F(ControlSocket, AClientThatMakesNoProgressIsClosedAfterTheBound) {
  ControlHooks hooks;
  hooks.idleMs = 150;
  hooks.maxPending = 0;
  Serving serving(dir_, hooks);
  // Held by the full queue: the host's delay, never the client's fault.
  int held = Connect();
  ASSERT_EQ(write(held, "enable 101\n", 11), 11);
  int silent = Connect();
  int partial = Connect();
  ASSERT_EQ(write(partial, "stat", 4), 4);
  // Asks and asks, and reads nothing: its answers pile up unread.
  int deaf = Connect();
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "help\n";
  ASSERT_EQ(write(deaf, many.data(), many.size()), static_cast<ssize_t>(many.size()));

  for (int fd : {silent, partial}) {
    const std::string farewell = ReadToEnd(fd, 5000);
    EXPECT_EQ(farewell.rfind("error: closed: no command for ", 0), 0u) << farewell;
    EXPECT_NE(farewell.find(" ms (the bound is 150 ms)\n"), std::string::npos) << farewell;
  }
  EXPECT_TRUE(LogShows("no command and no answer read for "));
  // What was answered before it went deaf still comes, then the end.
  std::string unread = ReadToEnd(deaf, 5000);
  EXPECT_GT(unread.size(), 64u * 1024u);
  EXPECT_EQ(unread.find("error: closed"), std::string::npos);
  // The held client was connected before the silent one, so its bound has
  // passed too.
  EXPECT_TRUE(StillOpen(held));
  close(held);
  close(silent);
  close(partial);
  close(deaf);
}

// The client shuts down its writing side after its last line, which has no
// line feed: it is answered like any other, and then the host closes.
TEST_F(ControlSocket, ALastLineWithoutALineFeedIsAnswered) {
  const std::string tooLong = "error: line too long: a command line is at most 4096 bytes\n";
  const struct {
    std::string input;
    std::string answer;  // the whole answer, or its end when it begins with "..."
  } kCases[] = {
      {"enable 101", "ok 1\n"},                                  // a request
      {"status", "...idle ones closed after 30 s\nok\n"},       // a question for the host
      {"enable 101\nfrobnicate", "...unknown command 'frobnicate' (checkin, checkout, enable, disable, "
                                 "wakeup, cancel-wakeup, rooms, move, resync, status, help)\n"},
      {std::string(5000, 'x'), tooLong},                         // over the limit, and the end of the input
      {std::string(4096, ' '), ""},                              // exactly the limit: a line of blanks, no command
      {"enable 101\n" + std::string(9000, 'x'), "...\n" + tooLong},  // over the limit across reads
  };
  Serving serving(dir_, ControlHooks{});
  for (const auto& c : kCases) {
    int fd = Connect();
    ASSERT_EQ(write(fd, c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    shutdown(fd, SHUT_WR);
    const std::string answer = ReadToEnd(fd, 5000);
    if (c.answer.rfind("...", 0) == 0) {
      const std::string end = c.answer.substr(3);
      EXPECT_TRUE(answer.size() >= end.size() && answer.compare(answer.size() - end.size(), end.size(), end) == 0)
          << c.input.substr(0, 30) << " answered " << answer;
    } else {
      EXPECT_EQ(answer, c.answer) << c.input.substr(0, 30);
    }
    close(fd);
  }
}

}  // namespace
}  // namespace kelvaro::host
