#include "frontoffice/CommandInput.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "base/FileWrite.h"
#include "base/Utf8Text.h"
#include "frontoffice/RoomActions.h"
#include "frontoffice/RoomListing.h"

namespace kelvaro::host {
namespace {

// Answers a client has not read yet, past which it is read no further.
constexpr size_t kMaxUnsent = 64 * 1024;
// How soon a client held back by a full queue is looked at again: the
// driver thread empties the queue without telling this one.
constexpr int kQueueFullRecheckMs = 20;
// Requests committed together at the most: one commit waits for the disk,
// so a backlog is taken a batch a commit, while a batch's answers stay a
// small part of what may wait unsent.
constexpr size_t kMaxBatch = 128;

// "30 s", or "150 ms" for the short bounds that tests set.
std::string DurationText(int64_t ms) {
  return ms >= 1000 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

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
  return c.in.find('\n') != std::string::npos || (c.ended && (!c.in.empty() || c.overlong));
}

bool CommandInput::IsIdle(const Client& c) {
  // Bytes it sent that this thread has not read yet count as a line.
  int unread = 0;
  if (c.IsSocket() && (ioctl(c.fd, FIONREAD, &unread) != 0 || unread > 0)) return false;
  return c.out.empty() && !HasLines(c) && !c.held && !c.broken;
}

CommandInput::CommandInput(RequestQueue& requests, EventLogSink& log, bool readStdin,
                           const std::string& controlPath, ControlHooks hooks)
    : requests_(requests), log_(log), hooks_(std::move(hooks)), controlPath_(controlPath) {
  sigset_t signals = ControlSignals();
  signalFd_ = signalfd(-1, &signals, SFD_CLOEXEC);
  doneFd_ = eventfd(0, EFD_CLOEXEC);
  if (signalFd_ < 0 || doneFd_ < 0) throw std::runtime_error(std::string("signalfd/eventfd: ") + strerror(errno));
  if (readStdin) clients_.emplace_back(STDIN_FILENO, STDERR_FILENO, "standard input", NowMs());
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
  if (bound != 0 || chmod(controlPath_.c_str(), 0600) != 0 || listen(listenFd_, 64) != 0)
    throw std::runtime_error("cannot make the control socket " + controlPath_ + ": " + strerror(errno));
  log_.Host("commands also on " + controlPath_);
}

CommandInput::~CommandInput() {
  for (Client& c : clients_)
    if (c.IsSocket()) close(c.fd);
  if (listenFd_ >= 0) {
    close(listenFd_);
    unlink(controlPath_.c_str());
  }
  if (signalFd_ >= 0) close(signalFd_);
  if (doneFd_ >= 0) close(doneFd_);
}

void CommandInput::Reject(Client& c, const std::string& reason) {
  // The reason may quote the line, which may be in any encoding (cp1250
  // from a front-office program, say): both the answer and the log are
  // UTF-8.
  const std::string shown = EscapeNonUtf8(reason);
  c.out += "error: " + shown + "\n";
  log_.Host("rejected a command from " + c.who + ": " + shown, LogLevel::Warning);
}

void CommandInput::Rooms(Client& c, ParseResult kind, const RoomCommand& command) {
  if (hooks_.rooms == nullptr) {
    Reject(c, "the rooms are known only with a store (--store FILE)");
    return;
  }
  rooms::ReadError error;
  if (kind == ParseResult::Rooms) {
    if (!command.room.empty()) {
      std::optional<rooms::RoomState> state = hooks_.rooms->Room(command.room, error);
      if (!state) return Reject(c, error.message);
      c.out += RoomDetail(*state) + "ok\n";
      return;
    }
    bool truncated = false;
    std::optional<std::vector<rooms::RoomState>> all = hooks_.rooms->All(error, truncated);
    if (!all) return Reject(c, error.message);
    for (const rooms::RoomState& state : *all) c.out += RoomLine(state);
    if (truncated) c.out += "(only the first " + std::to_string(rooms::kMaxRoomsListed) + " rooms)\n";
    c.out += "ok\n";
    return;
  }
  RoomActionResult queued = kind == ParseResult::Move ? QueueMove(requests_, *hooks_.rooms, command.room, command.to)
                                                     : QueueResync(requests_, *hooks_.rooms, command.room);
  if (queued.storeFailed) return Reject(c, "not queued: the store cannot write it (" + queued.message + ")");
  if (!queued) return Reject(c, queued.message);
  const char* what = kind == ParseResult::Move ? "move" : "resync";
  std::string list;
  for (const FrontOfficeRequest& r : queued.requests) list += " " + std::to_string(r.id);
  log_.Host(std::string("queued ") + what + " " + command.room + (command.to.empty() ? "" : " " + command.to) +
            " as requests" + (list.empty() ? " (none)" : list));
  const bool waits = hooks_.linkUp && !hooks_.linkUp();
  c.out += "ok" + list + (waits ? " (waiting for link)\n" : "\n");
}

bool CommandInput::Execute(Client& c, const std::string& line, std::vector<FrontOfficeRequest>& batch) {
  FrontOfficeRequest request;
  RoomCommand roomCommand;
  std::string error;
  const ParseResult parsed = ParseCommand(line, request, roomCommand, error);
  switch (parsed) {
    case ParseResult::Nothing: return true;
    case ParseResult::Rooms:
    case ParseResult::Move:
    case ParseResult::Resync:
      // The requests before it are committed first: a move reads the
      // rooms as they leave them.
      Commit(c, batch);
      if (parsed != ParseResult::Rooms && requests_.Pending() >= hooks_.maxPending) return false;
      Rooms(c, parsed, roomCommand);
      return true;
    case ParseResult::Error:
      Commit(c, batch);
      Reject(c, error);
      return true;
    case ParseResult::Status:
      Commit(c, batch);
      c.out += (hooks_.status ? hooks_.status() : std::string()) + "control connections: " +
               std::to_string(std::count_if(clients_.begin(), clients_.end(),
                                            [](const Client& other) { return other.IsSocket(); })) +
               " of " + std::to_string(kMaxControlClients) + ", idle ones closed after " +
               DurationText(hooks_.idleMs) + "\nok\n";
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
  bool answered = false;  // a whole line was taken: the client is at work
  std::vector<FrontOfficeRequest> batch;
  for (;;) {
    if (c.out.size() >= kMaxUnsent) break;
    size_t end = c.in.find('\n', start);
    if (end == std::string::npos) {
      // An over-long line is not kept while it goes on: only that it was.
      if (c.in.size() - start > kMaxCommandLine) {
        c.overlong = true;
        start = c.in.size();
      }
      if (!c.ended) break;
      // The input has ended: its last line may lack its line feed, and is
      // answered like any other, an over-long one included.
      if (start == c.in.size() && !c.overlong) break;
      end = c.in.size();
    }
    if (c.overlong || end - start > kMaxCommandLine) {
      c.overlong = false;
      Commit(c, batch);
      Reject(c, "line too long: a command line is at most " + std::to_string(kMaxCommandLine) + " bytes");
    } else if (!Execute(c, c.in.substr(start, end - start), batch)) {
      held = true;
      break;
    }
    answered = true;
    start = std::min(end + 1, c.in.size());
  }
  Commit(c, batch);
  if (answered) c.lastProgressMs = NowMs();
  c.in.erase(0, start);
  c.held = held;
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
    c.lastProgressMs = NowMs();
  } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    c.broken = true;  // the client is gone: its answers have no one to go to
  }
}

void CommandInput::Close(Client& c, const std::string& why, LogLevel level) {
  if (c.out.empty()) {
    const std::string farewell = "error: closed: " + why + "\n";
    ssize_t ignored = send(c.fd, farewell.data(), farewell.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
  }
  log_.Host("closed a connection from " + c.who + ": " + why, level);
  c.broken = true;
}

// Every connection waiting is taken in one go, so that a crowd of clients
// costs one pass and the operator behind them is not kept waiting.
void CommandInput::Accept() {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    const int64_t now = NowMs();
    std::string who = ClientName(fd);
    size_t sockets = std::count_if(clients_.begin(), clients_.end(), [](const Client& c) { return c.IsSocket(); });
    if (sockets >= kMaxControlClients) {
      // The newcomer takes the place kept free; the idle client silent
      // longest makes it free again.  A client with a line or an answer
      // still on its way is never chosen: closing it would lose them.
      auto oldest = clients_.end();
      for (auto it = clients_.begin(); it != clients_.end(); ++it)
        if (it->IsSocket() && IsIdle(*it) && (oldest == clients_.end() || it->lastProgressMs < oldest->lastProgressMs))
          oldest = it;
      if (oldest != clients_.end()) {
        Close(*oldest,
              "idle for " + DurationText(now - oldest->lastProgressMs) + ", the longest of the " +
                  std::to_string(sockets) + " control connections served at once, and another one came",
              LogLevel::Warning);
        close(oldest->fd);
        clients_.erase(oldest);
      } else if (sockets > kMaxControlClients) {
        // Every place, the spare one too, is held by a client at work.
        const std::string why = "too many control connections (" + std::to_string(sockets) +
                                ", every one at work): try again in a moment";
        const std::string refusal = "error: " + why + "\n";
        ssize_t ignored = send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)ignored;
        close(fd);
        log_.Host("refused a connection from " + who + ": " + why, LogLevel::Warning);
        continue;
      }
    }
    clients_.emplace_back(fd, fd, who, now);
  }
}

// Standard input is the operator's own terminal; a client held by the
// queue waits for the host, not the host for it.
bool CommandInput::HasIdleBound(const Client& c) { return c.IsSocket() && !c.held && !c.broken; }

void CommandInput::CloseIdle(int64_t now) {
  for (Client& c : clients_) {
    if (!HasIdleBound(c) || c.lastProgressMs + hooks_.idleMs > now) continue;
    Close(c,
          "no command" + std::string(c.out.empty() ? "" : " and no answer read") + " for " +
              DurationText(now - c.lastProgressMs) + " (the bound is " + DurationText(hooks_.idleMs) + ")",
          LogLevel::Info);
  }
}

int CommandInput::UntilIdleDue(int64_t now) const {
  int64_t soonest = -1;
  for (const Client& c : clients_) {
    if (!HasIdleBound(c)) continue;
    const int64_t wait = std::max<int64_t>(0, c.lastProgressMs + hooks_.idleMs - now);
    if (soonest < 0 || wait < soonest) soonest = wait;
  }
  return static_cast<int>(soonest);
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
    auto atMost = [&timeout](int ms) { timeout = timeout < 0 ? ms : std::min(timeout, ms); };
    if (nextTick != 0) atMost(static_cast<int>(std::max<int64_t>(0, nextTick - NowMs())));
    if (int untilIdle = UntilIdleDue(NowMs()); untilIdle >= 0) atMost(untilIdle);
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
    // After the reading: a client whose bytes waited while this thread
    // was busy has had them taken before its silence is judged.
    CloseIdle(NowMs());
    std::erase_if(clients_, [](const Client& c) {
      bool done = c.broken || (c.ended && c.in.empty() && c.out.empty() && !c.overlong);
      if (done && c.IsSocket()) close(c.fd);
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
