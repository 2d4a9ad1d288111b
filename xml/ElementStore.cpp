#include "xml/ElementStore.h"

#include <algorithm>

namespace kelvaro {

ElementStore::~ElementStore() {
  if (capacity_ > 0) {
    const int32_t used = ((capacity_ - 1) >> BlockShift) + 1;
    for (int32_t b = 0; b < used; ++b) delete[] blocks_[b];
  }
  delete[] blocks_;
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
    auto** table = new ElementRecord*[static_cast<size_t>(slots)]();
    if (capacity_ > 0) std::copy(blocks_, blocks_ + lastOld + 1, table);
    delete[] blocks_;
    blocks_ = table;
    blockSlots_ = slots;
  }

  const int32_t inLast = capacity_ - lastOld * BlockRecords;  // records in the old last block
  const int32_t needLast = wanted - lastNew * BlockRecords;   // records the new last block holds

  if (lastNew > lastOld && inLast < BlockRecords) {
    // The old last block was short: it becomes a full one.
    auto* full = new ElementRecord[BlockRecords];
    if (inLast > 0) std::copy(blocks_[lastOld], blocks_[lastOld] + inLast, full);
    delete[] blocks_[lastOld];
    blocks_[lastOld] = full;
  }
  auto* block = new ElementRecord[static_cast<size_t>(needLast)];
  if (lastNew == lastOld) {
    if (inLast > 0) std::copy(blocks_[lastOld], blocks_[lastOld] + inLast, block);
    delete[] blocks_[lastOld];
  }
  blocks_[lastNew] = block;
  capacity_ = wanted;
}

}  // namespace kelvaro
