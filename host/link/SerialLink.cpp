/*
 * Opens a terminal device, puts it in raw mode at the configured speed and hands the descriptor to
 * StreamLink through fd_. Establish is called again and again while the link is down, so a failed
 * try only records when the next one is due.
 */
#include "link/SerialLink.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kelvaro::host {

unsigned SerialLink::SpeedOf(int baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return 0;
  }
}

SerialLink::SerialLink(EventLogSink& log, std::string device, int baud)
    : StreamLink(log), device_(std::move(device)), baud_(baud) {}

bool SerialLink::Establish(int waitMs) {
  const int64_t now = NowMs();
  // The sleep is capped by waitMs so that the caller gets control back: with waitMs 20 and 7000 ms
  // still to go, it lasts 20 ms.
  if (now < nextAttemptMs_) {
    ::poll(nullptr, 0, static_cast<int>(std::min<int64_t>(waitMs, nextAttemptMs_ - now)));
    return false;
  }
  std::string why;
  // O_NOCTTY keeps the device from becoming the process's controlling terminal; O_NONBLOCK keeps
  // open from waiting for a carrier.
  int fd = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios tio{};
  if (fd < 0) {
    why = strerror(errno);
  } else if (!isatty(fd) || tcgetattr(fd, &tio) != 0) {
    why = "not a serial line";
  } else {
    cfmakeraw(&tio);  // 8 data bits, no parity, no echo, no line editing
    tio.c_cflag &= ~(CSTOPB | CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, SpeedOf(baud_));
    cfsetospeed(&tio, SpeedOf(baud_));
    if (tcsetattr(fd, TCSANOW, &tio) != 0) why = std::string("cannot set the line: ") + strerror(errno);
  }
  if (!why.empty()) {
    if (fd >= 0) ::close(fd);
    log_.Host("cannot open " + device_ + ": " + why + "; next attempt in " +
              std::to_string(backoffMs_ / 1000) + " s",
              LogLevel::Warning);
    // The delay just logged is used before it doubles: successive failures wait 1, 2, 4, 8, 16,
    // then 30 s.
    nextAttemptMs_ = NowMs() + backoffMs_;
    backoffMs_ = std::min(backoffMs_ * 2, 30000);
    return false;
  }
  fd_ = fd;
  peer_ = device_ + " at " + std::to_string(baud_) + " baud";
  backoffMs_ = 1000;
  return true;
}

void SerialLink::Dropped() { nextAttemptMs_ = NowMs() + 1000; }

}  // namespace kelvaro::host
