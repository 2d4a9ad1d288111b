/*
 * Listens on one address and hands accepted connections to StreamLink one at a time. The
 * constructor opens the listener, which stays open for the object's life, so a lost peer can dial
 * in again without a new bind. Establish waits on it while the link is down, WhileUp checks it
 * while the link is up, and both take connections through AcceptOne, which applies the allowed
 * list.
 */
#include "link/TcpServerLink.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace kelvaro::host {

TcpServerLink::TcpServerLink(EventLogSink& log, const NetAddress& address, std::vector<IpAddress> allowed)
    : StreamLink(log), allowed_(std::move(allowed)) {
  std::string error;
  std::vector<ResolvedAddress> resolved = Resolve(address, true, error);
  if (resolved.empty()) throw std::runtime_error(error);
  // The first resolved address that binds and listens is kept; if none does, the last bind or
  // listen error is thrown.
  for (const ResolvedAddress& at : resolved) {
    int fd = ::socket(at.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int one = 1;
    // Lets a restarted host bind the port while old connections linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at.address), at.length) == 0 && ::listen(fd, 4) == 0) {
      listener_ = fd;
      break;
    }
    error = std::string("cannot listen on ") + address.Text() + ": " + strerror(errno);
    ::close(fd);
  }
  if (listener_ < 0) throw std::runtime_error(error.empty() ? "cannot listen on " + address.Text() : error);
  // For port 0 the system picks the port, so the address is read back from the socket.
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
  bound_ = AddressText(reinterpret_cast<sockaddr*>(&bound), length);
  log_.Host("listening on " + bound_);
  openToAnyone_ = allowed_.empty() && !IsLoopback(IpOf(reinterpret_cast<sockaddr*>(&bound)));
  if (openToAnyone_) log_.Alert(AdmissionText());
}

TcpServerLink::~TcpServerLink() {
  if (listener_ >= 0) ::close(listener_);
}

std::string TcpServerLink::AdmissionText() const {
  if (openToAnyone_)
    return "listening on " + bound_ + " without --peer: whoever connects first is taken for the exchange";
  if (allowed_.empty()) return "anyone on this machine (loopback)";
  std::string text;
  for (const IpAddress& ip : allowed_) text += (text.empty() ? "" : ", ") + ip.Text();
  return text;
}

int TcpServerLink::AcceptOne(std::string& peer) {
  sockaddr_storage from{};
  socklen_t length = sizeof from;
  // The listener is non-blocking, so with nobody waiting this fails at once; WhileUp relies on
  // that, as it runs on every poll.
  int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return -1;
  peer = AddressText(reinterpret_cast<sockaddr*>(&from), length);
  const IpAddress ip = IpOf(reinterpret_cast<sockaddr*>(&from));
  if (allowed_.empty() || std::find(allowed_.begin(), allowed_.end(), ip) != allowed_.end()) return fd;
  ::close(fd);
  log_.Host("refused a connection from " + peer + ": not an exchange's address (--peer)", LogLevel::Warning);
  return -1;
}

bool TcpServerLink::Establish(int waitMs) {
  pollfd p{listener_, POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return false;
  std::string peer;
  int fd = AcceptOne(peer);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  fd_ = fd;
  peer_ = peer;
  return true;
}

// Takes at most one extra connection per poll; the rest wait in the listen queue for later polls.
void TcpServerLink::WhileUp() {
  std::string peer;
  int extra = AcceptOne(peer);
  if (extra < 0) return;
  ::close(extra);
  log_.Host("turned away " + peer + ": the exchange " + peer_ + " is connected", LogLevel::Warning);
}

}  // namespace kelvaro::host
