// The host's link to the exchange, as the driver's link callbacks see it.
//
// A StreamLink owns one byte-stream file descriptor at a time (a TCP
// connection or a serial line).  Each transport (TcpClientLink,
// TcpServerLink, SerialLink) says only how a stream is established; reading,
// writing and the state reported to PollLink are the same for all.
//
// Everything here runs on the driver's thread: no locking.
#pragma once

#include <cstdint>
#include <string>

#include "log/EventLogSink.h"

namespace kelvaro::host {

class StreamLink {
 public:
  explicit StreamLink(EventLogSink& log) : log_(log) {}
  virtual ~StreamLink();
  StreamLink(const StreamLink&) = delete;
  StreamLink& operator=(const StreamLink&) = delete;

  // PollLink: -1 down, 1 established since the previous poll, 0 up and
  // unchanged.  While down it tries to establish the stream, waiting a few
  // tens of milliseconds at most, so a driver polling a dead link idles.
  int Poll();

  // ReadByte: 0 and a byte, -99 when the stream failed, 1 when no byte came
  // within a short wait.  Inside a frame (after STX, before ETX) the wait is
  // longer: the driver expects a frame's bytes to arrive together.
  int ReadByte(unsigned char* out);

  // SendData: 0 sent, -99 the stream failed (it is then dropped), 1 nothing
  // could be sent within the write time limit.
  int Send(const char* bytes, int length);

  // CloseLink: drops the stream; the transport re-establishes it later.
  void Close();

  // The first attempt to establish the stream before the driver starts, so
  // that a reachable exchange is reported as a connection, not a recovery.
  void EstablishAtStart(int waitMs);

  // The far end of the stream now up, or of the last one ("" before any).
  const std::string& Peer() const { return peer_; }

 protected:
  // Tries to make fd_ a usable stream, waiting at most waitMs; true when it
  // did (fd_ set, peer described in peer_).
  virtual bool Establish(int waitMs) = 0;
  // The stream was dropped (by a failure or CloseLink); schedule the next try.
  virtual void Dropped() {}
  // Called on every poll while the stream is up (a server turns away
  // further peers here).
  virtual void WhileUp() {}
  // A serial line reads 0 bytes when merely idle; a socket only at its end.
  virtual bool ZeroReadIsEnd() const { return true; }
  virtual bool IsSocket() const { return true; }

  static int64_t NowMs();
  EventLogSink& log_;
  int fd_ = -1;
  std::string peer_;

 private:
  void Drop(const std::string& why);
  bool PeerGone();
  bool fresh_ = false;   // established and not yet reported by Poll
  bool failed_ = false;  // a read or write saw the stream fail
  bool inFrame_ = false;
  int64_t lastHangUpCheckMs_ = 0;
  unsigned char buffer_[4096];
  size_t bufferLength_ = 0;
  size_t bufferPos_ = 0;
};

}  // namespace kelvaro::host
