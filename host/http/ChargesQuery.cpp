/*
 * Turns the text of a charges request into checked values. ParseChargesQuery reads one parameter
 * after another and stops at the first it refuses, leaving the 400 answer in problem, so out
 * counts only when it returns true. Numbers go through Digits, which takes plain digits without
 * sign or space; the wait goes to ParseWait.
 */
#include "http/ChargesQuery.h"

#include <limits>
#include <string>

namespace kelvaro::host {
namespace {

// A whole number that a long holds, or nullopt.  At most 18 digits, so
// that the sum cannot overflow before the bound is checked.
std::optional<long> Digits(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // Matters where long has 32 bits: 3000000000 passes the loop but is refused here instead of
  // being cut down by the cast.
  if (value > std::numeric_limits<long>::max()) return std::nullopt;
  return static_cast<long>(value);
}

}  // namespace

bool ParseChargesQuery(const std::function<const char*(const char*)>& query, ChargesQuery& out,
                       HttpAnswer& problem) {
  out = ChargesQuery();
  if (const char* text = query("state")) {
    out.state = ParsePostingState(text);
    if (!out.state) {
      problem = ProblemAnswer(400, "The state parameter must be one of waiting, posted, failed, resolved, duplicate.");
      return false;
    }
  }
  if (const char* text = query("tie")) {
    if (!IsGuestTie(text)) {
      problem = ProblemAnswer(400, "The tie parameter must be one of occupied, vacant, unknown.");
      return false;
    }
    out.tie = text;
  }
  if (const char* text = query("after")) {
    const std::optional<long> value = Digits(text);
    if (!value) {
      problem = ProblemAnswer(400, "The after parameter must be a charge's id, or 0 for the first.");
      return false;
    }
    out.after = *value;
  }
  if (const char* text = query("limit")) {
    const std::optional<long> value = Digits(text);
    // The range is checked while the value is still a long: narrowed to int first, 4294967297
    // would pass as 1.
    if (!value || *value < 1 || *value > PostingQueue::kMaxLimit) {
      problem = ProblemAnswer(400, "The limit parameter must be a whole number from 1 to " +
                                       std::to_string(PostingQueue::kMaxLimit) + ".");
      return false;
    }
    out.limit = static_cast<int>(*value);
  }
  return ParseWait(query("wait"), out.waitSeconds, problem);
}

std::optional<long> ParseChargeId(std::string_view text) {
  const std::optional<long> id = Digits(text);
  // Zero is refused here, though after takes it as the start of the list.
  if (!id || *id == 0) return std::nullopt;
  return id;
}

}  // namespace kelvaro::host
