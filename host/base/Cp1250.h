// Text conversion between the driver's code page 1250 and the UTF-8 that
// the host shows and reads, through glibc's iconv.
#pragma once

#include <string>
#include <string_view>

namespace kelvaro::host {

// cp1250 bytes to UTF-8.  Bytes that code page 1250 leaves undefined become
// U+FFFD, so a stray byte from the exchange never loses the rest of a line.
std::string Cp1250ToUtf8(std::string_view text);

// UTF-8 to cp1250; false (and out untouched) when the text is not valid
// UTF-8 or holds a character that cp1250 cannot write.
bool Utf8ToCp1250(std::string_view text, std::string& out);

}  // namespace kelvaro::host
