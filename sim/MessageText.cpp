/*
 * Writes and reads the one-line Msg text. BuildMessage escapes names and values and Frame wraps
 * the text for the wire. ParseMessage takes a line as received, frame bytes included, because it
 * searches for the tags it knows instead of parsing XML in full. It walks along the line with the
 * position that Attributes moves forward.
 */
#include "MessageText.h"

#include <cstdlib>
#include <ctime>

namespace exchange_sim {
namespace {

// Control characters pass through unchanged; only the four markup characters are replaced, so
// "a<b" becomes "a&lt;b".
void AppendEscaped(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

// Works in a single pass and does not look at its own output again: "&amp;lt;" becomes "&lt;" and
// not "<".
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    size_t semi = text.find(';', i);
    if (semi == std::string::npos) {
      out += text[i];
      continue;
    }
    std::string entity = text.substr(i + 1, semi - i - 1);
    if (entity == "amp") out += '&';
    else if (entity == "lt") out += '<';
    else if (entity == "gt") out += '>';
    else if (entity == "quot") out += '"';
    else if (entity == "apos") out += '\'';
    else {
      // An entity outside the list, such as "&#10;", stays as it was written.
      out += text.substr(i, semi - i + 1);
    }
    i = semi;
  }
  return out;
}

// Reads name="value" pairs from text[pos] up to the end of the tag.
std::vector<std::pair<std::string, std::string>> Attributes(const std::string& text, size_t& pos) {
  std::vector<std::pair<std::string, std::string>> out;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (pos >= text.size() || text[pos] == '>' || text[pos] == '/') break;
    size_t eq = text.find('=', pos);
    // A malformed attribute ends the reading; the pairs found before it are still returned.
    if (eq == std::string::npos || eq + 1 >= text.size() || (text[eq + 1] != '"' && text[eq + 1] != '\'')) break;
    const char quote = text[eq + 1];
    size_t close = text.find(quote, eq + 2);
    if (close == std::string::npos) break;
    out.emplace_back(text.substr(pos, eq - pos), Unescape(text.substr(eq + 2, close - eq - 2)));
    // Continuing behind the closing quote keeps a '>' or '/' inside a value from being taken for
    // the end of the tag.
    pos = close + 1;
  }
  return out;
}

}  // namespace

// An absent field and an empty one look alike here; Has tells them apart.
std::string Message::Value(const std::string& name) const {
  for (const Field& f : fields)
    if (f.name == name) return f.value;
  return std::string();
}

bool Message::Has(const std::string& name) const {
  for (const Field& f : fields)
    if (f.name == name) return true;
  return false;
}

std::string BuildMessage(const Message& message) {
  std::string out = "<Msg Command=\"";
  AppendEscaped(out, message.command);
  out += "\" Sequence=\"" + std::to_string(message.sequence) + "\">";
  for (const Field& f : message.fields) {
    out += "<Data Field=\"";
    AppendEscaped(out, f.name);
    out += "\" Value=\"";
    AppendEscaped(out, f.value);
    out += "\" Type=\"";
    AppendEscaped(out, f.type);
    out += "\"/>";
  }
  out += "</Msg>\n";
  return out;
}

// The literal is split because a hex escape takes in every hex digit after it, so the two zeros
// would otherwise become part of the STX escape.
std::string Frame(const std::string& payload) { return "\x02" "00" + payload + "\x03"; }

// out is assigned only on success and keeps its old content otherwise.
bool ParseMessage(const std::string& line, Message& out) {
  size_t start = line.find("<Msg ");
  if (start == std::string::npos || line.find("</Msg>", start) == std::string::npos) return false;
  Message message;
  size_t pos = start + 5;
  bool haveCommand = false;
  for (auto& [name, value] : Attributes(line, pos)) {
    if (name == "Command") {
      message.command = value;
      haveCommand = true;
    } else if (name == "Sequence") {
      // Text that is no number gives 0.
      message.sequence = std::strtol(value.c_str(), nullptr, 10);
    }
  }
  if (!haveCommand) return false;
  // Attributes has moved at past the values it read, so a "<Data " inside one of them does not
  // start a field.
  for (size_t at = line.find("<Data ", pos); at != std::string::npos; at = line.find("<Data ", at)) {
    at += 6;
    Field field;
    for (auto& [name, value] : Attributes(line, at)) {
      if (name == "Field") field.name = value;
      else if (name == "Value") field.value = value;
      else if (name == "Type") field.type = value;
    }
    message.fields.push_back(field);
  }
  out = message;
  return true;
}

std::string Describe(const Message& message) {
  std::string out = message.command + " #" + std::to_string(message.sequence);
  for (const Field& f : message.fields) {
    // "Pasword" is the spelling the driver sends.
    bool secret = f.name == "Pasword" || f.name == "Password";
    out += " " + f.name + "=" + (secret ? std::string("***") : f.value);
  }
  return out;
}

std::pair<std::string, std::string> LocalDateAndTime() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char date[16];
  char clock[16];
  strftime(date, sizeof date, "%d.%m.%Y", &local);
  strftime(clock, sizeof clock, "%H:%M:%S", &local);
  return {date, clock};
}

}  // namespace exchange_sim
