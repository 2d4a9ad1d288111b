#include "base/Cp1250.h"

#include <iconv.h>

#include <cerrno>
#include <mutex>

namespace kelvaro::host {
namespace {

// One converter per direction, made on first use.  iconv_t keeps shift
// state, so each use is serialised and reset.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts all of text; an input byte that cannot be converted is handed
  // to onBad, which may append a replacement and returns false to give up.
  template <typename OnBad>
  bool Convert(std::string_view text, std::string& out, OnBad onBad) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cd_ == reinterpret_cast<iconv_t>(-1)) return false;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char buffer[256];
    while (inLeft > 0) {
      char* outPtr = buffer;
      size_t outLeft = sizeof buffer;
      size_t done = iconv(cd_, &in, &inLeft, &outPtr, &outLeft);
      out.append(buffer, static_cast<size_t>(outPtr - buffer));
      if (done != static_cast<size_t>(-1)) continue;
      if (errno == E2BIG) continue;
      if (!onBad(out)) return false;
      ++in;  // EILSEQ or EINVAL: skip the offending byte
      --inLeft;
    }
    return true;
  }

 private:
  iconv_t cd_;
  std::mutex mutex_;
};

// ASCII is the same text in both encodings, and most of what is converted
// (rooms, numbers, dates) is ASCII: it needs no converter, lock or copy
// through iconv.
bool IsAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

std::string Cp1250ToUtf8(std::string_view text) {
  if (IsAscii(text)) return std::string(text);
  static Converter converter("UTF-8", "CP1250");
  std::string out;
  if (!converter.Convert(text, out, [](std::string& o) {
        o += "\xEF\xBF\xBD";
        return true;
      })) {
    // No converter on this system: show ASCII, mark the rest.
    out.clear();
    for (unsigned char c : text) out += c < 0x80 ? std::string(1, static_cast<char>(c)) : "\xEF\xBF\xBD";
  }
  return out;
}

bool Utf8ToCp1250(std::string_view text, std::string& out) {
  if (IsAscii(text)) {
    out = std::string(text);
    return true;
  }
  static Converter converter("CP1250", "UTF-8");
  std::string converted;
  if (!converter.Convert(text, converted, [](std::string&) { return false; })) return false;
  out = std::move(converted);
  return true;
}

}  // namespace kelvaro::host
