/*
 * Builds the metrics text by appending to one string. Family writes the two header lines and
 * remembers the name; Sample repeats that name through Start, then adds the value and the line
 * end. So Family must come before its samples, and both return the object so that calls can be
 * chained.
 */
#include "http/MetricsText.h"

#include <cmath>
#include <cstdio>

namespace kelvaro::host {
namespace {

// HELP escapes the backslash and the line break; a label value the quote too.
void Escaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (quote && c == '"') out += "\\\"";
    else out += c;
  }
}

}  // namespace

MetricsText& MetricsText::Family(std::string_view name, std::string_view type, std::string_view help) {
  name_ = name;
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  Escaped(text_, help, false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
  return *this;
}

// Writes a sample's line up to its value, such as kelvaro_charges{state="waiting"}; without labels
// the braces are left out too. Only the label's value is escaped, so its name must already be
// valid.
void MetricsText::Start(const Labels& labels) {
  text_ += name_;
  if (labels.empty()) return;
  text_ += '{';
  bool first = true;
  for (const auto& [label, value] : labels) {
    if (!first) text_ += ',';
    first = false;
    text_ += label;
    text_ += "=\"";
    Escaped(text_, value, true);
    text_ += '"';
  }
  text_ += '}';
}

MetricsText& MetricsText::Sample(double value, const Labels& labels) {
  Start(labels);
  char number[40];
  // printf would write nan and inf, whereas the format spells them NaN, +Inf and -Inf.
  if (std::isnan(value)) std::snprintf(number, sizeof number, "NaN");
  else if (std::isinf(value)) std::snprintf(number, sizeof number, value > 0 ? "+Inf" : "-Inf");
  else std::snprintf(number, sizeof number, "%.17g", value);
  text_ += ' ';
  text_ += number;
  text_ += '\n';
  return *this;
}

// Integers do not pass through double, which would round counts beyond 2^53.
MetricsText& MetricsText::Sample(std::int64_t value, const Labels& labels) {
  Start(labels);
  text_ += ' ';
  text_ += std::to_string(value);
  text_ += '\n';
  return *this;
}

}  // namespace kelvaro::host
