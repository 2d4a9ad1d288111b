// Which open element an end tag closes, found without walking the stack.
//
// An end tag closes the innermost open element whose start-tag name it
// matches by NameMatches: the end tag's name must equal the start tag's
// name, or a prefix of it that stops before one of "=[]" (a start-tag name
// never holds white space or '/').  So every start-tag name has a few keys
// (itself and those prefixes), and an end tag is a lookup of one key.
//
// Walking the stack costs nothing in a message, where a handful of elements
// are open; but an end tag that matches nothing walks all of them, and a
// text of many unclosed start tags followed by many stray end tags costs
// their product.  The tree builder therefore walks only the innermost few
// levels, and once a search has to look deeper it switches this index on
// for the rest of the parse: from then on every push and pop keeps it up to
// date and every end tag is one lookup, so the parse stays linear in the
// text whatever its shape.
//
// Keys are hashed with a polynomial whose base is drawn at random each time
// the index is switched on, so no text can be made to collide on purpose;
// every hit is confirmed with EndTagCloses, so a chance collision costs a
// step, never a wrong answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvaro {

// Inside a start-tag name, a byte before which an end tag's name may stop.
constexpr bool EndsNameKey(unsigned char c) { return c == '=' || c == '[' || c == ']'; }

// True when an end tag whose name is the spanLength bytes at span closes
// an element whose start-tag name is the nameLength bytes at name: the two
// are equal, or the span is a key of the name.  This is NameMatches with
// the start-tag name as the asked name, read in place.
inline bool EndTagCloses(const char* span, int32_t spanLength, const char* name, int32_t nameLength) {
  if (spanLength > nameLength) return false;
  for (int32_t i = 0; i < spanLength; ++i) {
    if (span[i] != name[i]) return false;
  }
  return spanLength == nameLength || EndsNameKey(static_cast<unsigned char>(name[spanLength]));
}

class OpenElementIndex {
 public:
  bool active() const { return active_; }

  // Switches the index on; the caller then pushes every open level,
  // outermost first.
  void Activate();

  // A level opens above the last one pushed (the first is level 1), with
  // the start-tag name given.
  void Push(const char* name, int32_t length);
  // The innermost level, the last pushed, is closed.
  void Pop();

  // The innermost open level that an end tag named by the span closes, or
  // 0.  closes(level) tells whether it closes that level (EndTagCloses).
  template <typename Closes>
  int32_t Innermost(const char* span, int32_t length, Closes closes) const;

 private:
  struct Key {
    uint64_t hash;
    int32_t below;  // the next level down that has a key of this hash; 0 = none
  };
  struct Slot {
    uint64_t hash;
    int32_t top;  // the innermost open level with a key of this hash; 0 = none now
    bool used;
  };

  static constexpr int kFirstSlotBits = 6;

  uint64_t HashStep(uint64_t hash, unsigned char byte) const;
  size_t Probe(uint64_t hash) const;  // the slot of hash, or the free one where it would go
  Slot& SlotFor(uint64_t hash);       // the slot of hash, made if need be
  const Slot* FindSlot(uint64_t hash) const;
  int32_t Below(int32_t level, uint64_t hash) const;

  bool active_ = false;
  uint32_t baseLow_ = 0, baseHigh_ = 0;  // the two polynomials' bases, drawn on Activate
  std::vector<Key> keys_;                // the keys of every open level, outermost first
  std::vector<int32_t> firstKey_;        // level L's keys start at keys_[firstKey_[L - 1]]
  std::vector<Slot> slots_;              // open addressing, 2^slotBits_ of them, at most half used
  int slotBits_ = 0;
  size_t usedSlots_ = 0;
};

template <typename Closes>
int32_t OpenElementIndex::Innermost(const char* span, int32_t length, Closes closes) const {
  if (length <= 0) return 0;  // a start-tag name is never empty, nor any of its keys
  uint64_t hash = 0;
  for (int32_t i = 0; i < length; ++i) hash = HashStep(hash, static_cast<unsigned char>(span[i]));
  const Slot* slot = FindSlot(hash);
  if (slot == nullptr) return 0;
  for (int32_t level = slot->top; level != 0; level = Below(level, hash)) {
    if (closes(level)) return level;
  }
  return 0;
}

}  // namespace kelvaro
