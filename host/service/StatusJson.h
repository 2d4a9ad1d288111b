// The status as one JSON object (GET /api/v1/status, the status page): the
// facts of the control socket's status, and beside them what the page
// lists (the last requests, the last lines of the event log, where the
// calls end).  Times are local, "YYYY-MM-DDTHH:MM:SS", as the store
// writes them; null where there is none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/StatusReport.h"
#include "store/FrontOfficeRequest.h"

namespace kelvaro::host {

struct StatusExtras {
  std::string standby;                      // the standby address (--connect twice); "" when none
  std::vector<StoredRequest> lastRequests;  // the newest first
  std::string requestsError;                // why they could not be read; "" when they could
  std::int64_t lastCallId = 0;              // 0 when there is none
  std::vector<std::string> logTail;         // the event log's last lines, the newest last
  std::int64_t nowUnix = 0;
};

std::string StatusJson(const StatusFacts& facts, const StatusExtras& extras);

}  // namespace kelvaro::host
