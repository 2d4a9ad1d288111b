// The small part of JSON the host writes and reads back: one flat object
// per line.
#pragma once

#include <string>
#include <string_view>

namespace kelvaro::host {

// Appends text (UTF-8) as a JSON string literal, quotes included.
void AppendJsonString(std::string& out, std::string_view text);

// Appends a number in its shortest exact form; null when not finite.
void AppendJsonNumber(std::string& out, double value);

// Builds one flat JSON object: {"k":v,...}.
class JsonObject {
 public:
  JsonObject& String(std::string_view key, std::string_view value);
  JsonObject& StringOrNull(std::string_view key, std::string_view value);  // "" gives null
  JsonObject& Number(std::string_view key, double value);
  JsonObject& Integer(std::string_view key, long long value);
  JsonObject& Bool(std::string_view key, bool value);
  // Raw JSON text of the value of key as written so far ("" when absent).
  std::string ValueText(std::string_view key) const;
  std::string Line() const { return text_ + "}\n"; }

 private:
  void Key(std::string_view key);
  std::string text_ = "{";
};

// The raw text of the value of key in a flat JSON object line written by
// JsonObject ("" when absent).  Enough to read back the host's own records.
std::string FindJsonValue(std::string_view line, std::string_view key);

// The text of a JSON string literal (quotes included), escapes resolved;
// false when it is not one.
bool ReadJsonString(std::string_view literal, std::string& out);

}  // namespace kelvaro::host
