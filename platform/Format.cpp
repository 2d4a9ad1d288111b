#include "platform/Format.h"

#if defined(_WIN32)
#include <clocale>
#else
#include <langinfo.h>
#endif

#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kelvaro::platform {
namespace {

// The radix character of the process's numeric locale, the one printf
// writes.  The driver sets no locale: it follows the one the host set.
const char* NumericRadix() {
#if defined(_WIN32)
  // Windows has no nl_langinfo.  localeconv() answers for the C runtime the
  // driver is linked with (msvcrt.dll for these builds), so it sees a
  // setlocale of a host on that same runtime; a host on another runtime
  // (an MSVC host on the universal runtime) sets a locale the driver does
  // not see, and the driver writes the point of the C locale.
  const std::lconv* conventions = std::localeconv();
  return conventions != nullptr ? conventions->decimal_point : nullptr;
#else
  return nl_langinfo(RADIXCHAR);
#endif
}

}  // namespace

std::string FormatV(const char* format, va_list arguments) {
  char small[256];
  va_list copy;
  va_copy(copy, arguments);
  int length = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (length < 0) return std::string();
  if (static_cast<size_t>(length) < sizeof small) return std::string(small, static_cast<size_t>(length));
  std::string result(static_cast<size_t>(length), '\0');
  std::vsnprintf(result.data(), result.size() + 1, format, arguments);
  return result;
}

std::string Format(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string result = FormatV(format, arguments);
  va_end(arguments);
  return result;
}

void AppendFixed(std::string& out, double value, int width, int precision) {
  // Room for the longest fixed form: 309 integer digits, the point and 50
  // decimals.
  char digits[400];
  // printf's point is the locale's radix character; an empty one, a
  // rounding mode other than to nearest (which to_chars does not follow),
  // an infinity or a NaN are left to printf.
  const char* point = NumericRadix();
  const bool plain = std::isfinite(value) && point != nullptr && *point != '\0' && width >= 0 && width <= 50 &&
                     precision >= 0 && precision <= 50 && std::fegetround() == FE_TONEAREST;
  const std::to_chars_result written =
      plain ? std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, precision)
            : std::to_chars_result{nullptr, std::errc::value_too_large};
  if (written.ec != std::errc()) {
    out += Format("%*.*f", width, precision, value);
    return;
  }
  // to_chars writes as printf does in the C locale: only the point differs.
  const size_t count = static_cast<size_t>(written.ptr - digits);
  const auto* dot = static_cast<const char*>(std::memchr(digits, '.', count));
  const size_t pointLength = std::strlen(point);
  const size_t length = dot != nullptr ? count - 1 + pointLength : count;
  if (length < static_cast<size_t>(width)) out.append(static_cast<size_t>(width) - length, ' ');
  if (dot == nullptr) {
    out.append(digits, count);
    return;
  }
  out.append(digits, static_cast<size_t>(dot - digits));
  out.append(point, pointLength);
  out.append(dot + 1, static_cast<size_t>(written.ptr - dot - 1));
}

}  // namespace kelvaro::platform
