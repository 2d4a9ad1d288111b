/*
 * Writes flat JSON objects field by field and reads single values back out of such text.
 * JsonObject keeps an object without its closing brace in text_, to which each setter adds a key
 * and a value; the brace goes onto a copy when text is asked for, so fields can still follow.
 * FindJsonValue returns a value still in JSON form, and ReadJsonString turns a string value of
 * that form into plain text.
 */
#include "base/JsonText.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace kelvaro::host {

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  // Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and fall below 0x20;
  // they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void AppendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[64];
  // to_chars writes the fewest digits that read back as the same double (0.1 stays 0.1), whatever
  // the locale. It adds no NUL, so the end comes from result.ptr.
  auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

void JsonObject::Key(std::string_view key) {
  // A length above 1 means that a field already follows the opening brace.
  if (text_.size() > 1) text_ += ',';
  AppendJsonString(text_, key);
  text_ += ':';
}

JsonObject& JsonObject::String(std::string_view key, std::string_view value) {
  Key(key);
  AppendJsonString(text_, value);
  return *this;
}

JsonObject& JsonObject::StringOrNull(std::string_view key, std::string_view value) {
  if (value.empty()) {
    Key(key);
    text_ += "null";
    return *this;
  }
  return String(key, value);
}

JsonObject& JsonObject::Number(std::string_view key, double value) {
  Key(key);
  AppendJsonNumber(text_, value);
  return *this;
}

JsonObject& JsonObject::Integer(std::string_view key, long long value) {
  Key(key);
  text_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::Bool(std::string_view key, bool value) {
  Key(key);
  text_ += value ? "true" : "false";
  return *this;
}

std::string JsonObject::ValueText(std::string_view key) const { return FindJsonValue(text_ + "}", key); }

std::string FindJsonValue(std::string_view line, std::string_view key) {
  // Walks key/value pairs of a flat object; strings are skipped escape-aware
  // so a key-like text inside a value is never taken for a key.
  size_t i = line.find('{');
  if (i == std::string_view::npos) return std::string();
  ++i;
  auto skipString = [&](size_t start) {  // returns the index after the closing quote
    // Without a closing quote the result lies past line.size(), which is tested below before
    // anything is sliced.
    size_t j = start + 1;
    while (j < line.size() && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
    return j + 1;
  };
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == ',')) ++i;
    if (i >= line.size() || line[i] != '"') return std::string();
    size_t keyEnd = skipString(i);
    if (keyEnd > line.size()) return std::string();
    // The name is compared in its escaped form. For d in {"a":"b,d","d":5} the first round passes
    // over the whole string value and the second returns 5.
    std::string_view name = line.substr(i + 1, keyEnd - i - 2);
    i = keyEnd;
    while (i < line.size() && (line[i] == ' ' || line[i] == ':')) ++i;
    size_t valueStart = i;
    if (i < line.size() && line[i] == '"') {
      i = skipString(i);
    } else {
      while (i < line.size() && line[i] != ',' && line[i] != '}') ++i;
    }
    if (i > line.size()) return std::string();
    if (name == key) return std::string(line.substr(valueStart, i - valueStart));
  }
  return std::string();
}

bool ReadJsonString(std::string_view literal, std::string& out) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return false;
  std::string text;
  for (size_t i = 1; i + 1 < literal.size(); ++i) {
    char c = literal[i];
    if (c != '\\') {
      text += c;
      continue;
    }
    // The escaped character must stand before the closing quote: in the literal "\" it would be
    // that quote itself, and the literal is refused.
    if (++i + 1 > literal.size() - 1) return false;
    switch (literal[i]) {
      case '"': text += '"'; break;
      case '\\': text += '\\'; break;
      case '/': text += '/'; break;
      case 'b': text += '\b'; break;
      case 'f': text += '\f'; break;
      case 'n': text += '\n'; break;
      case 'r': text += '\r'; break;
      case 't': text += '\t'; break;
      case 'u': {
        // The host writes \u only for control characters; others are
        // written as UTF-8 of one to three bytes.
        if (i + 4 >= literal.size()) return false;
        unsigned code = 0;
        for (int k = 1; k <= 4; ++k) {
          char h = literal[i + k];
          code <<= 4;
          if (h >= '0' && h <= '9') code |= static_cast<unsigned>(h - '0');
          else if (h >= 'a' && h <= 'f') code |= static_cast<unsigned>(h - 'a' + 10);
          else if (h >= 'A' && h <= 'F') code |= static_cast<unsigned>(h - 'A' + 10);
          else return false;
        }
        i += 4;
        if (code < 0x80) {
          text += static_cast<char>(code);
        } else if (code < 0x800) {
          text += static_cast<char>(0xC0 | (code >> 6));
          text += static_cast<char>(0x80 | (code & 0x3F));
        } else {
          text += static_cast<char>(0xE0 | (code >> 12));
          text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          text += static_cast<char>(0x80 | (code & 0x3F));
        }
        break;
      }
      default: return false;
    }
  }
  // out is set only here, so a refused literal leaves it as it was.
  out = std::move(text);
  return true;
}

}  // namespace kelvaro::host
