// The body of POST /api/v1/requests and the Idempotency-Key header: read,
// checked and turned into the request the control socket would queue.  A
// function of its bytes alone, so that the unit tests and the fuzzer call
// it as the server does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/Problem.h"
#include "store/FrontOfficeRequest.h"

namespace kelvaro::host {

// The largest body the API reads; one beyond it is refused unread (413).
constexpr std::size_t kMaxRequestBody = 64 * 1024;
// An Idempotency-Key is 1 to this many of letters, digits, '-', '_', '.'
// and ':' (a UUID fits, and so does a front office's own reference).
constexpr std::size_t kMaxIdempotencyKey = 128;

// The JSON object {"command", "room", "first_name", "second_name",
// "wake_up"} as a request, with the SHA-256 of its canonical form (keys
// sorted, no blanks) in out.bodyHash.  false with problem set: 400 when
// the body is no such object (not JSON, not an object, a field unknown,
// missing or not a string, a command not one of the six), 422 when the
// control socket's command parser refuses its values (with its reason).
bool ParseRequestBody(std::string_view body, FrontOfficeRequest& out, Problem& problem);

// false with problem (400) when the key is not as kMaxIdempotencyKey says.
bool CheckIdempotencyKey(std::string_view key, Problem& problem);

// What a POST with a key finds: nothing yet, the same request again, or
// another request under a key already taken.
enum class Repeat { New, Same, Conflict };
Repeat CompareRepeat(const StoredRequest* earlier, const std::string& bodyHash);

}  // namespace kelvaro::host
