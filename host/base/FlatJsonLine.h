// A strict reader of one line of a records file: exactly one flat JSON
// object (string keys; string, number, true, false or null values) and
// nothing after it but blanks.  What an import must be sure of before it
// takes a line: the previous release's records files can hold a line cut
// short by a full disk with the next record glued onto it, and a lax
// reader would take the first record of such a line and drop the rest.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvaro::host {

struct FlatJsonField {
  std::string name;    // unescaped
  std::string raw;     // the value's JSON text, as written ("12.5", "\"101\"", "null")
  bool isString = false;
  std::string text;    // a string value, unescaped
};

// False with a reason a person can act on (naming the column, counted
// from 1) when the line is not exactly one flat object.
bool ReadFlatJsonLine(std::string_view line, std::vector<FlatJsonField>& fields, std::string& reason);

}  // namespace kelvaro::host
