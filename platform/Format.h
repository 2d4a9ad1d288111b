// printf-style formatting into a byte string.  Texts are cp1250 bytes and
// are passed through untouched; numbers follow the process's numeric locale.
#pragma once

#include <cstdarg>
#include <string>

namespace kelvaro::platform {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list arguments);

}  // namespace kelvaro::platform
