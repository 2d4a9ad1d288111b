// The link as a TCP client of the exchange: connects to the primary
// address, fails over to a standby address, and reconnects after a loss
// with a back-off from 1 s doubling to 30 s.
#pragma once

#include <vector>

#include "base/NetAddress.h"
#include "link/StreamLink.h"

namespace kelvaro::host {

class TcpClientLink : public StreamLink {
 public:
  TcpClientLink(EventLogSink& log, std::vector<NetAddress> addresses);
  ~TcpClientLink() override;

 protected:
  bool Establish(int waitMs) override;
  void Dropped() override;

 private:
  bool StartConnect();
  bool FinishConnect(int waitMs);
  void AttemptFailed(const std::string& why);

  std::vector<NetAddress> addresses_;
  size_t current_ = 0;       // the address tried now or next
  size_t failedInRound_ = 0; // failed attempts since the last success or round
  int backoffMs_ = 1000;
  int64_t nextAttemptMs_ = 0;
  int connecting_ = -1;       // socket with a connect in progress
  int64_t connectDeadlineMs_ = 0;
  std::string target_;
};

}  // namespace kelvaro::host
