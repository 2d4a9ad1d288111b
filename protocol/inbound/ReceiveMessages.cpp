#include "protocol/inbound/ReceiveMessages.h"

#include <algorithm>

#include "connection/ConnectionState.h"
#include "connection/EventLog.h"
#include "connection/LinkCodes.h"
#include "connection/Trace.h"
#include "platform/Format.h"

namespace kelvaro {
namespace {

constexpr unsigned char kStx = 0x02;
constexpr unsigned char kEtx = 0x03;
constexpr int kHeaderBytes = 2;   // after STX; their meaning is the exchange's
constexpr int kFrameEnded = 0;    // reading stopped at an ETX or at the per-call bound
constexpr size_t kMaxBufferedBeforeCut = kMaxMessageBytes + kMaxBytesPerCall;

// For the front office when a message over the size bound is thrown away:
// "An unfinished message of %zu bytes was discarded" (the bytes so far) and
// "A message too long, of %zu bytes, was discarded".
constexpr char kDroppedUnfinished[] = "Odba\xE8" "ena je nepotpuna poruka od %zu bajtova";
constexpr char kDroppedTooLong[] = "Odba\xE8" "ena je preduga poruka od %zu bajtova";

// Reads bytes into payload until the frame ends, ReadByte has nothing (its
// result is returned), or the per-call bound is reached.  The bytes gather
// in a block on the stack and go to payload a block at a time: growing the
// string byte by byte cost as much as the reading itself.  They reach the
// receive buffer only after the call's reading, so that while ReadByte runs
// the buffer holds what earlier calls left and never more.  The frame state
// is worked on in a local copy (the host's ReadByte cannot touch it) and
// stored back at the end.
int ReadPayload(const HostContext& context, std::string& payload) {
  FrameState frame = connection.frame;
  char block[1024];
  size_t used = 0;
  const auto flush = [&] {
    payload.append(block, used);
    used = 0;
  };
  size_t read = 0;  // ReadByte calls that gave a byte
  int ended = kFrameEnded;
  while (read < kMaxBytesPerCall) {
    unsigned char byte = 0;
    int result = 0;
    if (frame.position == FrameState::Inside) {
      // Inside a frame nearly every byte is payload: a run takes them with
      // one test each until the block is full, the call's bound is reached,
      // a read fails or a byte no greater than ETX (STX, ETX or one of the
      // two below them) comes.  That last byte goes the general way below.
      char* const run = block + used;
      char* const stop = run + std::min(sizeof block - used, kMaxBytesPerCall - read);
      char* next = run;
      for (;;) {
        byte = 0;
        result = context.ReadByte(context.hostHandle, &byte);
        if (result != 0 || byte <= kEtx) break;
        *next = static_cast<char>(byte);
        if (++next == stop) break;
      }
      const auto inRun = static_cast<size_t>(next - run);
      used += inRun;
      read += inRun;
      if (used == sizeof block) flush();
      if (next == stop) continue;
    } else {
      result = context.ReadByte(context.hostHandle, &byte);
    }
    if (result != 0) {
      ended = result;
      break;
    }
    ++read;

    if (frame.position == FrameState::InHeader) {
      // Header bytes are dropped whatever they are, STX and ETX included.
      if (--frame.headerBytesLeft <= 0) frame.position = FrameState::Inside;
    } else if (byte == kStx) {
      // A new frame, also inside one: the payload so far stays.
      frame.position = FrameState::InHeader;
      frame.headerBytesLeft = kHeaderBytes;
    } else if (frame.position == FrameState::Outside) {
      // Noise between frames, an ETX outside a frame included.
    } else if (byte == kEtx) {
      frame.position = FrameState::Outside;
      break;
    } else {
      block[used++] = static_cast<char>(byte);
      if (used == sizeof block) flush();
    }
  }
  flush();
  connection.frame = frame;
  return ended;
}

// Moves every complete text from the receive buffer to the queue.
void CutMessages(const HostContext& context) {
  for (;;) {
    const ReceiveBuffer::Piece piece = connection.receiveBuffer.Cut();
    if (piece.kind == ReceiveBuffer::Piece::None) return;
    if (piece.kind == ReceiveBuffer::Piece::DroppedUnfinished) {
      LogEventNow(context, platform::Format(kDroppedUnfinished, piece.length));
      continue;
    }
    if (piece.kind == ReceiveBuffer::Piece::DroppedTooLong) {
      LogEventNow(context, platform::Format(kDroppedTooLong, piece.length));
      continue;
    }
    std::string event = "Primljen je paket: ";
    event.append(piece.text);
    LogEventNow(context, event);
    connection.inboundQueue.emplace_back(piece.text);
  }
}

bool HandOut(std::string& message) {
  if (connection.inboundQueue.empty()) return false;
  message = std::move(connection.inboundQueue.front());
  connection.inboundQueue.pop_front();
  return true;
}

}  // namespace

int ReceiveMessages(const HostContext& context, std::string& message) {
  // Texts cut earlier go first, without touching the link.
  if (HandOut(message)) return 0;

  std::string payload;
  const int ended = ReadPayload(context, payload);
  connection.receiveBuffer.Append(payload);
  if (!payload.empty()) WriteTrace(context, TraceReceived, payload);
  if (ended == kLinkFailed) {
    // What came before a link failure is cut by the next call.  A link that
    // fails after every few bytes would then never have its bytes cut, so
    // past the bound they are cut now: the buffer never holds more than an
    // over-long unfinished message and one call's bytes.
    if (connection.receiveBuffer.Size() > kMaxBufferedBeforeCut) CutMessages(context);
    return -1;
  }

  CutMessages(context);
  return HandOut(message) ? 0 : 1;
}

}  // namespace kelvaro
