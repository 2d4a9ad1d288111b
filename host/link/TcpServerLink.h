// The link as a TCP server for an exchange that dials in.  One peer at a
// time: while one is connected, further connections are accepted and
// closed at once, so a second exchange learns it is not wanted.  With a
// list of allowed peers (the exchange and its standby), a connection from
// any other address is refused at once: whoever reaches the port first
// would otherwise post calls to the guests' bills.
#pragma once

#include <vector>

#include "base/NetAddress.h"
#include "link/StreamLink.h"

namespace kelvaro::host {

class TcpServerLink : public StreamLink {
 public:
  // Binds and listens; throws std::runtime_error when it cannot.  An empty
  // allowed list lets anyone in (and says so when the address is not
  // loopback).
  TcpServerLink(EventLogSink& log, const NetAddress& address, std::vector<IpAddress> allowed);
  ~TcpServerLink() override;

  // The address actually bound (the port chosen when 0 was asked for).
  const std::string& BoundAddress() const { return bound_; }

  // Who may connect, for the status: "ADDR, ADDR", or a warning when
  // anyone beyond this machine may.
  std::string AdmissionText() const;
  bool OpenToAnyone() const { return openToAnyone_; }

 protected:
  bool Establish(int waitMs) override;
  void WhileUp() override;

 private:
  // An accepted connection from an allowed peer (-1 when none), its
  // address in peer; a refused one is closed and logged here.
  int AcceptOne(std::string& peer);
  int listener_ = -1;
  std::string bound_;
  std::vector<IpAddress> allowed_;
  bool openToAnyone_ = false;  // not loopback and no allowed list
};

}  // namespace kelvaro::host
