// The element records of a parsed document and the store that holds them.
//
// Records live in blocks of 65,536 so that growing the store never moves
// more than one block: records in full blocks stay where they are.  Records
// link to each other by index, never by address, so the one block that does
// move takes nothing with it.
#pragma once

#include <cstdint>

namespace kelvaro {

// ElementRecord::flags.  The low 16 bits are the depth.
constexpr uint32_t DepthMask = 0xFFFF;
constexpr uint32_t FirstChildFlag = 0x80000;     // was its parent's first child
constexpr uint32_t NotEndedFlag = 0x100000;      // closed without its end tag
constexpr uint32_t ErrorInsideFlag = 0x200000;   // an error met while it was innermost open
constexpr uint32_t DocumentErrorFlag = 0x800000; // on record 0: the parse met an error

// tagLengths packs the start tag's length in bits 0-21 and the end tag's in
// bits 22-31.
constexpr uint32_t StartTagLengthMask = 0x3FFFFF;
constexpr int EndTagLengthShift = 22;
constexpr uint32_t EndTagLengthMax = 0x3FF;

// One element, by offsets into the document text.  Record 0 stands for the
// document itself: only its length, flags and firstChild are used.
struct ElementRecord {
  int32_t start;        // offset of the '<' of the start tag
  int32_t length;       // through the end tag's '>'; start tag alone when empty or not ended
  uint32_t tagLengths;  // start-tag length (bits 0-21), end-tag length (bits 22-31)
  uint32_t flags;       // depth in bits 0-15 and the flags above
  int32_t parent;       // 0 for a top-level element
  int32_t firstChild;   // 0 = none
  int32_t next;         // next sibling; 0 = none
  int32_t prev;         // previous sibling; in the first child: the last child
};
static_assert(sizeof(ElementRecord) == 32, "eight 32-bit fields");

// Packs tag lengths, saturating each at what its bits can hold, so that an
// overlong tag can never spill into the other field.
inline uint32_t PackTagLengths(int32_t startTag, int32_t endTag) {
  const uint32_t s = startTag > static_cast<int32_t>(StartTagLengthMask) ? StartTagLengthMask
                                                                         : static_cast<uint32_t>(startTag);
  const uint32_t e = endTag > static_cast<int32_t>(EndTagLengthMax) ? EndTagLengthMax
                                                                    : static_cast<uint32_t>(endTag);
  return s | (e << EndTagLengthShift);
}
inline uint32_t StartTagLength(const ElementRecord& r) { return r.tagLengths & StartTagLengthMask; }
inline uint32_t EndTagLength(const ElementRecord& r) { return r.tagLengths >> EndTagLengthShift; }
inline uint32_t Depth(const ElementRecord& r) { return r.flags & DepthMask; }

class ElementStore {
 public:
  static constexpr int BlockShift = 16;
  static constexpr int32_t BlockRecords = 1 << BlockShift;  // 65,536
  static constexpr int32_t SlotMask = BlockRecords - 1;

  ElementStore() = default;
  ~ElementStore();
  ElementStore(const ElementStore&) = delete;
  ElementStore& operator=(const ElementStore&) = delete;

  // Makes indexes 0 .. wanted - 1 addressable, adding at most one block per
  // call (so the capacity may end short of wanted, at the end of the block
  // added).  Existing records keep their contents; new ones are not
  // cleared.  The capacity never shrinks.  wanted must be positive.
  void Grow(int32_t wanted);

  // index must lie in 0 .. capacity() - 1.
  ElementRecord& operator[](int32_t index) { return blocks_[index >> BlockShift][index & SlotMask]; }
  const ElementRecord& operator[](int32_t index) const {
    return blocks_[index >> BlockShift][index & SlotMask];
  }

  int32_t capacity() const { return capacity_; }
  int32_t blockSlots() const { return blockSlots_; }

 private:
  // A message is a few hundred bytes and needs a handful of records: the
  // first block and the first table live inside the store while they are
  // that small, so a document made for one message allocates nothing.
  static constexpr int32_t InlineRecords = 32;
  static constexpr int32_t InlineSlots = 4;

  ElementRecord* NewBlock(int32_t index, int32_t records);
  void FreeBlock(ElementRecord* block);

  ElementRecord** blocks_ = nullptr;  // block b: records b * 65,536 onward
  int32_t capacity_ = 0;              // records allocated
  int32_t blockSlots_ = 0;            // entries in blocks_
  ElementRecord* inlineTable_[InlineSlots] = {};
  ElementRecord inlineBlock_[InlineRecords];
};

}  // namespace kelvaro
