/*
 * Maps a command to its driver code and fills a request's three wake-up fields together; the ISO
 * overload parses, then hands over to the other.
 */
#include "store/FrontOfficeRequest.h"

#include <cstdio>

namespace kelvaro::host {

const char* RequestCode(std::string_view command) {
  static const struct {
    std::string_view command;
    const char* code;
  } kCodes[] = {{"checkin", "76"}, {"checkout", "77"}, {"enable", "66"},
                {"disable", "67"}, {"wakeup", "64"},   {"cancel-wakeup", "65"}};
  // The match is exact and case-sensitive: "Checkin" ends at nullptr.
  for (const auto& k : kCodes)
    if (command == k.command) return k.code;
  return nullptr;
}

void SetWakeUp(FrontOfficeRequest& request, const CivilDateTime& moment) {
  request.wakeUpDate = ToOleDate(CivilDateTime{moment.year, moment.month, moment.day, 0, 0, 0});
  // 1899-12-30 is day zero of an OLE date, so only the day's fraction remains: 06:00 gives 0.25.
  request.wakeUpTime = ToOleDate(CivilDateTime{1899, 12, 30, moment.hour, moment.minute, moment.second});
  request.wakeUpText = IsoText(ToOleDate(moment));
}

bool SetWakeUp(FrontOfficeRequest& request, const std::string& iso) {
  CivilDateTime c;
  if (std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d", &c.year, &c.month, &c.day, &c.hour, &c.minute, &c.second) != 6 ||
      !IsValidCivil(c)) {
    // All three are reset, so an earlier wake-up does not outlive a bad text.
    request.wakeUpDate = request.wakeUpTime = DateTime{0.0, DateTimeInvalid};
    request.wakeUpText.clear();
    return false;
  }
  SetWakeUp(request, c);
  return true;
}

}  // namespace kelvaro::host
