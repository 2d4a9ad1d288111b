#include "connection/ReceiveBuffer.h"

#include <algorithm>

#include "connection/AsciiCase.h"

namespace kelvaro {
namespace {

constexpr std::string_view kStartTag = "<Msg ";  // the blank belongs to it: "<Msgx" starts nothing
constexpr std::string_view kEndTag = "</Msg>";

// The first position from which a search of text must be repeated once
// more bytes arrive: a match may still begin in the last needle-1 bytes.
size_t ResumePoint(size_t size, std::string_view needle, size_t floor) {
  const size_t overlap = needle.size() - 1;
  return std::max(floor, size > overlap ? size - overlap : size_t{0});
}

}  // namespace

void ReceiveBuffer::Clear() {
  bytes_.clear();
  head_ = 0;
  startSearch_ = 0;
  messageStart_ = std::string::npos;
  endSearch_ = 0;
}

void ReceiveBuffer::DropFront(size_t end) {
  // The one move of the remaining bytes per cutting pass.
  bytes_.erase(0, end);
  head_ = 0;
  startSearch_ -= std::min(startSearch_, end);
  if (messageStart_ != std::string::npos) {
    messageStart_ -= end;
    endSearch_ -= end;
  }
}

ReceiveBuffer::Piece ReceiveBuffer::Cut() {
  const std::string_view all(bytes_);
  Piece piece;

  if (messageStart_ == std::string::npos) {
    const long start = FindNoCase(kStartTag, all, static_cast<long>(startSearch_));
    if (start < 0) {
      // '...' with no "<Msg ": none of it can ever belong to a message
      // except a tail that may be the beginning of the tag ('...<Ms').
      size_t keep = ResumePoint(all.size(), kStartTag, head_);
      const size_t open = all.find('<', keep);
      keep = open == std::string_view::npos ? all.size() : open;
      DropFront(keep);
      return piece;
    }
    messageStart_ = static_cast<size_t>(start);
    endSearch_ = messageStart_;
  }

  const long end = FindNoCase(kEndTag, all, static_cast<long>(endSearch_));
  if (end < 0) {
    // '...<Msg ...' unfinished: it waits at the front for its end, unless
    // it has already grown too long to be taken.
    const size_t unfinished = all.size() - messageStart_;
    if (unfinished > kMaxMessageBytes) {
      piece.kind = Piece::DroppedUnfinished;
      piece.length = unfinished;
      head_ = startSearch_ = all.size();
      messageStart_ = std::string::npos;
      return piece;
    }
    endSearch_ = ResumePoint(all.size(), kEndTag, messageStart_);
    DropFront(messageStart_);
    return piece;
  }

  // '<Msg ...</Msg>' complete.
  const size_t stop = static_cast<size_t>(end) + kEndTag.size();
  piece.length = stop - messageStart_;
  if (piece.length > kMaxMessageBytes) {
    piece.kind = Piece::DroppedTooLong;
  } else {
    piece.kind = Piece::Message;
    piece.text = all.substr(messageStart_, piece.length);
  }
  head_ = stop;
  // The line feed that ends every message is skipped at once; any other
  // bytes before the next "<Msg " are passed over by the next search.
  if (head_ < all.size() && all[head_] == '\n') ++head_;
  startSearch_ = head_;
  messageStart_ = std::string::npos;
  return piece;
}

}  // namespace kelvaro
