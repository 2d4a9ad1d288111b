#include "protocol/outbound/MessageFormat.h"

#include <cstdint>
#include <cstring>

#include "connection/AsciiCase.h"
#include "connection/ConnectionState.h"
#include "platform/DateTimeValue.h"

namespace kelvaro {
namespace {

constexpr char kPasswordMask[] = "********";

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

// Bytes that a Data value may not carry as they are in some type: the
// attribute's markup ('&', '<', '"'), the control bytes below 0x20, the
// comma of a Numerical value and the cp1250 letters of a String one.  Runs
// of all other bytes are copied at once.
struct ValueByteTable {
  bool special[256];
};

constexpr ValueByteTable MakeValueByteTable() {
  ValueByteTable table{};
  for (int byte = 0; byte < 256; ++byte)
    table.special[byte] = byte < 0x20 || byte == '&' || byte == '<' || byte == '"' || byte == ',' || byte >= 0x80;
  return table;
}

constexpr ValueByteTable kValueBytes = MakeValueByteTable();

// Converts the value by type and escapes what would end the double-quoted
// attribute or start markup (the exchange's XML reader decodes these
// references in attribute values).  A control byte goes as a character
// reference ("&#10;"): raw, a line feed would break the one-line message
// that the exchange's framing relies on, and an XML reader turns CR, LF and
// TAB in an attribute into blanks.  Byte by byte: the conversions only
// write letters and the point, so converting first and then escaping gives
// the same text.
void AppendValue(std::string& out, std::string_view value, bool isString, bool isNumerical) {
  const char* run = value.data();
  const char* const end = run + value.size();
  for (const char* p = run; p != end; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (!kValueBytes.special[byte]) continue;
    out.append(run, static_cast<size_t>(p - run));
    run = p + 1;
    const char* ascii = isString ? Transliteration(byte) : nullptr;
    if (ascii != nullptr) {
      out += ascii;
      continue;
    }
    switch (byte) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '"': out += "&quot;"; break;
      case ',': out += isNumerical ? '.' : ','; break;
      default:
        if (byte < 0x20) {
          out += "&#";
          if (byte >= 10) out += static_cast<char>('0' + byte / 10);
          out += static_cast<char>('0' + byte % 10);
          out += ';';
        } else {
          out += static_cast<char>(byte);
        }
        break;
    }
  }
  out.append(run, static_cast<size_t>(end - run));
}

// Appends the fields every outbound message ends with: Username and
// Pasword when configured, then Date and Time of now.  The password's
// element, when there is one, is left at [*passwordAt, *passwordEnd) of
// text (both 0 otherwise); each, when given, also gets every element.
void AppendCommonFields(std::string& text, size_t* passwordAt, size_t* passwordEnd,
                        std::vector<std::string>* each) {
  const DateTime now = platform::CurrentLocalTime();
  const std::string_view userName(connection.userNameBuffer, strnlen(connection.userNameBuffer,
                                                                     sizeof connection.userNameBuffer));
  const std::string_view password(connection.passwordBuffer, strnlen(connection.passwordBuffer,
                                                                     sizeof connection.passwordBuffer));
  size_t at = text.size();
  const auto element = [&] {
    if (each != nullptr) each->emplace_back(text, at, std::string::npos);
    at = text.size();
  };
  *passwordAt = *passwordEnd = 0;
  if (!userName.empty()) {
    AppendDataField(text, "Username", userName, "String");
    element();
  }
  if (!password.empty()) {
    *passwordAt = text.size();
    AppendDataField(text, "Pasword", password, "String");
    *passwordEnd = text.size();
    element();
  }
  // The date and time are digits and separators, which a String value
  // carries unchanged: they are written in place.  An invalid reading of
  // the clock leaves both values empty.
  platform::CivilTime civil;
  const bool dated = platform::BreakDown(now, &civil);
  text += "<Data Field=\"Date\" Value=\"";
  if (dated) platform::AppendDateTime(text, civil, "%d.%m.%Y %H:%M:%S");
  text += "\" Type=\"String\"/>";
  element();
  text += "<Data Field=\"Time\" Value=\"";
  if (dated) platform::AppendDateTime(text, civil, "%H:%M:%S");
  text += "\" Type=\"String\"/>";
  element();
}

// The whole message around the caller's fields (parts, written one after
// another) and its trace form.
template <typename Parts>
BuiltMessage Assemble(std::string_view command, int32_t sequence, const Parts& parts,
                      std::vector<std::string>* each) {
  BuiltMessage message;
  std::string& text = message.text;
  size_t length = command.size() + 2 * sizeof connection.passwordBuffer + 200;
  for (std::string_view part : parts) length += part.size();
  text.reserve(length);
  text += "<Msg Command=\"";
  text += command;
  text += "\" Sequence=\"";
  text += std::to_string(sequence);
  text += "\">";
  for (std::string_view part : parts) text += part;
  size_t passwordAt = 0, passwordEnd = 0;
  AppendCommonFields(text, &passwordAt, &passwordEnd, each);
  text += "</Msg>\n";

  if (passwordEnd != 0) {
    message.traceText.reserve(text.size());
    message.traceText.append(text, 0, passwordAt);
    AppendDataField(message.traceText, "Pasword", kPasswordMask, "String");
    message.traceText.append(text, passwordEnd, std::string::npos);
  } else {
    message.traceText = text;
  }
  return message;
}

}  // namespace

int32_t NextSequence() {
  const int32_t issued = connection.sequenceCounter;
  // Compared before adding, so that no value the counter could hold makes
  // the addition overflow.
  connection.sequenceCounter = issued >= kLastSequence ? 0 : issued + 1;
  return issued;
}

void AppendDataField(std::string& out, std::string_view field, std::string_view value, std::string_view type) {
  const bool isString = EqualsNoCase(type, "STRING");
  const bool isNumerical = !isString && EqualsNoCase(type, "NUMERICAL");
  out += "<Data Field=\"";
  out += field;
  out += "\" Value=\"";
  AppendValue(out, value, isString, isNumerical);
  out += "\" Type=\"";
  out += type;
  out += "\"/>";
}

std::string FormatDataField(std::string_view field, std::string_view value, std::string_view type) {
  std::string element;
  element.reserve(field.size() + value.size() + type.size() + 40);
  AppendDataField(element, field, value, type);
  return element;
}

BuiltMessage BuildMessage(std::string_view command, int32_t sequence, std::vector<std::string>& fields) {
  return Assemble(command, sequence, fields, &fields);
}

BuiltMessage BuildMessage(std::string_view command, int32_t sequence, std::string_view fields) {
  const std::string_view parts[] = {fields};
  return Assemble(command, sequence, parts, nullptr);
}

}  // namespace kelvaro
