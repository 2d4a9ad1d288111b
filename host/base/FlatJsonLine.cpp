/*
 * Checks one line against a strict grammar in a single left-to-right pass and collects its fields.
 * Parse moves one index over the line; StringEnd and NumberEnd find where a value stops, and
 * ReadJsonString resolves the escapes of the slice found. The first deviation ends the pass with a
 * reason. ReadFlatJsonLine wraps that pass and, on failure, looks for a second record glued onto
 * the line to give a more telling reason.
 */
#include "base/FlatJsonLine.h"

#include "base/JsonText.h"

namespace kelvaro::host {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The end of the JSON number that starts at i (the grammar of RFC 8259),
// or i itself when there is none.
size_t NumberEnd(std::string_view s, size_t i) {
  // Takes the number as far as it goes and leaves what follows to the caller: 12.5, stops at the
  // comma, while 1. and a lone - give i back because digits must follow. After a leading 0 no more
  // whole digits are taken, so 01 ends after the 0 and Parse then refuses the 1.
  size_t j = i;
  auto digits = [&] {
    size_t k = j;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    return j > k;
  };
  if (j < s.size() && s[j] == '-') ++j;
  if (j < s.size() && s[j] == '0') ++j;
  else if (!digits()) return i;
  if (j < s.size() && s[j] == '.') {
    ++j;
    if (!digits()) return i;
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    ++j;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (!digits()) return i;
  }
  return j;
}

// The index after the closing quote of the string that starts at i, or
// npos when the line ends first.
size_t StringEnd(std::string_view s, size_t i) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    // The character after a backslash is passed over unseen, so the escaped quote in "a\"b" does
    // not end the string.
    if (s[j] == '\\') ++j;
    else if (s[j] == '"') return j + 1;
  }
  return std::string_view::npos;
}

std::string At(size_t i) { return " at column " + std::to_string(i + 1); }

// On false, fields still holds the fields read before the fault.
bool Parse(std::string_view s, std::vector<FlatJsonField>& fields, std::string& reason) {
  size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && Blank(s[i])) ++i;
  };
  // The line ends where the record goes on: a full disk's cut.
  auto cut = [&] {
    reason = "the record ends before its closing } (cut short?)";
    return false;
  };
  skip();
  if (i >= s.size() || s[i] != '{') {
    reason = "no record: a record is one JSON object, beginning with {";
    return false;
  }
  ++i;
  skip();
  bool first = true;
  while (true) {
    if (i >= s.size()) return cut();
    // An empty object ends here, before any field; after a comma a name must follow, so {"a":1,}
    // is refused.
    if (s[i] == '}' && first) break;
    if (!first) {
      if (s[i] == '}') break;
      if (s[i] != ',') {
        reason = "a , or } was expected" + At(i);
        return false;
      }
      ++i;
      skip();
    }
    first = false;
    // "name"
    if (i >= s.size()) return cut();
    if (s[i] != '"') {
      reason = "a field name in quotes was expected" + At(i);
      return false;
    }
    size_t end = StringEnd(s, i);
    FlatJsonField field;
    if (end == std::string_view::npos) return cut();
    if (!ReadJsonString(s.substr(i, end - i), field.name)) {
      reason = "a field name that is no proper JSON string" + At(i);
      return false;
    }
    for (const FlatJsonField& seen : fields)
      if (seen.name == field.name) {
        reason = "the field \"" + field.name + "\" twice" + At(i);
        return false;
      }
    i = end;
    skip();
    if (i >= s.size()) return cut();
    if (s[i] != ':') {
      reason = "a : was expected after \"" + field.name + "\"" + At(i);
      return false;
    }
    ++i;
    skip();
    // value
    const size_t start = i;
    if (i >= s.size()) return cut();
    if (s[i] == '"') {
      end = StringEnd(s, i);
      if (end == std::string_view::npos) return cut();
      if (!ReadJsonString(s.substr(i, end - i), field.text)) {
        reason = "the value of \"" + field.name + "\" is no proper JSON string" + At(i);
        return false;
      }
      field.isString = true;
    } else if (s.substr(i, 4) == "null" || s.substr(i, 4) == "true") {
      // Just four characters were compared; in nullx the x is refused on the next round, where a ,
      // or } must stand.
      end = i + 4;
    } else if (s.substr(i, 5) == "false") {
      end = i + 5;
    } else if (s[i] == '{' || s[i] == '[') {
      reason = "the value of \"" + field.name + "\" is an object or a list; a record's values are plain" + At(i);
      return false;
    } else {
      end = NumberEnd(s, i);
      if (end == i) {
        reason = "the value of \"" + field.name + "\" is no JSON value" + At(i);
        return false;
      }
    }
    field.raw = std::string(s.substr(start, end - start));
    fields.push_back(std::move(field));
    i = end;
    skip();
  }
  ++i;  // the closing }
  skip();
  if (i < s.size()) {
    reason = s[i] == '{' ? "two records on one line (the second begins" + At(i) + ")"
                         : "text after the record's closing }" + At(i);
    return false;
  }
  return true;
}

}  // namespace

bool ReadFlatJsonLine(std::string_view line, std::vector<FlatJsonField>& fields, std::string& reason) {
  fields.clear();
  if (Parse(line, fields, reason)) return true;
  // A fragment with the next record glued on fails wherever the fragment
  // happens to end; the second record's beginning says what happened.
  const size_t glued = line.find("{\"type\"", 1);
  // Parse's own two-records reason stands as it is; another reason is kept inside the new text,
  // behind the second record's column.
  if (glued != std::string_view::npos && reason.rfind("two records", 0) != 0)
    reason = "two records on one line (the second begins" + At(glued) + ", the first is cut short: " + reason + ")";
  return false;
}

}  // namespace kelvaro::host
