// Received payload bytes that have not yet been cut into messages, the
// queue of complete message texts waiting to be handed out, and where the
// byte reader stands in the framing.  All three are part of the connection
// state and live from one receive call to the next.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace kelvaro {

// The longest message text the driver takes.  Longer ones are dropped, so
// that a peer that never closes its message cannot make memory grow
// without bound.
constexpr size_t kMaxMessageBytes = size_t{1} << 20;

// Payload bytes and the cutting of message texts out of them.  A message
// text runs from "<Msg " to the first "</Msg>" after it, both found
// ignoring the case of ASCII letters; bytes outside such texts are never
// part of a message and are dropped.
//
// The cost of cutting is linear in the bytes received: the searches resume
// where the last one stopped, bytes before a message are only counted past
// while several messages are cut, and the consumed front is dropped once
// per cutting pass rather than once per message.
class ReceiveBuffer {
 public:
  // What one Cut() found.
  struct Piece {
    enum Kind {
      None,     // nothing more to cut until more bytes arrive
      Message,  // a complete text in `text`
      DroppedUnfinished,  // an unfinished text grew past kMaxMessageBytes and was thrown away
      DroppedTooLong,     // a complete text longer than kMaxMessageBytes was thrown away
    };
    Kind kind = None;
    std::string_view text;  // Message: valid until the next Cut() or Append()
    size_t length = 0;      // bytes of the text (for a dropped unfinished one, so far)
  };

  void Clear();
  bool Empty() const { return bytes_.size() == head_; }
  size_t Size() const { return bytes_.size() - head_; }
  std::string_view Bytes() const { return std::string_view(bytes_).substr(head_); }

  void Append(std::string_view bytes) { bytes_.append(bytes); }

  // Cuts the next message text out of the buffer.  Call it until it gives
  // None: that last call also drops what can never become part of a
  // message (all but a tail that might begin "<Msg ", or the bytes before
  // an unfinished message), so the buffer then holds at most one unfinished
  // message of no more than kMaxMessageBytes and a few bytes.
  Piece Cut();

 private:
  void DropFront(size_t end);

  std::string bytes_;
  size_t head_ = 0;                        // bytes_[0, head_) are consumed, not yet erased
  size_t startSearch_ = 0;                 // no "<Msg " begins in [head_, startSearch_)
  size_t messageStart_ = std::string::npos;  // the "<Msg " of the unfinished message, if found
  size_t endSearch_ = 0;                   // no "</Msg>" begins in [messageStart_, endSearch_)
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
