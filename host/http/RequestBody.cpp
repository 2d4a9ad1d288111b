/*
 * Turns a JSON body into a FrontOfficeRequest by checking it and rewriting it as the words of a
 * control-socket command, which ParseWords then judges. Checks on the JSON's shape and the names
 * in it answer 400, those on what a command takes answer 422, and a body too large 413. The parsed
 * body is also hashed; CompareRepeat later uses that hash to tell a repeated request from a
 * different one.
 */
#include "http/RequestBody.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "base/Sha256.h"
#include "frontoffice/CommandParser.h"

namespace kelvaro::host {
namespace {

using nlohmann::json;

// Returns false so that a caller can fill the problem and leave in one statement.
bool Fail(Problem& problem, int status, std::string detail) {
  problem.status = status;
  problem.detail = std::move(detail);
  return false;
}

// A name from the client's body, short enough for an error sentence.
std::string Quoted(const std::string& text) {
  constexpr std::size_t kShown = 40;
  std::string shown = text.size() > kShown ? text.substr(0, kShown) + "..." : text;
  return "'" + shown + "'";
}

// One row of the table that serves two checks: whether a field's name is known at all, and whether
// it goes with the command given.
struct Field {
  const char* name;
  bool (*takenBy)(const std::string& command);  // the commands this field goes with
  const char* with;                             // those commands, for the error sentence
};

bool Always(const std::string&) { return true; }
bool CheckIn(const std::string& c) { return c == "checkin"; }
bool WakeUp(const std::string& c) { return c == "wakeup" || c == "cancel-wakeup"; }

// A field added here is accepted by both checks, but it reaches the command only if
// ParseRequestBody also puts it among the words.
const Field kFields[] = {
    {"command", Always, ""},
    {"room", Always, ""},
    {"first_name", CheckIn, "checkin"},
    {"second_name", CheckIn, "checkin"},
    {"wake_up", WakeUp, "wakeup and cancel-wakeup"},
};

const char* const kCommands[] = {"checkin", "checkout", "enable", "disable", "wakeup", "cancel-wakeup"};

}  // namespace

// out is written only at the very end, so a refused body leaves it untouched. The order of the
// checks decides which error a client sees when several apply: an unknown field is reported before
// a missing command.
bool ParseRequestBody(std::string_view body, FrontOfficeRequest& out, Problem& problem) {
  // Tested before parsing, so that an oversized body costs no parsing.
  if (body.size() > kMaxRequestBody)
    return Fail(problem, 413, "The body is " + std::to_string(body.size()) + " bytes; at most 65536 are allowed.");
  const json parsed = json::parse(body.begin(), body.end(), nullptr, false);
  if (parsed.is_discarded())
    return Fail(problem, 400, "The body is not JSON text (UTF-8); send one JSON object.");
  if (!parsed.is_object())
    return Fail(problem, 400,
                "The body must be one JSON object with command, room and, as the command needs, first_name, "
                "second_name or wake_up.");

  // The shape first: every field known and a string.
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    const Field* field = nullptr;
    for (const Field& f : kFields)
      if (it.key() == f.name) field = &f;
    if (field == nullptr)
      return Fail(problem, 400,
                  "The field " + Quoted(it.key()) +
                      " is unknown; allowed are command, room, first_name, second_name and wake_up.");
    if (!it.value().is_string())
      return Fail(problem, 400, "The field " + it.key() + " must be a string.");
  }
  if (!parsed.contains("command"))
    return Fail(problem, 400,
                "The field command is missing; it is one of checkin, checkout, enable, disable, wakeup, "
                "cancel-wakeup.");
  // The loop above has made sure that the fields present are strings, so this get and those below
  // cannot throw for a wrong type.
  const std::string command = parsed["command"].get<std::string>();
  bool known = false;
  for (const char* c : kCommands) known = known || command == c;
  if (!known)
    return Fail(problem, 400,
                "The command " + Quoted(command) +
                    " is unknown; allowed are checkin, checkout, enable, disable, wakeup and cancel-wakeup.");
  // From here on both command and room are present, which the list of words relies on.
  if (!parsed.contains("room")) return Fail(problem, 400, "The field room is missing; every command needs it.");

  // Then what the command takes.
  for (const Field& f : kFields)
    if (parsed.contains(f.name) && !f.takenBy(command))
      return Fail(problem, 422, std::string("The field ") + f.name + " goes only with " + f.with + ", not with " +
                                    command + ".");
  // Only wakeup must have a time: cancel-wakeup without wake_up goes on with just the command and
  // the room.
  if (command == "wakeup" && !parsed.contains("wake_up"))
    return Fail(problem, 422, "The field wake_up is missing; wakeup needs the local time YYYY-MM-DDTHH:MM[:SS].");

  // The words the control socket would have read, so that its parser
  // takes or refuses them with its own reasons.
  std::vector<std::string> words{command, parsed["room"].get<std::string>()};
  if (command == "checkin") {
    const bool first = parsed.contains("first_name");
    const bool second = parsed.contains("second_name");
    // Words are told apart by position alone, so a second name without a first needs an empty word
    // before it: checkin, 12, "", Smith. Without it Smith would stand in the first name's place.
    // With neither name, nothing is added.
    if (first || second) words.push_back(first ? parsed["first_name"].get<std::string>() : "");
    if (second) words.push_back(parsed["second_name"].get<std::string>());
  } else if (parsed.contains("wake_up")) {
    const std::string moment = parsed["wake_up"].get<std::string>();
    // The moment is cut at its first T into two words: 2030-05-04T07:30 becomes 2030-05-04 and
    // 07:30. Whether these are a real date and time is left to ParseWords.
    const std::size_t t = moment.find('T');
    if (t == std::string::npos)
      return Fail(problem, 422,
                  "The field wake_up must be a local time YYYY-MM-DDTHH:MM[:SS], not " + Quoted(moment) + ".");
    words.push_back(moment.substr(0, t));
    words.push_back(moment.substr(t + 1));
  }
  // Parsed into a local, so that whatever a failed ParseWords has filled in does not reach the
  // caller.
  FrontOfficeRequest request;
  std::string error;
  if (ParseWords(words, request, error) != ParseResult::Command)
    return Fail(problem, 422, "The request is refused: " + error + ".");

  Sha256 hash;
  // The hash is over the parsed value and not the bytes received, so other spacing or another
  // order of fields changes nothing. A field sent as "" still differs from one left out.
  hash.Update(parsed.dump());  // keys sorted, no blanks: the same request hashes the same
  request.bodyHash = hash.HexDigest();
  out = std::move(request);
  return true;
}

// An empty key is refused by the first test, since the loop would find no wrong character in it.
// The ranges are spelled out, so the result does not depend on the locale and bytes beyond ASCII
// are refused.
bool CheckIdempotencyKey(std::string_view key, Problem& problem) {
  bool ok = !key.empty() && key.size() <= kMaxIdempotencyKey;
  for (char c : key)
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                c == '_' || c == '.' || c == ':');
  if (ok) return true;
  return Fail(problem, 400,
              "The Idempotency-Key header must be 1 to 128 characters of letters, digits, '-', '_', '.' and ':'.");
}

// A null earlier means that no request was found to compare with. Otherwise equal hashes mean the
// same request sent again, and different ones a different request.
Repeat CompareRepeat(const StoredRequest* earlier, const std::string& bodyHash) {
  if (earlier == nullptr) return Repeat::New;
  return earlier->bodyHash == bodyHash ? Repeat::Same : Repeat::Conflict;
}

}  // namespace kelvaro::host
