// A small body of the API: one JSON object of string fields, each one of
// those the endpoint names.  An empty body is the empty object, for the
// endpoints whose fields are all optional (retry, resync).
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "http/Problem.h"

namespace kelvaro::host {

// The fields, or nullopt with a 400 problem: not JSON, not an object, a
// field not among allowed, a value not a string.  Bodies over
// kMaxRequestBody are refused by the server before this.
std::optional<std::map<std::string, std::string>> ParseStringFields(std::string_view body,
                                                                   std::initializer_list<const char*> allowed,
                                                                   Problem& problem);

}  // namespace kelvaro::host
