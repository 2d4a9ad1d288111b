// Where the attributes of each start tag lie, noted while the scanner reads
// the tag, so that ReadAttribute need not read the tag again.
//
// Only tags of the plain shape are noted: the element's name, then
// attributes written name="value" or name='value' (white space before each
// name, none around the '='), then white space and '/' or '>'.  That is
// the shape of every message, and for it the spans give exactly what
// FindAttribute would read: the first attribute of the name asked for, its
// value between the quotes.  Any other tag (an unquoted value, an attribute
// without '=', a stray quote, a name holding '=' or '?', more than
// kMostNoted attributes) is marked irregular and read by FindAttribute as
// before.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kelvaro {

// A growable array whose first N entries live inside it: a document made
// for one message, as the protocol makes them, then allocates nothing.
template <typename T, size_t N>
class InlineArray {
 public:
  InlineArray() = default;
  InlineArray(const InlineArray&) = delete;
  InlineArray& operator=(const InlineArray&) = delete;

  size_t size() const { return size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  void clear() { size_ = 0; }
  void assign_one(const T& value) {  // the array becomes that one entry
    data_[0] = value;
    size_ = 1;
  }
  void shrink(size_t size) { size_ = size; }  // size <= size()
  void push_back(const T& value) {
    if (size_ == capacity_) Grow();
    data_[size_++] = value;
  }

 private:
  void Grow() {
    const size_t capacity = 2 * capacity_;
    auto heap = std::make_unique_for_overwrite<T[]>(capacity);  // every entry is written before it is read
    std::copy(data_, data_ + size_, heap.get());
    heap_ = std::move(heap);
    data_ = heap_.get();
    capacity_ = capacity;
  }

  T inline_[N];
  std::unique_ptr<T[]> heap_;
  T* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = N;
};

struct AttributeSpan {
  int32_t nameStart;    // offset of the name's first byte
  int32_t nameLength;   // its value starts nameLength + 2 bytes later, behind '="'
  int32_t valueLength;  // bytes between the quotes
  bool reference;       // the value holds an '&', so it may hold references to decode
};

class AttributeSpans {
 public:
  // An element's attributes: spans[first .. first + count - 1], or
  // irregular.
  struct Range {
    uint32_t first;
    uint32_t count;  // kIrregular: read the tag again
    bool regular() const { return count != kIrregular; }
  };

  // Forgets every tag, keeping the room; the document record's range is
  // the first.
  void Clear() {
    spans_.clear();
    ranges_.assign_one(Range{0, kIrregular});
    committed_ = 0;
  }

  // The scanner's side, for one start tag at a time.  (A tag that the
  // text cuts short is never followed by another, so what it noted is
  // simply never committed.)
  void BeginTag() { regular_ = true; }
  void Irregular() { regular_ = false; }
  // False once the tag holds more attributes than are worth noting: a tag
  // of thousands is read by FindAttribute, which costs no memory.
  bool Add(const AttributeSpan& span) {
    spans_.push_back(span);
    if (spans_.size() - committed_ > kMostNoted) regular_ = false;
    return regular_;
  }
  bool regular() const { return regular_; }

  // The tree builder's side: the tag just scanned belongs to the next
  // element, which is ranges_.size().
  void EndTag() {
    const size_t count = spans_.size() - committed_;
    if (regular_ && spans_.size() < kIrregular) {
      ranges_.push_back(Range{static_cast<uint32_t>(committed_), static_cast<uint32_t>(count)});
      committed_ = spans_.size();
    } else {
      ranges_.push_back(Range{0, kIrregular});
      spans_.shrink(committed_);
    }
  }

  Range RangeOf(int32_t element) const { return ranges_[static_cast<size_t>(element)]; }
  const AttributeSpan& operator[](uint32_t i) const { return spans_[i]; }

 private:
  static constexpr uint32_t kIrregular = UINT32_MAX;
  static constexpr size_t kMostNoted = 64;  // attributes noted in one tag

  InlineArray<AttributeSpan, 32> spans_;  // every regular tag's attributes, in document order
  InlineArray<Range, 16> ranges_;         // one per element, by index; 0 = the document record
  size_t committed_ = 0;                  // spans of tags whose element was made
  bool regular_ = true;                   // the tag being scanned is still plain
};

}  // namespace kelvaro
