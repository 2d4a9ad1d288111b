#include "http/AlarmsApi.h"

#include <nlohmann/json.hpp>

#include <ctime>

namespace kelvaro::host {
namespace {

using nlohmann::json;

json LocalIso(std::int64_t unixTime) {
  if (unixTime == 0) return nullptr;
  time_t t = static_cast<time_t>(unixTime);
  tm local{};
  localtime_r(&t, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

}  // namespace

std::optional<HttpAnswer> AlarmsApi::Serve(const HttpRequest& request) {
  if (request.path != "/api/v1/alarms") return std::nullopt;
  if (request.method != "GET") return WrongMethod("GET");
  json list = json::array();
  for (const RaisedAlarm& alarm : alarms_.Raised())
    list.push_back({{"name", alarm.name},
                    {"state", "raised"},
                    {"text", alarm.text},
                    {"since", LocalIso(alarm.sinceUnix)},
                    {"raised_at", LocalIso(alarm.raisedUnix)}});
  HttpAnswer answer;
  answer.body = json{{"alarms", std::move(list)}}.dump(-1, ' ', false, json::error_handler_t::replace);
  return answer;
}

}  // namespace kelvaro::host
