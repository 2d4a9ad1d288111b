/*
 * Connects to the exchange without holding the driver's thread for the whole TCP handshake: one
 * attempt can span many Establish calls. StartConnect leaves a pending socket in connecting_, and
 * FinishConnect waits on it in slices until it connects, fails or runs out of time; on success it
 * becomes fd_. Failures go through AttemptFailed, which picks the next address and the time of the
 * next try.
 */
#include "link/TcpClientLink.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kelvaro::host {
namespace {

constexpr int kFirstBackoffMs = 1000;
constexpr int kMaxBackoffMs = 30000;
constexpr int kConnectTimeLimitMs = 5000;

}  // namespace

// addresses must hold at least one entry: the list is indexed without a check and its size is a
// divisor.
TcpClientLink::TcpClientLink(EventLogSink& log, std::vector<NetAddress> addresses)
    : StreamLink(log), addresses_(std::move(addresses)) {}

TcpClientLink::~TcpClientLink() {
  if (connecting_ >= 0) ::close(connecting_);
}

bool TcpClientLink::Establish(int waitMs) {
  const int64_t start = NowMs();
  if (connecting_ < 0) {
    if (start < nextAttemptMs_) {
      ::poll(nullptr, 0, static_cast<int>(std::min<int64_t>(waitMs, nextAttemptMs_ - start)));
      return false;
    }
    if (!StartConnect()) return false;
  }
  return FinishConnect(waitMs);
}

bool TcpClientLink::StartConnect() {
  const NetAddress& address = addresses_[current_];
  target_ = address.Text();
  std::string error;
  std::vector<ResolvedAddress> resolved = Resolve(address, false, error);
  if (resolved.empty()) {
    AttemptFailed(error);
    return false;
  }
  const ResolvedAddress& to = resolved.front();
  int fd = ::socket(to.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    AttemptFailed(std::string("socket: ") + strerror(errno));
    return false;
  }
  // On a non-blocking socket EINPROGRESS means the handshake is under way; FinishConnect learns
  // its outcome.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.address), to.length) != 0 &&
      errno != EINPROGRESS) {
    std::string why = strerror(errno);
    ::close(fd);
    AttemptFailed(why);
    return false;
  }
  connecting_ = fd;
  connectDeadlineMs_ = NowMs() + kConnectTimeLimitMs;
  return true;
}

bool TcpClientLink::FinishConnect(int waitMs) {
  pollfd p{connecting_, POLLOUT, 0};
  const int64_t left = connectDeadlineMs_ - NowMs();
  // Clamped at 0 because poll takes a negative timeout as no limit at all.
  int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(waitMs, left))));
  if (ready == 0) {
    if (NowMs() < connectDeadlineMs_) return false;
    ::close(connecting_);
    connecting_ = -1;
    AttemptFailed("no answer");
    return false;
  }
  // A writable socket says only that the attempt has ended; SO_ERROR tells whether it succeeded.
  int error = 0;
  socklen_t length = sizeof error;
  if (ready < 0 || getsockopt(connecting_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) {
    ::close(connecting_);
    connecting_ = -1;
    AttemptFailed(strerror(error));
    return false;
  }
  int one = 1;
  setsockopt(connecting_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(connecting_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  fd_ = connecting_;
  connecting_ = -1;
  peer_ = target_;
  backoffMs_ = kFirstBackoffMs;
  failedInRound_ = 0;
  return true;
}

void TcpClientLink::AttemptFailed(const std::string& why) {
  log_.Host("cannot connect to " + target_ + ": " + why, LogLevel::Warning);
  ++failedInRound_;
  current_ = (current_ + 1) % addresses_.size();
  // With two addresses and a fresh back-off, the first failure moves to the second address without
  // a wait; the second failure ends the round and waits 1 s, and the next failed round waits 2 s.
  if (failedInRound_ < addresses_.size()) {
    nextAttemptMs_ = NowMs();  // the standby is tried at once
    return;
  }
  failedInRound_ = 0;
  nextAttemptMs_ = NowMs() + backoffMs_;
  log_.Host("next attempt in " + std::to_string(backoffMs_ / 1000) + " s");
  backoffMs_ = std::min(backoffMs_ * 2, kMaxBackoffMs);
}

void TcpClientLink::Dropped() {
  // The address that worked is tried first again, after the first back-off.
  nextAttemptMs_ = NowMs() + kFirstBackoffMs;
  failedInRound_ = 0;
}

}  // namespace kelvaro::host
