// The trace line WriteTrace must write for a received or sent text at the
// fake host's default time: "09:05:07 RX: <text> (<hex dump>)" and CR LF.
#pragma once

#include <string>

namespace kelvaro::testing {

inline std::string DumpedTraceLine(const char* direction, const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string line = std::string("09:05:07 ") + direction + ": " + text + " (";
  for (unsigned char byte : text) {
    line += kDigits[byte >> 4];
    line += kDigits[byte & 0x0F];
    line += ' ';
  }
  return line + ")\r\n";
}

inline std::string RxLine(const std::string& payload) { return DumpedTraceLine("RX", payload); }
inline std::string TxLine(const std::string& text) { return DumpedTraceLine("TX", text); }

}  // namespace kelvaro::testing
