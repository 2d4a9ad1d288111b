// The simulated exchange's end of the wire: a TCP server (one peer at a
// time), a TCP client that dials a listening host, or a pseudo-terminal
// whose other end the host opens as a serial line.
#pragma once

#include <cstdint>
#include <string>

namespace exchange_sim {

class Transport {
 public:
  enum class Kind { Listen, Connect, Pty };

  // Sets up the listener or the terminal; throws std::runtime_error.
  Transport(Kind kind, const std::string& address);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // What a host needs to reach the exchange: "ADDR:PORT" or the terminal's path.
  const std::string& Where() const { return where_; }
  Kind kind() const { return kind_; }

  // The descriptor to wait on for a new peer (-1 when none is awaited now).
  int WaitFd() const;
  // Takes a new peer when one is there; returns its fd or -1.  peer names it.
  int TakePeer(std::string& peer, int64_t nowMs);
  // The connection to the peer ends (a drop, or the peer left).
  void PeerGone(int fd, int64_t nowMs);
  // A pseudo-terminal cannot be hung up and re-dialled.
  bool CanDrop() const { return kind_ != Kind::Pty; }

 private:
  Kind kind_;
  std::string where_;
  std::string host_, port_;
  int listener_ = -1;
  int ptyMaster_ = -1;
  int ptySlave_ = -1;
  bool ptyTaken_ = false;
  int64_t nextDialMs_ = 0;
};

}  // namespace exchange_sim
