// A moment of the Unix clock in local time, as the host writes it: the
// store's and the API's form (ISO 8601 without a zone, the form every
// time in the store has) and the operator's form in `status`, the log and
// the alarms' sentences.
#pragma once

#include <cstdint>
#include <string>

namespace kelvaro::host {

// "2026-12-25T10:41:07"
std::string LocalIsoTime(std::int64_t unixTime);
// "2026-12-25 10:41:07"
std::string LocalTimeText(std::int64_t unixTime);

}  // namespace kelvaro::host
