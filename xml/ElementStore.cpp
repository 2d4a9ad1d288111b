#include "xml/ElementStore.h"

#include <algorithm>

namespace kelvaro {

ElementStore::~ElementStore() {
  if (capacity_ > 0) {
    const int32_t used = ((capacity_ - 1) >> BlockShift) + 1;
    for (int32_t b = 0; b < used; ++b) FreeBlock(blocks_[b]);
  }
  if (blocks_ != inlineTable_) delete[] blocks_;
}

// Block 0 of up to InlineRecords records is the inline one; every other
// block, and a larger block 0, comes from the heap.
ElementRecord* ElementStore::NewBlock(int32_t index, int32_t records) {
  if (index == 0 && records <= InlineRecords) return inlineBlock_;
  return new ElementRecord[static_cast<size_t>(records)];
}

void ElementStore::FreeBlock(ElementRecord* block) {
  if (block != inlineBlock_) delete[] block;
}

void ElementStore::Grow(int32_t wanted) {
  if (capacity_ >= wanted) return;
  const int32_t lastOld = capacity_ > 0 ? (capacity_ - 1) >> BlockShift : 0;
  int32_t lastNew = (wanted - 1) >> BlockShift;
  if (lastNew > lastOld + 1) {
    // One block per growth keeps the cost of any one growth bounded.
    lastNew = lastOld + 1;
    wanted = (lastNew + 1) * BlockRecords;
  }

  if (blockSlots_ <= lastNew) {
    const int32_t slots = 2 * lastNew + 4;
    auto** table = slots <= InlineSlots ? inlineTable_ : new ElementRecord*[static_cast<size_t>(slots)]();
    if (capacity_ > 0 && table != blocks_) std::copy(blocks_, blocks_ + lastOld + 1, table);
    if (blocks_ != inlineTable_) delete[] blocks_;
    blocks_ = table;
    blockSlots_ = slots;
  }

  const int32_t inLast = capacity_ - lastOld * BlockRecords;  // records in the old last block
  const int32_t needLast = wanted - lastNew * BlockRecords;   // records the new last block holds

  if (lastNew > lastOld && inLast < BlockRecords) {
    // The old last block was short: it becomes a full one.
    auto* full = NewBlock(lastOld, BlockRecords);
    if (inLast > 0) std::copy(blocks_[lastOld], blocks_[lastOld] + inLast, full);
    FreeBlock(blocks_[lastOld]);
    blocks_[lastOld] = full;
  }
  ElementRecord* block = NewBlock(lastNew, needLast);
  if (lastNew == lastOld && capacity_ > 0 && block != blocks_[lastOld]) {
    // The last block is replaced by a larger one (an inline block that
    // still suffices simply stays where it is).
    if (inLast > 0) std::copy(blocks_[lastOld], blocks_[lastOld] + inLast, block);
    FreeBlock(blocks_[lastOld]);
  }
  blocks_[lastNew] = block;
  capacity_ = wanted;
}

}  // namespace kelvaro
