// The input's first line is an Idempotency-Key, the rest a request body.
// Whatever the bytes: no crash, a refusal is a 400, 413 or 422 with a
// sentence that makes valid problem+json, and a body taken gives a request
// the command parser takes again from its words, with the same hash each
// time it is read.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "frontoffice/CommandParser.h"
#include "http/Problem.h"
#include "http/RequestBody.h"

using namespace kelvaro::host;

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckProblem(const Problem& problem) {
  Require(problem.status == 400 || problem.status == 413 || problem.status == 422);
  Require(!problem.detail.empty() && problem.detail.back() == '.');
  const nlohmann::json parsed = nlohmann::json::parse(ProblemJson(problem), nullptr, false);
  Require(parsed.is_object() && parsed["status"] == problem.status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view key = input.substr(0, newline == std::string_view::npos ? 0 : newline);
  const std::string_view body = newline == std::string_view::npos ? input : input.substr(newline + 1);

  Problem problem;
  if (!CheckIdempotencyKey(key, problem)) CheckProblem(problem);

  FrontOfficeRequest request;
  problem = Problem();
  if (!ParseRequestBody(body, request, problem)) {
    CheckProblem(problem);
    return 0;
  }
  Require(request.bodyHash.size() == 64);
  Require(!request.room.empty() && request.room.size() <= 16);
  FrontOfficeRequest again;
  Require(ParseRequestBody(body, again, problem));
  Require(again.bodyHash == request.bodyHash && again.command == request.command && again.room == request.room &&
          again.firstName == request.firstName && again.wakeUpText == request.wakeUpText);
  return 0;
}
