/*
 * Turns the text of a scenario file into a list of actions sorted by time and a list of
 * expectations. LoadScenario reads line by line: SplitWords cuts a line into words and resolves
 * its escapes, then the first word decides whether an Expectation or an Action is built. Text for
 * framed commands makes a detour through ToCp1250 and is split a second time, because the
 * conversion has to see the escapes still unread. The first bad line ends the load, and the
 * caller's Scenario is written only after the whole file has parsed.
 */
#include "Scenario.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/Cp1250.h"

namespace exchange_sim {
namespace {

// The length of the UTF-8 sequence that starts at text[at], 0 when none
// starts there.
size_t Utf8SequenceLength(const std::string& text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  // The high bits of the lead byte give the length: 0xC5 & 0xE0 is 0xC0, so the sequence C5 82 has
  // length 2. A continuation byte (0x80 to 0xBF) matches no pattern and gives 0.
  const size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3
                                        : (lead & 0xF8) == 0xF0 ? 4 : 0;
  // This must come before the loop, which would otherwise read past the end of a sequence cut
  // short by the end of the text.
  if (length == 0 || at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
  return length;
}

// The scenario file is UTF-8 and the driver reads cp1250, so what a send
// puts on the wire is converted, as the host converts what it is typed.
// On failure the error names the first character (or byte) that stops it.
bool ToCp1250(const std::string& utf8, std::string& out, std::string& error) {
  // The whole text is tried first; the walk below runs only after a failure, to find the character
  // to blame.
  if (kelvaro::host::Utf8ToCp1250(utf8, out)) return true;
  size_t column = 1;  // in characters, as an editor counts them
  for (size_t at = 0; at < utf8.size(); ++column) {
    const size_t length = Utf8SequenceLength(utf8, at);
    if (length == 0) {
      char what[64];
      std::snprintf(what, sizeof what, "byte 0x%02X in column %zu", static_cast<unsigned char>(utf8[at]), column);
      error = std::string(what) + " is not UTF-8 (write a cp1250 byte as \\xHH)";
      return false;
    }
    std::string ignored;
    if (!kelvaro::host::Utf8ToCp1250(utf8.substr(at, length), ignored)) {
      error = "'" + utf8.substr(at, length) + "' in column " + std::to_string(column) +
              " has no code in code page 1250";
      return false;
    }
    // The position moves by bytes while the column moves by one, so a two-byte character still
    // counts as a single column.
    at += length;
  }
  // Reached when each character converts alone but the text as a whole did not.
  error = "the text cannot be converted to code page 1250";
  return false;
}

// Accepts a decimal number only when it fills the whole word: "12" passes, "12x" and an empty word
// do not. A value beyond the range of long is clamped by strtol and still accepted.
bool ParseNumber(const std::string& text, long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtol(text.c_str(), &end, 10);
  return *end == '\0';
}

// Appends one field for each word from index from onwards, in the order written and without
// merging repeated names. On failure the fields parsed before the bad word stay in message.
bool ParseFields(const std::vector<std::string>& words, size_t from, Message& message, std::string& error) {
  for (size_t i = from; i < words.size(); ++i) {
    // The first '=' separates name and value, so a value may itself contain '='. An empty value is
    // accepted, an empty name is not.
    size_t eq = words[i].find('=');
    if (eq == std::string::npos || eq == 0) {
      error = "expected Field=Value, not '" + words[i] + "'";
      return false;
    }
    Field field;
    field.name = words[i].substr(0, eq);
    field.value = words[i].substr(eq + 1);
    // Field:Type=Value picks the type name written on the wire.
    size_t colon = field.name.find(':');
    // Only the name is searched, so a colon in the value does no harm: Room:Int=101 gives name
    // Room, type Int, value 101.
    if (colon != std::string::npos) {
      field.type = field.name.substr(colon + 1);
      field.name = field.name.substr(0, colon);
    }
    message.fields.push_back(field);
  }
  return true;
}

}  // namespace

bool ValidPolicy(const std::string& policy) {
  if (policy == "ok" || policy == "refuse" || policy == "silent" || policy == "wrong-seq" ||
      policy == "no-success")
    return true;
  long ms = 0;
  // "delay=" is six characters long, so "delay=250" leaves "250" to parse. A bare "delay=" fails
  // because ParseNumber rejects empty text.
  return policy.rfind("delay=", 0) == 0 && ParseNumber(policy.substr(6), ms) && ms >= 0;
}

bool SplitWords(const std::string& line, std::vector<std::string>& words, std::string& error) {
  size_t i = 0;
  while (i < line.size()) {
    // '\r' counts as a blank so that a file with CRLF line ends gives the same words as one with
    // LF.
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    std::string word;
    // A quote may open in the middle of a word, which is how Name="A B" becomes the single word
    // Name=A B. An empty pair of quotes still yields a word, an empty one.
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
      if (line[i] != '"') {
        word += line[i++];
        continue;
      }
      ++i;  // a quoted part, up to the closing quote
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash that is the last character of the line has nothing to escape and is kept;
        // the quote is then still open, so the line fails below.
        if (c != '\\' || i >= line.size()) {
          word += c;
          continue;
        }
        char e = line[i++];
        switch (e) {
          case 'n': word += '\n'; break;
          case 'r': word += '\r'; break;
          case 't': word += '\t'; break;
          case 'x':
            if (i + 2 <= line.size()) {
              word += static_cast<char>(std::strtol(line.substr(i, 2).c_str(), nullptr, 16));
              i += 2;
            }
            break;
          default: word += e;
        }
      }
      if (!closed) {
        error = "unterminated quote";
        return false;
      }
    }
    words.push_back(word);
  }
  return true;
}

bool LoadScenario(const std::string& path, Scenario& out, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": cannot open";
    return false;
  }
  Scenario scenario;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string why;
    std::vector<std::string> words;
    // Prefixes the reason with file and line number and returns false, so that a caller can report
    // and leave in one statement.
    auto fail = [&](const std::string& reason) {
      error = path + ":" + std::to_string(number) + ": " + reason;
      return false;
    };
    if (!SplitWords(line, words, why)) return fail(why);
    if (words.empty() || words[0][0] == '#') continue;

    if (words[0] == "expect") {
      Expectation e;
      // Without an operator, e.op keeps its default "=".
      if (words.size() == 3) {
        e.metric = words[1];
        if (!ParseNumber(words[2], e.value)) return fail("expected a number, not '" + words[2] + "'");
      } else if (words.size() == 4) {
        e.metric = words[1];
        e.op = words[2];
        if (e.op != "=" && e.op != ">=" && e.op != "<=" && e.op != ">" && e.op != "<")
          return fail("unknown comparison '" + e.op + "'");
        if (!ParseNumber(words[3], e.value)) return fail("expected a number, not '" + words[3] + "'");
      } else {
        return fail("usage: expect METRIC [OP] NUMBER");
      }
      scenario.expectations.push_back(e);
      continue;
    }
    // At least three words are needed before words[2] is read, and the subtraction for args below
    // would wrap around with fewer.
    if (words[0] != "at" || words.size() < 3) return fail("expected 'at SECONDS ACTION ...' or 'expect ...'");
    Action action;
    action.line = number;
    char* end = nullptr;
    action.at = std::strtod(words[1].c_str(), &end);
    if (*end != '\0' || action.at < 0) return fail("bad time '" + words[1] + "'");
    action.kind = words[2];
    const size_t args = words.size() - 3;
    if (action.kind == "send" || action.kind == "drop-mid-frame") {
      // Converted before the escapes are read, so that \xHH still gives
      // its byte unchanged.
      std::string cp1250;
      // The whole line is converted rather than its words, so the column in an error is the one an
      // editor shows.
      if (!ToCp1250(line, cp1250, why)) return fail(why);
      // args stays valid after the second split: cp1250 leaves ASCII as it is and puts other
      // characters at 0x80 and above, so no blank or quote appears or vanishes.
      if (cp1250 != line) {
        words.clear();
        if (!SplitWords(cp1250, words, why)) return fail(why);
      }
      if (args < 1) return fail(action.kind + " needs a command");
      action.message.command = words[3];
      if (!ParseFields(words, 4, action.message, why)) return fail(why);
    } else if (action.kind == "raw" || action.kind == "bytes") {
      if (args != 1) return fail(action.kind + " takes one \"quoted text\"");
      action.text = words[3];
    } else if (action.kind == "garbage" || action.kind == "sequence") {
      // The count is tested first because words[3] exists only when there is an argument.
      if (args != 1 || !ParseNumber(words[3], action.number) || action.number < 0)
        return fail(action.kind + " takes one number");
    } else if (action.kind == "ack") {
      if (args != 2 || !ValidPolicy(words[4])) return fail("usage: ack COMMAND|* ok|refuse|silent|delay=MS|wrong-seq|no-success");
      action.text = words[3];
      action.policy = words[4];
    } else if (action.kind == "drop" || action.kind == "end") {
      if (args != 0) return fail(action.kind + " takes no arguments");
    } else {
      return fail("unknown action '" + action.kind + "'");
    }
    scenario.actions.push_back(action);
  }
  // Stable, so actions with the same time run in file order: an ack policy written above a send at
  // the same second stays ahead of it.
  std::stable_sort(scenario.actions.begin(), scenario.actions.end(),
                   [](const Action& a, const Action& b) { return a.at < b.at; });
  out = scenario;
  return true;
}

}  // namespace exchange_sim
