/*
 * Answers the alarms path with the monitor's raised alarms as JSON, read afresh for each request.
 */
#include "http/AlarmsApi.h"

#include <nlohmann/json.hpp>

#include <ctime>

#include "base/LocalTime.h"
#include "http/JsonOut.h"

namespace kelvaro::host {
namespace {

using nlohmann::json;

// A moment for the API; null for 0 (none).
json LocalIso(std::int64_t unixTime) { return unixTime == 0 ? json(nullptr) : json(LocalIsoTime(unixTime)); }

}  // namespace

std::optional<HttpAnswer> AlarmsApi::Serve(const HttpRequest& request) {
  // Another path gives nullopt, which is no answer at all, unlike a wrong method on this path.
  if (request.path != "/api/v1/alarms") return std::nullopt;
  if (request.method != "GET") return WrongMethod("GET");
  // Made an array from the start, since a default json value is null and no raised alarms must
  // give [].
  json list = json::array();
  for (const RaisedAlarm& alarm : alarms_.Raised())
    list.push_back({{"name", alarm.name},
                    {"state", "raised"},
                    {"text", alarm.text},
                    {"since", LocalIso(alarm.sinceUnix)},
                    {"raised_at", LocalIso(alarm.raisedUnix)}});
  HttpAnswer answer;
  answer.body = DumpJson(json{{"alarms", std::move(list)}});
  return answer;
}

}  // namespace kelvaro::host
