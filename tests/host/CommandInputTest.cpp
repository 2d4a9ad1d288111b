// The control socket under load: requests past the queue's bound wait for
// room instead of being dropped or piling up, their answers come in order,
// and the operator's status is answered meanwhile.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "CommandInput.h"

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

  std::string dir_;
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
  EXPECT_EQ(status, "requests pending: 3\nok\n");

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

}  // namespace
}  // namespace kelvaro::host
