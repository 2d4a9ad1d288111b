/*
 * Provides the simulator with a descriptor to its peer, whether the peer connects, is dialled, or
 * opens a pseudo-terminal. The constructor prepares the endpoint, TakePeer is then called
 * repeatedly with the current time until it returns a descriptor, and PeerGone is called with that
 * descriptor when the peer is done. Socket descriptors from TakePeer are closed by PeerGone and
 * not by the destructor, whereas the terminal's stay with the object until it is destroyed. Peer
 * descriptors are handed out non-blocking.
 */
#include "Transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace exchange_sim {
namespace {

// Splits at the last colon, so "[::1]:5000" gives host "::1" once the brackets are removed, and
// port "5000". A bare "5000" or ":5000" means the loopback address.
void SplitAddress(const std::string& text, std::string& host, std::string& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    host = "127.0.0.1";
    port = text;
  } else {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
}

// Asks for numeric forms, so no name server is consulted.
std::string NameOf(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(address, length, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  return std::string(host) + ":" + port;
}

// The caller owns the returned list and must release it with freeaddrinfo. The port has to be a
// number, since AI_NUMERICSERV rules out service names.
addrinfo* Lookup(const std::string& host, const std::string& port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) throw std::runtime_error("cannot resolve " + host + ":" + port + ": " + gai_strerror(rc));
  return list;
}

}  // namespace

Transport::Transport(Kind kind, const std::string& address) : kind_(kind) {
  if (kind_ == Kind::Pty) {
    ptyMaster_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The other end can be opened only after grantpt and unlockpt have succeeded.
    if (ptyMaster_ < 0 || grantpt(ptyMaster_) != 0 || unlockpt(ptyMaster_) != 0)
      throw std::runtime_error(std::string("cannot make a pseudo-terminal: ") + strerror(errno));
    const char* name = ptsname(ptyMaster_);
    if (name == nullptr) throw std::runtime_error("ptsname failed");
    where_ = name;
    // Holding the other end open keeps the terminal alive before the host
    // opens it and between its openings, and lets it be set raw now: no
    // echo, no line editing, so bytes pass untouched from the first one.
    ptySlave_ = open(where_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (ptySlave_ < 0 || tcgetattr(ptySlave_, &tio) != 0)
      throw std::runtime_error("cannot open " + where_ + ": " + strerror(errno));
    cfmakeraw(&tio);
    tcsetattr(ptySlave_, TCSANOW, &tio);
    fcntl(ptyMaster_, F_SETFL, fcntl(ptyMaster_, F_GETFL) | O_NONBLOCK);
    return;
  }
  SplitAddress(address, host_, port_);
  if (kind_ == Kind::Connect) {
    // Nothing is opened yet; TakePeer does the dialling.
    where_ = host_ + ":" + port_;
    return;
  }
  addrinfo* list = Lookup(host_, port_, true);
  std::string error = "cannot listen on " + address;
  // Stops at the first address that can be bound; the reasons of failed binds collect in error.
  for (addrinfo* ai = list; ai != nullptr && listener_ < 0; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int one = 1;
    // Lets a restarted simulator bind its port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, 4) == 0) {
      listener_ = fd;
    } else {
      // errno has to be read before close, which may change it.
      error += std::string(": ") + strerror(errno);
      close(fd);
    }
  }
  freeaddrinfo(list);
  if (listener_ < 0) throw std::runtime_error(error);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  // Asks the socket for its real address: with port 0 the system picks a free port, and where_
  // then shows the one picked.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
  where_ = NameOf(reinterpret_cast<sockaddr*>(&bound), length);
}

Transport::~Transport() {
  if (listener_ >= 0) close(listener_);
  if (ptySlave_ >= 0) close(ptySlave_);
  if (ptyMaster_ >= 0) close(ptyMaster_);
}

// Only a listener becomes readable when a peer arrives. For the other kinds TakePeer has to be
// called without such a signal.
int Transport::WaitFd() const { return kind_ == Kind::Listen ? listener_ : -1; }

int Transport::TakePeer(std::string& peer, int64_t nowMs) {
  switch (kind_) {
    case Kind::Pty:
      // The terminal's master is handed out once, and the flag is not reset by PeerGone.
      if (ptyTaken_) return -1;
      ptyTaken_ = true;
      peer = where_;
      return ptyMaster_;
    case Kind::Listen: {
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      // The listener is non-blocking, so this returns at once with -1 when nobody is waiting.
      int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return -1;
      int one = 1;
      // Small frames go out at once instead of being held back to be merged with later ones.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      peer = NameOf(reinterpret_cast<sockaddr*>(&from), length);
      return fd;
    }
    case Kind::Connect: {
      if (nowMs < nextDialMs_) return -1;
      // Set before the attempt, so a failed one also waits: after a try at 1000 the next comes no
      // earlier than 1500.
      nextDialMs_ = nowMs + 500;
      addrinfo* list = nullptr;
      try {
        list = Lookup(host_, port_, false);
      } catch (const std::exception&) {
        // A failed lookup counts as "no peer yet" and is tried again at the next dial.
        return -1;
      }
      int fd = socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The socket is still blocking here, so connect returns the final outcome; it is made
      // non-blocking only afterwards.
      if (fd >= 0 && connect(fd, list->ai_addr, list->ai_addrlen) != 0) {
        close(fd);
        fd = -1;
      }
      freeaddrinfo(list);
      if (fd < 0) return -1;
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      peer = where_;
      return fd;
    }
  }
  return -1;
}

void Transport::PeerGone(int fd, int64_t nowMs) {
  if (kind_ == Kind::Pty) return;  // the terminal stays
  close(fd);
  // Gives the host a second before it is dialled again. Only the Connect kind reads this value.
  nextDialMs_ = nowMs + 1000;
}

}  // namespace exchange_sim
