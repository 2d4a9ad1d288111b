// printf-style formatting into a byte string.  Texts are cp1250 bytes and
// are passed through untouched; numbers follow the process's numeric locale.
#pragma once

#include <cstdarg>
#include <string>

namespace kelvaro::platform {

// mingw's C++ headers use mingw's own C99 printf family (not Microsoft's,
// which lacks %zu and %lld on older runtimes), and GCC calls that flavour
// gnu_printf there: "printf" would check against Microsoft's.
#if defined(__MINGW32__)
#define KELVARO_PRINTF_CHECK(formatIndex, firstArgument) __attribute__((__format__(gnu_printf, formatIndex, firstArgument)))
#else
#define KELVARO_PRINTF_CHECK(formatIndex, firstArgument) __attribute__((__format__(printf, formatIndex, firstArgument)))
#endif

std::string Format(const char* format, ...) KELVARO_PRINTF_CHECK(1, 2);
std::string FormatV(const char* format, va_list arguments);

// Appends value as printf's "%<width>.<precision>f" writes it in the
// process's numeric locale (width and precision 0 to 50), byte for byte.
// Finite values are written without printf, which took most of a call
// record's event; anything unusual goes to printf itself.
void AppendFixed(std::string& out, double value, int width, int precision);

}  // namespace kelvaro::platform
