// Received payload bytes that have not yet been cut into messages, and the
// queue of complete message texts waiting to be handed out.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

namespace kelvaro {

class ReceiveBuffer {
 public:
  void Clear() { bytes_.clear(); }
  bool Empty() const { return bytes_.empty(); }
  size_t Size() const { return bytes_.size(); }
  const std::string& Bytes() const { return bytes_; }
  void Append(char byte) { bytes_.push_back(byte); }

 private:
  std::string bytes_;
};

// Complete message texts, oldest first.
using InboundQueue = std::deque<std::string>;

// Where the byte reader stands in the framing, kept from one receive call to
// the next so that a frame split across calls loses nothing.
struct FrameState {
  enum Position { Outside, InHeader, Inside };
  Position position = Outside;
  int headerBytesLeft = 0;  // header bytes still to drop while InHeader
};

}  // namespace kelvaro
