// What a client asks of the charges list and of one charge, read from the
// query and the path alone: a function of the text, with no store behind
// it, so that the fuzzer reads it as the endpoint does.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/HttpEndpoints.h"
#include "posting/PostingQueue.h"

namespace kelvaro::host {

// The ?limit= of a client that gives none.
constexpr int kDefaultChargesLimit = 100;

struct ChargesQuery {
  std::optional<PostingState> state;  // every state when absent
  std::string tie;                    // IsGuestTie, or "" for every call
  long after = 0;                     // list the ids above it
  int limit = kDefaultChargesLimit;   // 1..PostingQueue::kMaxLimit
  int waitSeconds = 0;                // 0..kMaxWaitSeconds
};

// ?state=&tie=&after=&limit=&wait=, each optional; false with the 400 answer
// naming the parameter and what it takes.  query gives a parameter's
// value or nullptr, as HttpRequest::query does.
bool ParseChargesQuery(const std::function<const char*(const char*)>& query, ChargesQuery& out,
                       HttpAnswer& problem);

// A charge's id in a path: a whole number above 0 that a long holds (on a
// 32-bit build too: a larger one must not wrap round to another call's
// id), or nullopt.
std::optional<long> ParseChargeId(std::string_view text);

}  // namespace kelvaro::host
