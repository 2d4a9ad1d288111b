// How the API writes JSON: every answer through one dump, in which bytes
// that are not UTF-8 (a name from a cp1250 front office, a log line) are
// replaced rather than failing the answer, and the store's empty texts
// as null.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace kelvaro::host {

// The text, or null when it is empty (the store keeps "" for none).
inline nlohmann::json TextOrNull(const std::string& text) {
  return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

// Compact, with U+FFFD for bytes that are not UTF-8.
inline std::string DumpJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kelvaro::host
