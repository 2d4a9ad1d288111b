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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "FileWrite.h"

namespace kelvaro::host {
namespace {

constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxClients = 16;
// Answers a client has not read yet, past which it is read no further.
constexpr size_t kMaxUnsent = 64 * 1024;
// How soon a client held back by a full queue is looked at again: the
// driver thread empties the queue without telling this one.
constexpr int kQueueFullRecheckMs = 20;
// Requests committed together at the most: one commit waits for the disk,
// so a backlog is taken a batch a commit, while a batch's answers stay a
// small part of what may wait unsent.
constexpr size_t kMaxBatch = 128;

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

sigset_t ControlSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

std::string ClientName(int fd) {
  ucred who{};
  socklen_t length = sizeof who;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &who, &length) != 0) return "the control socket";
  return "the control socket (pid " + std::to_string(who.pid) + ", uid " + std::to_string(who.uid) + ")";
}

}  // namespace

void BlockControlSignals() {
  sigset_t signals = ControlSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

bool CommandInput::HasLines(const Client& c) {
  return c.in.find('\n') != std::string::npos || (c.ended && !c.in.empty());
}

CommandInput::CommandInput(RequestQueue& requests, EventLogSink& log, bool readStdin,
                           const std::string& controlPath, ControlHooks hooks)
    : requests_(requests), log_(log), hooks_(std::move(hooks)), controlPath_(controlPath) {
  sigset_t signals = ControlSignals();
  signalFd_ = signalfd(-1, &signals, SFD_CLOEXEC);
  doneFd_ = eventfd(0, EFD_CLOEXEC);
  if (signalFd_ < 0 || doneFd_ < 0) throw std::runtime_error(std::string("signalfd/eventfd: ") + strerror(errno));
  if (readStdin) clients_.emplace_back(STDIN_FILENO, STDERR_FILENO, "standard input");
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
  for (Client& c : clients_)
    if (c.fd != STDIN_FILENO) close(c.fd);
  if (listenFd_ >= 0) {
    close(listenFd_);
    unlink(controlPath_.c_str());
  }
  if (signalFd_ >= 0) close(signalFd_);
  if (doneFd_ >= 0) close(doneFd_);
}

void CommandInput::Reject(Client& c, const std::string& reason) {
  c.out += "error: " + reason + "\n";
  log_.Host("rejected a command from " + c.who + ": " + reason, LogLevel::Warning);
}

bool CommandInput::Execute(Client& c, const std::string& line, std::vector<FrontOfficeRequest>& batch) {
  FrontOfficeRequest request;
  std::string error;
  switch (ParseCommand(line, request, error)) {
    case ParseResult::Nothing: return true;
    case ParseResult::Error:
      Commit(c, batch);
      Reject(c, error);
      return true;
    case ParseResult::Status:
      Commit(c, batch);
      c.out += (hooks_.status ? hooks_.status() : std::string()) + "ok\n";
      return true;
    case ParseResult::Help:
      Commit(c, batch);
      c.out += std::string(kCommandHelp) + "ok\n";
      return true;
    case ParseResult::Command: break;
  }
  if (requests_.Pending() + batch.size() >= hooks_.maxPending) return false;
  batch.push_back(std::move(request));
  if (batch.size() >= kMaxBatch) Commit(c, batch);
  return true;
}

void CommandInput::Commit(Client& c, std::vector<FrontOfficeRequest>& batch) {
  if (batch.empty()) return;
  std::string storeError;
  std::optional<std::vector<long>> ids = requests_.EnqueueAll(batch, storeError);
  if (!ids) {
    // Not committed, so not queued: the front desk must send them again.
    for (std::size_t i = 0; i < batch.size(); ++i)
      Reject(c, "not queued: the store cannot write it (" + storeError + ")");
    batch.clear();
    return;
  }
  // Told at once, so that the front desk knows that "ok" is not yet the
  // exchange's word.
  const bool waits = hooks_.linkUp && !hooks_.linkUp();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const std::string id = std::to_string((*ids)[i]);
    log_.Host("queued request " + id + ": " + batch[i].command + " " + batch[i].room);
    c.out += "ok " + id + (waits ? " (waiting for link)\n" : "\n");
  }
  batch.clear();
}

bool CommandInput::TakeLines(Client& c) {
  size_t start = 0;  // the first byte not yet taken; erased once, at the end
  bool held = false;
  std::vector<FrontOfficeRequest> batch;
  for (;;) {
    if (c.out.size() >= kMaxUnsent) break;
    size_t end = c.in.find('\n', start);
    if (end == std::string::npos) {
      if (c.in.size() - start > kMaxLine) {
        c.overlong = true;
        start = c.in.size();
      }
      // The last line may lack its line feed.
      if (!c.ended || start == c.in.size()) break;
      if (c.overlong) {
        start = c.in.size();
        break;
      }
      end = c.in.size();
    }
    if (c.overlong || end - start > kMaxLine) {
      c.overlong = false;
      Commit(c, batch);
      Reject(c, "line too long");
    } else if (!Execute(c, c.in.substr(start, end - start), batch)) {
      held = true;
      break;
    }
    start = std::min(end + 1, c.in.size());
  }
  Commit(c, batch);
  c.in.erase(0, start);
  return held;
}

void CommandInput::Read(Client& c) {
  char buffer[4096];
  ssize_t n = read(c.fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    c.ended = true;
    return;
  }
  c.in.append(buffer, static_cast<size_t>(n));
}

void CommandInput::Flush(Client& c) {
  if (c.out.empty()) return;
  if (c.replyFd == STDERR_FILENO) {
    WriteFully(STDERR_FILENO, c.out);
    c.out.clear();
    return;
  }
  ssize_t n = send(c.replyFd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) {
    c.out.erase(0, static_cast<size_t>(n));
  } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    c.broken = true;  // the client is gone: its answers have no one to go to
  }
}

void CommandInput::Accept() {
  int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string who = ClientName(fd);
  size_t sockets = std::count_if(clients_.begin(), clients_.end(), [](const Client& c) { return c.fd != STDIN_FILENO; });
  if (sockets >= kMaxClients) {
    const char refusal[] = "error: too many control connections\n";
    ssize_t ignored = send(fd, refusal, sizeof refusal - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
    close(fd);
    log_.Host("refused a connection from " + who + ": too many control connections", LogLevel::Warning);
    return;
  }
  clients_.emplace_back(fd, fd, who);
}

bool CommandInput::HandleSignal(bool& stopping, const std::function<void()>& onStop) {
  signalfd_siginfo info{};
  if (read(signalFd_, &info, sizeof info) != sizeof info) return false;
  if (info.ssi_signo == SIGHUP) {
    if (hooks_.reopenLog) hooks_.reopenLog();
    return false;
  }
  if (stopping) {
    log_.Host("second stop signal: leaving at once", LogLevel::Warning);
    _exit(130);
  }
  log_.Host(std::string("stop requested (") + strsignal(static_cast<int>(info.ssi_signo)) + ")");
  stopping = true;
  onStop();
  return true;
}

void CommandInput::Serve(const std::function<void()>& onStop) {
  bool stopping = false;
  bool heldByQueue = false;
  int64_t nextTick = hooks_.tickMs > 0 ? NowMs() + hooks_.tickMs : 0;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({signalFd_, POLLIN, 0});
    fds.push_back({doneFd_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (Client& c : clients_) {
      short events = 0;
      // Read on only when every line read so far has been taken: what
      // waits stays in the kernel's buffers, and the client's writes wait.
      if (!c.ended && c.out.size() < kMaxUnsent && !HasLines(c)) events |= POLLIN;
      if (!c.out.empty() && c.replyFd != STDERR_FILENO) events |= POLLOUT;
      fds.push_back({events != 0 ? c.fd : -1, events, 0});
    }
    int timeout = heldByQueue ? kQueueFullRecheckMs : -1;
    if (nextTick != 0) {
      int untilTick = static_cast<int>(std::max<int64_t>(0, nextTick - NowMs()));
      timeout = timeout < 0 ? untilTick : std::min(timeout, untilTick);
    }
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll: ") + strerror(errno));
    }
    if (fds[1].revents) return;  // Run has returned
    if (fds[0].revents) HandleSignal(stopping, onStop);

    heldByQueue = false;
    for (size_t i = 0; i < clients_.size(); ++i) {
      Client& c = clients_[i];
      const short revents = fds[3 + i].revents;
      if ((fds[3 + i].events & POLLIN) && (revents & (POLLIN | POLLHUP | POLLERR))) Read(c);
      if (revents & (POLLERR | POLLNVAL)) c.broken = true;
      for (;;) {
        const bool held = TakeLines(c);
        heldByQueue = heldByQueue || held;
        const size_t unsent = c.out.size();
        Flush(c);
        // Sending made room: take the lines that waited for it.
        if (held || c.broken || c.out.size() == unsent || !HasLines(c)) break;
      }
    }
    std::erase_if(clients_, [](const Client& c) {
      bool done = c.broken || (c.ended && c.in.empty() && c.out.empty());
      if (done && c.fd != STDIN_FILENO) close(c.fd);
      return done;
    });
    if (fds[2].revents) Accept();
    if (nextTick != 0 && NowMs() >= nextTick) {
      if (hooks_.tick) hooks_.tick();
      nextTick = NowMs() + hooks_.tickMs;
    }
  }
}

}  // namespace kelvaro::host
