/*
 * Turns Unix seconds into local calendar text; localtime_r fills the caller's own struct, so calls
 * from several threads do not share a result buffer.
 */
#include "base/LocalTime.h"

#include <ctime>

namespace kelvaro::host {
namespace {

std::string Format(std::int64_t unixTime, const char* format) {
  const std::time_t t = static_cast<std::time_t>(unixTime);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, format, &local);
  return text;
}

}  // namespace

std::string LocalIsoTime(std::int64_t unixTime) { return Format(unixTime, "%Y-%m-%dT%H:%M:%S"); }

std::string LocalTimeText(std::int64_t unixTime) { return Format(unixTime, "%Y-%m-%d %H:%M:%S"); }

}  // namespace kelvaro::host
