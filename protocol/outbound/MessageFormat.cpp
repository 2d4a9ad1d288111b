#include "protocol/outbound/MessageFormat.h"

#include <cstdint>
#include <cstring>

#include "driver/ConnectionState.h"
#include "platform/DateTimeValue.h"

namespace kelvaro {
namespace {

constexpr char kPasswordMask[] = "********";

unsigned char LowerAscii(unsigned char byte) {
  return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + ('a' - 'A')) : byte;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(static_cast<unsigned char>(a[i])) != LowerAscii(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The ASCII spelling of the cp1250 letters with diacritics that Croatian
// uses; nullptr for every other byte, which passes unchanged.
const char* Transliteration(unsigned char byte) {
  switch (byte) {
    case 0x9A: return "s";   // š
    case 0x8A: return "S";   // Š
    case 0xF0: return "dj";  // đ
    case 0xD0: return "Dj";  // Đ
    case 0xE8: return "c";   // č
    case 0xC8: return "C";   // Č
    case 0xE6: return "c";   // ć
    case 0xC6: return "C";   // Ć
    case 0x9E: return "z";   // ž
    case 0x8E: return "Z";   // Ž
    default: return nullptr;
  }
}

std::string Transliterate(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (char byte : value) {
    if (const char* ascii = Transliteration(static_cast<unsigned char>(byte)))
      out += ascii;
    else
      out += byte;
  }
  return out;
}

// Escapes what would end the double-quoted attribute or start markup.  The
// exchange's XML reader decodes these references in attribute values.
void AppendAttributeValue(std::string& out, std::string_view value) {
  for (char byte : value) {
    switch (byte) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '"': out += "&quot;"; break;
      default: out += byte; break;
    }
  }
}

}  // namespace

int32_t NextSequence() {
  const int32_t issued = connection.SequenceCounter;
  // Compared before adding, so that no value the counter could hold makes
  // the addition overflow.
  connection.SequenceCounter = issued >= kLastSequence ? 0 : issued + 1;
  return issued;
}

std::string FormatDataField(std::string_view field, std::string_view value, std::string_view type) {
  std::string converted;
  if (EqualsNoCase(type, "STRING")) {
    converted = Transliterate(value);
  } else {
    converted.assign(value);
    if (EqualsNoCase(type, "NUMERICAL"))
      for (char& byte : converted)
        if (byte == ',') byte = '.';
  }

  std::string element;
  element.reserve(field.size() + converted.size() + type.size() + 40);
  element += "<Data Field=\"";
  element += field;
  element += "\" Value=\"";
  AppendAttributeValue(element, converted);
  element += "\" Type=\"";
  element += type;
  element += "\"/>";
  return element;
}

BuiltMessage BuildMessage(std::string_view command, int32_t sequence, std::vector<std::string>& fields) {
  const DateTime now = platform::CurrentLocalTime();
  const std::string_view userName(connection.userNameBuffer, strnlen(connection.userNameBuffer,
                                                                     sizeof connection.userNameBuffer));
  const std::string_view password(connection.passwordBuffer, strnlen(connection.passwordBuffer,
                                                                     sizeof connection.passwordBuffer));

  if (!userName.empty()) fields.push_back(FormatDataField("Username", userName, "String"));
  size_t passwordIndex = SIZE_MAX;  // where the password's element sits in fields, if anywhere
  if (!password.empty()) {
    passwordIndex = fields.size();
    fields.push_back(FormatDataField("Pasword", password, "String"));
  }
  fields.push_back(FormatDataField("Date", platform::FormatDateTime(now, "%d.%m.%Y %H:%M:%S"), "String"));
  fields.push_back(FormatDataField("Time", platform::FormatDateTime(now, "%H:%M:%S"), "String"));

  BuiltMessage message;
  std::string& text = message.text;
  size_t length = command.size() + 48;
  for (const std::string& field : fields) length += field.size();
  text.reserve(length);
  text += "<Msg Command=\"";
  text += command;
  text += "\" Sequence=\"";
  text += std::to_string(sequence);
  text += "\">";
  size_t passwordAt = 0;  // byte offset of the password's element in text
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i == passwordIndex) passwordAt = text.size();
    text += fields[i];
  }
  text += "</Msg>\n";

  if (passwordIndex != SIZE_MAX) {
    const std::string masked = FormatDataField("Pasword", kPasswordMask, "String");
    message.traceText.reserve(message.text.size());
    message.traceText.append(message.text, 0, passwordAt);
    message.traceText += masked;
    message.traceText.append(message.text, passwordAt + fields[passwordIndex].size(), std::string::npos);
  } else {
    message.traceText = message.text;
  }
  return message;
}

long FindNoCase(std::string_view needle, std::string_view haystack, long start) {
  if (start < 0) start = 0;
  const size_t from = static_cast<size_t>(start);
  if (from > haystack.size()) return -1;
  if (needle.size() > haystack.size() - from) return -1;
  if (needle.empty()) return start;

  const unsigned char first = LowerAscii(static_cast<unsigned char>(needle[0]));
  const bool firstIsLetter = first >= 'a' && first <= 'z';
  const char* const base = haystack.data();
  const size_t last = haystack.size() - needle.size();  // last position a match can begin at
  size_t at = from;
  while (at <= last) {
    // A needle that starts with a non-letter (the tags start with '<') lets
    // memchr skip to the candidates.
    if (!firstIsLetter) {
      const void* hit = std::memchr(base + at, first, last - at + 1);
      if (hit == nullptr) return -1;
      at = static_cast<size_t>(static_cast<const char*>(hit) - base);
    } else if (LowerAscii(static_cast<unsigned char>(base[at])) != first) {
      ++at;
      continue;
    }
    size_t i = 1;
    while (i < needle.size() && LowerAscii(static_cast<unsigned char>(base[at + i])) ==
                                    LowerAscii(static_cast<unsigned char>(needle[i])))
      ++i;
    if (i == needle.size()) return static_cast<long>(at);
    ++at;
  }
  return -1;
}

}  // namespace kelvaro
