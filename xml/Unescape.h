// Decoding of character and entity references in attribute values.
#pragma once

#include <string>

namespace kelvaro {

// Decodes the character references (&#65; &#x41;) and the five predefined
// entities (&lt; &amp; &gt; &apos; &quot;) in the first length bytes of
// source (-1 = up to its NUL).  A character reference gives one byte for
// codes 1 to 255 (text is cp1250, one byte a character) whatever the
// process locale; any reference that cannot be decoded is copied through
// unchanged.  No byte at or beyond source + length is read.
std::string UnescapeText(const char* source, int length);

}  // namespace kelvaro
