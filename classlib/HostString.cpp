// The shared string object: a header with the reference count and the length
// sits in front of the text, and HostString holds the address of the text.
// The empty string is one static text that is never counted or freed, so a
// cleared record needs no allocation at all.

#include "kelvaro/classlib.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

struct StringHeader {
  std::atomic<long> references;  // owners of this value; freed when it drops to 0
  size_t length;                 // bytes of text, without the NUL
};

// The shared empty text: its own header exists only so that
// HeaderOf() is valid for it too; its count is never touched.
struct EmptyString {
  StringHeader header{};
  char text[1] = {0};
};
EmptyString emptyString;

std::atomic<long> liveStrings{0};  // allocated values, for leak checks

StringHeader* HeaderOf(const char* text) {
  return reinterpret_cast<StringHeader*>(const_cast<char*>(text) - sizeof(StringHeader));
}

bool IsEmptyText(const char* text) { return text == emptyString.text || text == nullptr; }

char* NewValue(const char* bytes, size_t length) {
  if (length == 0) return emptyString.text;
  void* block = std::malloc(sizeof(StringHeader) + length + 1);
  if (block == nullptr) throw std::bad_alloc();
  auto* header = new (block) StringHeader{};
  header->references.store(1, std::memory_order_relaxed);
  header->length = length;
  char* text = static_cast<char*>(block) + sizeof(StringHeader);
  std::memcpy(text, bytes, length);
  text[length] = '\0';
  liveStrings.fetch_add(1, std::memory_order_relaxed);
  return text;
}

void DropReference(char* text) {
  if (IsEmptyText(text)) return;
  StringHeader* header = HeaderOf(text);
  if (header->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    header->~StringHeader();
    std::free(header);
    liveStrings.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace

extern "C" {

void KELVARO_CALL HostStringInit(HostString* s) { s->text = emptyString.text; }

void KELVARO_CALL HostStringAssignBytes(HostString* s, const char* bytes, size_t length) {
  // Build the new value before dropping the old one: bytes may point into it.
  char* value = NewValue(bytes, bytes == nullptr ? 0 : length);
  DropReference(s->text);
  s->text = value;
}

void KELVARO_CALL HostStringAssign(HostString* s, const char* text) {
  HostStringAssignBytes(s, text, text == nullptr ? 0 : std::strlen(text));
}

void KELVARO_CALL HostStringRelease(HostString* s) {
  DropReference(s->text);
  s->text = emptyString.text;
}

HostString KELVARO_CALL HostStringCopy(const HostString* s) {
  HostString copy{emptyString.text};
  if (!IsEmptyText(s->text)) {
    HeaderOf(s->text)->references.fetch_add(1, std::memory_order_relaxed);
    copy.text = s->text;
  }
  return copy;
}

size_t KELVARO_CALL HostStringLength(const HostString* s) {
  return IsEmptyText(s->text) ? 0 : HeaderOf(s->text)->length;
}

long KELVARO_CALL HostStringLiveCount(void) { return liveStrings.load(std::memory_order_relaxed); }

}  // extern "C"
