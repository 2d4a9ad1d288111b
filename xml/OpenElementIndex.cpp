#include "xml/OpenElementIndex.h"

#include <chrono>
#include <random>


namespace kelvaro {
namespace {

// Each half of a hash is a polynomial in its own base modulo 2^31 - 1, so
// that every product fits 64 bits on every target.
constexpr uint64_t kModulus = (uint64_t{1} << 31) - 1;

uint64_t Step(uint64_t hash, uint64_t base, unsigned char byte) {
  uint64_t x = hash * base + byte;
  x = (x & kModulus) + (x >> 31);
  x = (x & kModulus) + (x >> 31);
  return x >= kModulus ? x - kModulus : x;
}

}  // namespace

void OpenElementIndex::Activate(int32_t openLevels) {
  // A base the text cannot know, drawn only when a text needs the index.
  // Should random_device fail, the time and an address of this call still
  // differ from run to run.
  uint64_t seed;
  try {
    std::random_device device;
    seed = (uint64_t{device()} << 32) ^ device();
  } catch (...) {
    seed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&seed)) * 0x9E3779B97F4A7C15u ^
           static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  baseLow_ = static_cast<uint32_t>(256 + (seed & 0xFFFFFFFF) % (kModulus - 512));
  baseHigh_ = static_cast<uint32_t>(256 + (seed >> 32) % (kModulus - 512));
  keys_.clear();
  firstKey_.clear();
  keys_.reserve(static_cast<size_t>(openLevels) + 64);
  firstKey_.reserve(static_cast<size_t>(openLevels) + 64);
  slots_.assign(size_t{1} << kFirstSlotBits, Slot{});
  slotBits_ = kFirstSlotBits;
  usedSlots_ = 0;
  active_ = true;
}

uint64_t OpenElementIndex::HashStep(uint64_t hash, unsigned char byte) const {
  return (Step(hash >> 32, baseHigh_, byte) << 32) | Step(hash & 0xFFFFFFFF, baseLow_, byte);
}

size_t OpenElementIndex::Probe(uint64_t hash) const {
  // Fibonacci hashing: the top bits of the product spread the keys however
  // the polynomial left them.
  const size_t mask = slots_.size() - 1;
  for (size_t i = static_cast<size_t>((hash * 0x9E3779B97F4A7C15u) >> (64 - slotBits_));; i = (i + 1) & mask) {
    if (!slots_[i].used || slots_[i].hash == hash) return i;
  }
}

const OpenElementIndex::Slot* OpenElementIndex::FindSlot(uint64_t hash) const {
  const Slot& slot = slots_[Probe(hash)];
  return slot.used ? &slot : nullptr;
}

OpenElementIndex::Slot& OpenElementIndex::SlotFor(uint64_t hash) {
  size_t i = Probe(hash);
  if (slots_[i].used) return slots_[i];
  if (2 * (usedSlots_ + 1) > slots_.size()) {
    // Slots are never given back (a key whose last level closed keeps its
    // slot with top 0), so the table grows with the distinct keys of the
    // text, which are fewer than its bytes.
    std::vector<Slot> old(slots_.size() * 2, Slot{});
    old.swap(slots_);
    ++slotBits_;
    for (const Slot& slot : old) {
      if (slot.used) slots_[Probe(slot.hash)] = slot;
    }
    i = Probe(hash);
  }
  slots_[i] = Slot{hash, 0, true};
  ++usedSlots_;
  return slots_[i];
}

void OpenElementIndex::Push(const char* name, int32_t length) {
  firstKey_.push_back(static_cast<int32_t>(keys_.size()));
  uint64_t hash = 0;
  for (int32_t i = 0; i < length; ++i) {
    hash = HashStep(hash, static_cast<unsigned char>(name[i]));
    if (i + 1 == length || EndsNameKey(static_cast<unsigned char>(name[i + 1]))) {
      Slot& slot = SlotFor(hash);
      keys_.push_back(Key{hash, slot.top});
      slot.top = static_cast<int32_t>(firstKey_.size());
    }
  }
}

void OpenElementIndex::Pop() {
  const size_t first = static_cast<size_t>(firstKey_.back());
  // Undone in reverse, so that two keys of one level with the same hash
  // leave the slot as it was before the level came.
  for (size_t k = keys_.size(); k > first; --k) slots_[Probe(keys_[k - 1].hash)].top = keys_[k - 1].below;
  keys_.resize(first);
  firstKey_.pop_back();
}

int32_t OpenElementIndex::Below(int32_t level, uint64_t hash) const {
  const size_t first = static_cast<size_t>(firstKey_[static_cast<size_t>(level) - 1]);
  const size_t end = static_cast<size_t>(level) < firstKey_.size() ? static_cast<size_t>(firstKey_[level])
                                                                    : keys_.size();
  for (size_t k = first; k < end; ++k) {
    if (keys_[k].hash == hash) return keys_[k].below;
  }
  return 0;
}

}  // namespace kelvaro
