/*
 * Turns a small JSON body into a map of string fields, checking it against the names the caller
 * allows. The checks run from the outside in: blank body, JSON text, object, then each field's
 * name and type. The first one that fails fills problem and ends the call with nullopt, so a
 * caller never sees half the fields.
 */
#include "http/JsonFields.h"

#include <nlohmann/json.hpp>

namespace kelvaro::host {

std::optional<std::map<std::string, std::string>> ParseStringFields(std::string_view body,
                                                                   std::initializer_list<const char*> allowed,
                                                                   Problem& problem) {
  std::string names;
  for (const char* name : allowed) names += (names.empty() ? "" : ", ") + std::string(name);
  const std::string shape = allowed.size() == 0 ? "The body must be empty or {}."
                                                : "The body must be one JSON object with string fields among " +
                                                      names + ".";
  std::map<std::string, std::string> fields;
  // A body of blanks alone must return here: the parser would report it as not JSON.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return fields;
  // The last argument turns exceptions off, so bad text comes back as a discarded value and needs
  // the test below.
  const nlohmann::json parsed = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (parsed.is_discarded()) {
    problem = {400, "The body is not JSON text (UTF-8). " + shape};
    return std::nullopt;
  }
  if (!parsed.is_object()) {
    problem = {400, shape};
    return std::nullopt;
  }
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    bool known = false;
    for (const char* name : allowed) known = known || it.key() == name;
    if (!known) {
      // A client may send a key of any length up to the body's limit, so the error shows 40 bytes
      // of it at most. A UTF-8 character cut in half there becomes U+FFFD when ProblemJson writes
      // the detail.
      const std::string key = it.key().size() > 40 ? it.key().substr(0, 40) + "..." : it.key();
      problem = {400, "The field '" + key + "' is unknown; " +
                          (allowed.size() == 0 ? std::string("this body takes none.") : "allowed: " + names + ".")};
      return std::nullopt;
    }
    if (!it.value().is_string()) {
      // The key is one of the allowed names by now, so it needs no shortening.
      problem = {400, "The field " + it.key() + " must be a string."};
      return std::nullopt;
    }
    fields[it.key()] = it.value().get<std::string>();
  }
  return fields;
}

}  // namespace kelvaro::host
