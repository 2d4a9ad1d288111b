#include "link/StreamLink.h"

#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace kelvaro::host {
namespace {

constexpr int kIdleReadWaitMs = 20;      // paces the driver's loop when nothing arrives
constexpr int kInFrameReadWaitMs = 500;  // the rest of a started frame is due soon
constexpr int kDownPollWaitMs = 20;      // paces the driver's loop while the link is down
constexpr int kSendTimeLimitMs = 5000;
constexpr int64_t kHangUpCheckMs = 100;
constexpr unsigned char kStx = 0x02;
constexpr unsigned char kEtx = 0x03;

}  // namespace

StreamLink::~StreamLink() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t StreamLink::NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void StreamLink::EstablishAtStart(int waitMs) {
  const int64_t deadline = NowMs() + waitMs;
  for (int64_t left = waitMs; fd_ < 0 && left > 0; left = deadline - NowMs()) {
    if (Establish(static_cast<int>(left))) {
      fresh_ = true;
      log_.Host("link up: " + peer_);
    }
  }
}

bool StreamLink::PeerGone() {
  // Only an end with nothing left to read counts: bytes that came before
  // the end are still the driver's to read.
  if (bufferPos_ < bufferLength_) return false;
  pollfd p{fd_, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  int pending = 0;
  return (p.revents & POLLRDHUP) && ::ioctl(fd_, FIONREAD, &pending) == 0 && pending == 0;
}

int StreamLink::Poll() {
  if (fd_ >= 0) {
    // The driver learns of a lost peer from ReadByte; this catches a loss
    // while it is not reading, a few times a second at most.
    const int64_t now = NowMs();
    if (!failed_ && now - lastHangUpCheckMs_ >= kHangUpCheckMs) {
      lastHangUpCheckMs_ = now;
      if (PeerGone()) failed_ = true;
    }
    if (failed_) {
      Drop("the exchange closed the link or it failed");
      return -1;
    }
    WhileUp();
    if (fresh_) {
      fresh_ = false;
      return 1;
    }
    return 0;
  }
  if (Establish(kDownPollWaitMs)) {
    failed_ = false;
    inFrame_ = false;
    bufferLength_ = bufferPos_ = 0;
    log_.Host("link up: " + peer_);
    return 1;
  }
  return -1;
}

int StreamLink::ReadByte(unsigned char* out) {
  if (fd_ < 0 || failed_) {
    // A command's acknowledgement wait keeps reading a failed link until its
    // time limit: each answer takes a moment so that it does not spin.
    ::poll(nullptr, 0, kIdleReadWaitMs);
    return -99;
  }
  if (bufferPos_ == bufferLength_) {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, inFrame_ ? kInFrameReadWaitMs : kIdleReadWaitMs);
    if (ready < 0) return 1;  // EINTR: nothing now
    if (ready == 0) return 1;
    ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
    if (n > 0) {
      bufferLength_ = static_cast<size_t>(n);
      bufferPos_ = 0;
    } else if (n == 0 && !ZeroReadIsEnd() && !(p.revents & (POLLHUP | POLLERR))) {
      return 1;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return 1;
    } else {
      failed_ = true;
      return -99;
    }
  }
  const unsigned char byte = buffer_[bufferPos_++];
  if (byte == kStx) inFrame_ = true;
  else if (byte == kEtx) inFrame_ = false;
  *out = byte;
  return 0;
}

int StreamLink::Send(const char* bytes, int length) {
  if (fd_ < 0 || failed_) return -99;
  if (length <= 0) return 0;
  size_t sent = 0;
  const int64_t deadline = NowMs() + kSendTimeLimitMs;
  while (sent < static_cast<size_t>(length)) {
    ssize_t n = IsSocket() ? ::send(fd_, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT)
                           : ::write(fd_, bytes + sent, length - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      failed_ = true;
      return -99;
    }
    const int64_t left = deadline - NowMs();
    if (left <= 0) {
      // Half a message on the wire would garble the stream: give it up.
      if (sent > 0) {
        failed_ = true;
        return -99;
      }
      return 1;
    }
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  return 0;
}

void StreamLink::Close() {
  if (fd_ >= 0) Drop("closed at the driver's request");
}

void StreamLink::Drop(const std::string& why) {
  ::close(fd_);
  fd_ = -1;
  failed_ = false;
  fresh_ = false;
  inFrame_ = false;
  bufferLength_ = bufferPos_ = 0;
  log_.Host("link down (" + why + "): " + peer_, LogLevel::Warning);
  Dropped();
}

}  // namespace kelvaro::host
