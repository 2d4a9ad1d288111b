// The link as a TCP server for an exchange that dials in.  One peer at a
// time: while one is connected, further connections are accepted and
// closed at once, so a second exchange learns it is not wanted.
#pragma once

#include "NetAddress.h"
#include "StreamLink.h"

namespace kelvaro::host {

class TcpServerLink : public StreamLink {
 public:
  // Binds and listens; throws std::runtime_error when it cannot.
  TcpServerLink(EventLogSink& log, const NetAddress& address);
  ~TcpServerLink() override;

  // The address actually bound (the port chosen when 0 was asked for).
  const std::string& BoundAddress() const { return bound_; }

 protected:
  bool Establish(int waitMs) override;
  void WhileUp() override;

 private:
  int AcceptOne(std::string& peer);
  int listener_ = -1;
  std::string bound_;
};

}  // namespace kelvaro::host
