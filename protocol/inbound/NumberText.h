// Numbers as the exchange writes them in Value and Sequence texts.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelvaro {

// A decimal integer as strtol reads one: optional leading white space and a
// sign, then digits up to the first other byte; no digits give 0.  Values
// beyond the 32-bit range saturate at its limits instead of overflowing.
int32_t ParseDecimalInt32(std::string_view text);

// The decimal integer at the start of `length` bytes from `offset` (a piece
// of a date or time text).  A piece beyond the end of the text, or without
// digits, gives 0.
int32_t ParseDecimalPiece(std::string_view text, size_t offset, size_t length);

// The last `count` bytes of text (all of it when shorter).
std::string_view LastBytes(std::string_view text, size_t count);

// A charge as the exchange writes it ("12.50").  The value is the one a
// decimal-comma numeric locale gives after every "." became ",": so
// "12.50" is 12.5 and "1,234.5" is 1.234 (the second separator ends the
// number).  Computed without touching or depending on the process locale.
// Only a decimal number counts: a text without one ("nan", "inf", "x5"), and
// one beyond the range of double, gives 0.0, so the result is always finite.
double ParseCharge(std::string_view text);

}  // namespace kelvaro
