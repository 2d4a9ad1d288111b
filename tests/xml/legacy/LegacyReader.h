// The reader as it was before the tree builder and the attribute read were
// made linear on every input, kept only so that the differential test can
// hold the two side by side.  Its tree builder walks the whole stack of open
// elements for every end tag, and its attribute read runs to the end of the
// text; both read the same tokens as the live scanner.
#pragma once

#include <cstdint>
#include <string>

#include "xml/ElementStore.h"
#include "xml/TextScanner.h"

namespace kelvaro::legacy {

class Document {
 public:
  Document() { LoadText(nullptr); }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  bool LoadText(const char* text);
  bool IsWellFormed() const;
  const std::string& ErrorText() const { return errorText_; }
  const std::string& Text() const { return text_; }
  const ElementRecord& Record(int32_t index) const { return store_[index]; }
  int32_t UsedCount() const { return usedCount_; }

 private:
  void GrowStore(int32_t wanted);
  int32_t BuildTree(int32_t base, TextCursor& cursor);

  std::string text_;
  std::string errorText_;
  int32_t usedCount_ = 0;
  ElementStore store_;
};

// The old FindAttribute: the start tag at cursor.nextOffset is read to its
// end or, where a quote or a '=' leads it on, on into the text beyond.
bool FindAttribute(TextCursor& cursor, const char* name);

}  // namespace kelvaro::legacy
