// The link over a serial line (or a pseudo-terminal): raw 8N1 at the given
// speed, no flow control.  A line that cannot be opened, or that hangs up,
// is tried again with the same back-off as a TCP client.
#pragma once

#include <string>

#include "link/StreamLink.h"

namespace kelvaro::host {

class SerialLink : public StreamLink {
 public:
  SerialLink(EventLogSink& log, std::string device, int baud);

  // The termios speed constant of a baud rate, or 0 when unsupported.
  static unsigned SpeedOf(int baud);

 protected:
  bool Establish(int waitMs) override;
  void Dropped() override;
  bool ZeroReadIsEnd() const override { return false; }
  bool IsSocket() const override { return false; }

 private:
  std::string device_;
  int baud_;
  int backoffMs_ = 1000;
  int64_t nextAttemptMs_ = 0;
};

}  // namespace kelvaro::host
