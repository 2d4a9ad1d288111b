// The charges' and rooms' inputs, read as their endpoints read them.  The
// input's first line is a query string (name=value pairs joined by '&',
// as the server hands them over after decoding), its second a charge's id
// as the path gives it, the rest a request body read with each endpoint's
// fields.  Whatever the bytes: no crash; a refusal is a 400 with a
// sentence that makes valid problem+json; what is taken is within its
// bounds, and a body taken, written out as JSON again, reads the same.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "frontoffice/CommandParser.h"
#include "http/ChargesQuery.h"
#include "http/JsonFields.h"
#include "http/Problem.h"

using namespace kelvaro::host;

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckProblem(int status, const std::string& detail, const std::string& json) {
  Require(status == 400);
  Require(!detail.empty() && detail.back() == '.');
  const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
  Require(parsed.is_object() && parsed["status"] == status && parsed["detail"].is_string());
}

// The query's pairs; a later pair of the same name wins, as a lookup by
// name in the server's table would find one of them.
std::map<std::string, std::string> Pairs(std::string_view text) {
  std::map<std::string, std::string> pairs;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // A C string ends at its first NUL, as the server's values do.
    const std::string value(pair.substr(eq == std::string_view::npos ? pair.size() : eq + 1));
    pairs[std::string(pair.substr(0, eq))] = value.c_str();
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return pairs;
}

void FuzzQuery(std::string_view text) {
  const std::map<std::string, std::string> pairs = Pairs(text);
  auto query = [&pairs](const char* name) -> const char* {
    const auto it = pairs.find(name);
    return it == pairs.end() ? nullptr : it->second.c_str();
  };
  ChargesQuery parsed;
  HttpAnswer problem;
  if (!ParseChargesQuery(query, parsed, problem)) {
    const nlohmann::json body = nlohmann::json::parse(problem.body, nullptr, false);
    Require(problem.contentType == "application/problem+json" && body.is_object());
    CheckProblem(problem.status, body["detail"].get<std::string>(), problem.body);
    return;
  }
  Require(parsed.after >= 0);
  Require(parsed.limit >= 1 && parsed.limit <= PostingQueue::kMaxLimit);
  Require(parsed.waitSeconds >= 0 && parsed.waitSeconds <= kMaxWaitSeconds);
  Require(parsed.state.has_value() == (query("state") != nullptr));
  if (parsed.state) Require(std::string_view(PostingStateName(*parsed.state)) == query("state"));
  if (query("limit") == nullptr) Require(parsed.limit == kDefaultChargesLimit);
  Require(parsed.tie.empty() ? query("tie") == nullptr : IsGuestTie(parsed.tie) && parsed.tie == query("tie"));
}

void FuzzChargeId(std::string_view text) {
  const std::optional<long> id = ParseChargeId(text);
  if (!id) return;
  Require(*id > 0);
  const std::size_t first = text.find_first_not_of('0');
  Require(first != std::string_view::npos && std::to_string(*id) == text.substr(first));
}

void FuzzBody(std::string_view body, std::initializer_list<const char*> allowed) {
  Problem problem;
  const auto fields = ParseStringFields(body, allowed, problem);
  if (!fields) {
    CheckProblem(problem.status, problem.detail, ProblemJson(problem));
    return;
  }
  nlohmann::json again = nlohmann::json::object();
  for (const auto& [name, value] : *fields) {
    bool known = false;
    for (const char* a : allowed) known = known || name == a;
    Require(known);
    again[name] = value;
  }
  // Every value came from parsed JSON, so it is UTF-8 and writes out as is.
  const std::string text = again.dump();
  Problem second;
  const auto reread = ParseStringFields(text, allowed, second);
  Require(reread && *reread == *fields);
  for (const char* room : {"to", "room"}) {
    const auto it = fields->find(room);
    std::string error;
    if (it != fields->end() && !ValidRoom(it->second, error)) Require(!error.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (int i = 0; i < 2; ++i) {
    const std::size_t newline = input.find('\n');
    lines.push_back(input.substr(0, newline));
    input = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  }
  FuzzQuery(lines[0]);
  FuzzChargeId(lines[1]);
  // Each endpoint's fields: posted, failed, resolve, retry, move, resync.
  FuzzBody(input, {"reference"});
  FuzzBody(input, {"reason"});
  FuzzBody(input, {"note"});
  FuzzBody(input, {});
  FuzzBody(input, {"to"});
  FuzzBody(input, {"room"});
  return 0;
}
