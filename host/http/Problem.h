// An error answer of the HTTP API as RFC 9457 has it (problem details,
// application/problem+json): a type, a title, the status and one sentence
// saying what is wrong and what is allowed.
#pragma once

#include <string>

namespace kelvaro::host {

struct Problem {
  int status = 0;      // 0: no problem
  std::string detail;  // one sentence a person can act on
};

// The standard reason phrase of a status ("Unprocessable Content", ...).
const char* StatusTitle(int status);

// The host's own lower-case reasons ("there is no call 7") as a sentence
// of a problem's detail ("There is no call 7.").
std::string AsSentence(std::string text);

// {"type":"about:blank","title":...,"status":...,"detail":...}
std::string ProblemJson(const Problem& problem);

}  // namespace kelvaro::host
