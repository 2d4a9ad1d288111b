#include "CommandInput.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kelvaro::host {
namespace {

constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxClients = 16;

}  // namespace

CommandInput::CommandInput(RequestQueue& requests, EventLogSink& log, bool readStdin,
                           const std::string& controlPath)
    : requests_(requests), log_(log), readStdin_(readStdin), controlPath_(controlPath) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  signalFd_ = signalfd(-1, &stops, SFD_CLOEXEC);
  doneFd_ = eventfd(0, EFD_CLOEXEC);
  if (signalFd_ < 0 || doneFd_ < 0) throw std::runtime_error(std::string("signalfd/eventfd: ") + strerror(errno));
  if (controlPath_.empty()) return;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (controlPath_.size() >= sizeof address.sun_path)
    throw std::runtime_error("control socket path too long: " + controlPath_);
  memcpy(address.sun_path, controlPath_.c_str(), controlPath_.size() + 1);
  // A socket left behind by a host that crashed is replaced; any other
  // file is not ours to remove.
  struct stat st{};
  if (lstat(controlPath_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(controlPath_ + " exists and is not a socket");
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool inUse = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) close(probe);
    if (inUse) throw std::runtime_error(controlPath_ + " is in use by another running host");
    unlink(controlPath_.c_str());
  }
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Created without group and other bits, so there is no moment at which
  // anyone else could connect.
  mode_t old = umask(0177);
  int bound = listenFd_ >= 0 ? bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) : -1;
  umask(old);
  if (bound != 0 || chmod(controlPath_.c_str(), 0600) != 0 || listen(listenFd_, 8) != 0)
    throw std::runtime_error("cannot make the control socket " + controlPath_ + ": " + strerror(errno));
  log_.Host("commands also on " + controlPath_);
}

CommandInput::~CommandInput() {
  for (Client& c : clients_) close(c.fd);
  if (listenFd_ >= 0) {
    close(listenFd_);
    unlink(controlPath_.c_str());
  }
  if (signalFd_ >= 0) close(signalFd_);
  if (doneFd_ >= 0) close(doneFd_);
}

std::string CommandInput::Execute(const std::string& line) {
  FrontOfficeRequest request;
  std::string error;
  switch (ParseCommand(line, request, error)) {
    case ParseResult::Nothing: return std::string();
    case ParseResult::Error: return "error: " + error + "\n";
    case ParseResult::Command: break;
  }
  std::string storeError;
  std::optional<long> id = requests_.Enqueue(request, storeError);
  if (!id) {
    log_.Host("request not queued: the store cannot write it (" + storeError + "): " + line);
    return "error: not queued: the store cannot write it (" + storeError + ")\n";
  }
  log_.Host("queued request " + std::to_string(*id) + ": " + request.command + " " + request.room);
  return "ok " + std::to_string(*id) + "\n";
}

void CommandInput::Reply(int fd, const std::string& text) {
  if (text.empty()) return;
  // A client that does not read its answers loses them; the host never
  // waits for one.
  ssize_t ignored = fd == STDERR_FILENO ? write(fd, text.data(), text.size())
                                        : send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
}

void CommandInput::ReadLines(int fd, std::string& pending, bool& overlong, bool& closed,
                             const std::function<void(const std::string&)>& onLine) {
  char buffer[4096];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    closed = true;
    if (!pending.empty() && !overlong) onLine(pending);
    pending.clear();
    return;
  }
  for (ssize_t i = 0; i < n; ++i) {
    char c = buffer[i];
    if (c == '\n') {
      if (overlong) Reply(fd == STDIN_FILENO ? STDERR_FILENO : fd, "error: line too long\n");
      else onLine(pending);
      pending.clear();
      overlong = false;
    } else if (!overlong) {
      pending += c;
      if (pending.size() > kMaxLine) {
        overlong = true;
        pending.clear();
      }
    }
  }
}

void CommandInput::Serve(const std::function<void()>& onStop) {
  bool stdinOpen = readStdin_;
  std::string stdinPending;
  bool stdinOverlong = false;
  bool stopping = false;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({signalFd_, POLLIN, 0});
    fds.push_back({doneFd_, POLLIN, 0});
    fds.push_back({stdinOpen ? STDIN_FILENO : -1, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (Client& c : clients_) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll: ") + strerror(errno));
    }
    if (fds[1].revents) return;  // Run has returned
    if (fds[0].revents) {
      signalfd_siginfo info{};
      if (read(signalFd_, &info, sizeof info) == sizeof info) {
        if (stopping) {
          log_.Host("second stop signal: leaving at once");
          _exit(130);
        }
        log_.Host(std::string("stop requested (") + strsignal(static_cast<int>(info.ssi_signo)) + ")");
        stopping = true;
        onStop();
      }
    }
    if (fds[2].revents) {
      bool closed = false;
      ReadLines(STDIN_FILENO, stdinPending, stdinOverlong, closed,
                [&](const std::string& line) { Reply(STDERR_FILENO, Execute(line)); });
      if (closed) stdinOpen = false;
    }
    if (fds[3].revents) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0 && clients_.size() >= kMaxClients) {
        Reply(fd, "error: too many control connections\n");
        close(fd);
      } else if (fd >= 0) {
        clients_.push_back(Client{fd, std::string(), false});
      }
    }
    for (size_t i = 4; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Client& c = clients_[i - 4];
      bool closed = false;
      ReadLines(c.fd, c.pending, c.overlong, closed,
                [&](const std::string& line) { Reply(c.fd, Execute(line)); });
      if (closed) {
        close(c.fd);
        c.fd = -1;
      }
    }
    std::erase_if(clients_, [](const Client& c) { return c.fd < 0; });
  }
}

}  // namespace kelvaro::host
