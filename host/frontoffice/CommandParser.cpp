/*
 * Turns one command line into a ParseResult and, for a command to queue, a filled
 * FrontOfficeRequest. ParseCommand splits the line into words and matches the three room commands
 * itself; other words go on to ParseWords, which matches status, help and the request commands and
 * checks their arguments. Each check that fails writes its message to error and ends the parse
 * with ParseResult::Error. The caller's request or RoomCommand is assigned only once its arguments
 * have passed, so a refused line leaves both as they were. Nothing is kept between calls.
 */
#include "frontoffice/CommandParser.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "base/Cp1250.h"
#include "base/OleDate.h"

namespace kelvaro::host {
namespace {

// The refusal messages below spell out 16 and 64 as text, so a changed limit needs its message
// changed too.
constexpr size_t kMaxRoomLength = 16;
constexpr size_t kMaxNameLength = 64;

// Quotes count only at the start of a word: checkin 12 "Anna Maria" gives three words, while a
// quote inside a word is kept as an ordinary character. There is no escape, so a quoted word
// cannot contain a quote.
bool SplitWords(const std::string& line, std::vector<std::string>& words, std::string& error) {
  size_t i = 0;
  while (i < line.size()) {
    // The carriage return counts as a separator, so a line ended with CR LF parses like one ended
    // with LF alone.
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    std::string word;
    if (line[i] == '"') {
      size_t close = line.find('"', i + 1);
      if (close == std::string::npos) {
        error = "unterminated quote";
        return false;
      }
      // An empty pair of quotes still yields a word, an empty one, and it counts towards a
      // command's number of words.
      word = line.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') word += line[i++];
    }
    words.push_back(word);
  }
  return true;
}

}  // namespace

// A room is a telephone extension: only letters, digits, '-' and '_' are
// accepted, so that a typing slip at the front desk is caught here rather
// than refused by the exchange.
bool ValidRoom(const std::string& room, std::string& error) {
  if (room.empty() || room.size() > kMaxRoomLength) {
    error = "a room is 1 to 16 characters";
    return false;
  }
  for (char c : room) {
    // Plain ASCII ranges keep the answer independent of the locale; a byte of a multi-byte UTF-8
    // character falls outside them and is refused.
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
    if (!ok) {
      error = "a room holds only letters, digits, '-' and '_': '" + room + "'";
      return false;
    }
  }
  return true;
}

namespace {

bool ValidName(const std::string& utf8, std::string& cp1250, std::string& error) {
  // The bytes are taken as unsigned: with a signed char those of a multi-byte character would be
  // negative and pass for control characters.
  for (unsigned char c : utf8) {
    if (c < 0x20 || c == 0x7F) {
      error = "a name holds no control characters";
      return false;
    }
  }
  if (!Utf8ToCp1250(utf8, cp1250)) {
    error = "the name '" + utf8 + "' is not UTF-8 text that code page 1250 can write";
    return false;
  }
  // Measured after the conversion, where each character is one byte, so accented letters do not
  // use up the limit twice.
  if (cp1250.size() > kMaxNameLength) {
    error = "a name is at most 64 characters";
    return false;
  }
  return true;
}

// "YYYY-MM-DD" and "HH:MM[:SS]", both strict.
bool ParseMoment(const std::string& date, const std::string& time, FrontOfficeRequest& out, std::string& error) {
  CivilDateTime c;
  char tail = 0;
  // The trailing %c catches leftovers: "2024-01-5x" has ten characters and its dashes in place,
  // but the x makes a fourth match, so the count is not 3.
  if (date.size() != 10 || std::sscanf(date.c_str(), "%4d-%2d-%2d%c", &c.year, &c.month, &c.day, &tail) != 3 ||
      date[4] != '-' || date[7] != '-') {
    error = "expected a date YYYY-MM-DD, not '" + date + "'";
    return false;
  }
  bool timeOk = false;
  if (time.size() == 5 && time[2] == ':') {
    timeOk = std::sscanf(time.c_str(), "%2d:%2d%c", &c.hour, &c.minute, &tail) == 2;
  } else if (time.size() == 8 && time[2] == ':' && time[5] == ':') {
    timeOk = std::sscanf(time.c_str(), "%2d:%2d:%2d%c", &c.hour, &c.minute, &c.second, &tail) == 3;
  }
  if (!timeOk) {
    error = "expected a time HH:MM or HH:MM:SS, not '" + time + "'";
    return false;
  }
  // sscanf skips blanks before a number and takes a plus sign, so "2024-+1-05" gets through the
  // pattern above; this pass over the characters refuses it.
  for (char ch : date + time)
    if (ch != '-' && ch != ':' && (ch < '0' || ch > '9')) timeOk = false;
  if (!timeOk || !IsValidCivil(c) || c.year < 1900) {
    error = "no such date and time: " + date + " " + time;
    return false;
  }
  SetWakeUp(out, c);
  return true;
}

}  // namespace

// The text has to end with a line feed, since CommandInput appends its "ok" line directly to it. A
// new command is entered here by hand, as well as in its table and in the list in ParseWords'
// unknown-command message.
const char kCommandHelp[] =
    "checkin ROOM [FIRST [SECOND]]               check a guest in (names go to the event log, not the exchange)\n"
    "checkout ROOM                               check the room's guest out\n"
    "enable ROOM                                 allow the room's outside line\n"
    "disable ROOM                                bar the room's outside line\n"
    "wakeup ROOM YYYY-MM-DD HH:MM[:SS]           order a wake-up call\n"
    "cancel-wakeup ROOM [YYYY-MM-DD HH:MM[:SS]]  cancel the room's wake-up call\n"
    "rooms [ROOM]                                the rooms' guests, lines, wake-ups and waiting requests\n"
    "move ROOM TO                                move the guest, their line and wake-ups to room TO\n"
    "resync [ROOM]                               send each occupied room's state again (after the exchange restarted)\n"
    "status                                      the link, the requests, the store and the logs\n"
    "help                                        this list\n";

// The result can still be Rooms, Move or Resync here, but the rooms named are dropped and out is
// untouched.
ParseResult ParseCommand(const std::string& line, FrontOfficeRequest& out, std::string& error) {
  RoomCommand ignored;
  return ParseCommand(line, out, ignored, error);
}

ParseResult ParseCommand(const std::string& line, FrontOfficeRequest& out, RoomCommand& rooms, std::string& error) {
  std::vector<std::string> words;
  if (!SplitWords(line, words, error)) return ParseResult::Error;
  // A quoted empty first word is safe to index, as a std::string yields a null character at its
  // end; it then fails as an unknown command.
  if (words.empty() || words[0][0] == '#') return ParseResult::Nothing;
  {
    static const struct {
      const char* name;
      ParseResult result;
      // Both bounds count the command word itself, so 1 to 2 means an optional room.
      size_t minWords, maxWords;
      const char* usage;
    } kRoomCommands[] = {{"rooms", ParseResult::Rooms, 1, 2, "rooms [ROOM]"},
                         {"move", ParseResult::Move, 3, 3, "move ROOM TO"},
                         {"resync", ParseResult::Resync, 1, 2, "resync [ROOM]"}};
    for (const auto& k : kRoomCommands) {
      if (words[0] != k.name) continue;
      if (words.size() < k.minWords || words.size() > k.maxWords) {
        error = std::string("usage: ") + k.usage;
        return ParseResult::Error;
      }
      RoomCommand parsed;
      // Without an argument the room stays empty, which CommandInput answers for rooms by listing
      // them all.
      if (words.size() > 1 && !ValidRoom(parsed.room = words[1], error)) return ParseResult::Error;
      if (words.size() > 2 && !ValidRoom(parsed.to = words[2], error)) return ParseResult::Error;
      rooms = parsed;
      return k.result;
    }
  }
  return ParseWords(words, out, error);
}

// The room commands and '#' lines are dealt with in ParseCommand, so words passed straight to this
// function get no such handling.
ParseResult ParseWords(const std::vector<std::string>& words, FrontOfficeRequest& out, std::string& error) {
  if (words.empty()) return ParseResult::Nothing;
  for (auto [name, result] : {std::pair{"status", ParseResult::Status}, std::pair{"help", ParseResult::Help}}) {
    if (words[0] != name) continue;
    if (words.size() == 1) return result;
    error = std::string("usage: ") + name;
    return ParseResult::Error;
  }

  struct Kind {
    const char* name;
    size_t minWords;
    size_t maxWords;
    const char* usage;
  };
  static const Kind kKinds[] = {
      {"checkin", 2, 4, "checkin ROOM [FIRST [SECOND]]"},
      {"checkout", 2, 2, "checkout ROOM"},
      {"enable", 2, 2, "enable ROOM"},
      {"disable", 2, 2, "disable ROOM"},
      {"wakeup", 4, 4, "wakeup ROOM YYYY-MM-DD HH:MM[:SS]"},
      {"cancel-wakeup", 2, 4, "cancel-wakeup ROOM [YYYY-MM-DD HH:MM[:SS]]"},
  };
  const Kind* kind = nullptr;
  for (const Kind& k : kKinds)
    if (words[0] == k.name) kind = &k;
  if (kind == nullptr) {
    error = "unknown command '" + words[0] +
            "' (checkin, checkout, enable, disable, wakeup, cancel-wakeup, rooms, move, resync, status, help)";
    return ParseResult::Error;
  }
  // A cancel-wakeup of three words has a date without a time; its range of 2 to 4 would let that
  // through, hence the extra test.
  if (words.size() < kind->minWords || words.size() > kind->maxWords ||
      (words.size() == 3 && std::string(kind->name) == "cancel-wakeup")) {
    error = std::string("usage: ") + kind->usage;
    return ParseResult::Error;
  }

  FrontOfficeRequest request;
  request.command = kind->name;
  request.code = RequestCode(kind->name);
  request.room = words[1];
  if (!ValidRoom(request.room, error)) return ParseResult::Error;
  if (request.command == "checkin") {
    if (words.size() > 2 && !ValidName(words[2], request.firstName, error)) return ParseResult::Error;
    if (words.size() > 3 && !ValidName(words[3], request.secondName, error)) return ParseResult::Error;
  } else if (words.size() == 4) {
    if (!ParseMoment(words[2], words[3], request, error)) return ParseResult::Error;
  }
  out = request;
  return ParseResult::Command;
}

}  // namespace kelvaro::host
