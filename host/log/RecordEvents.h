// The records that are news for those watching the host: each call, room
// status and wake-up status once the store has it, published to the feed
// as the live JSON stream writes it, with the row the store gave it.
#pragma once

#include <cstdint>

#include "log/EventFeed.h"
#include "store/StoreRecord.h"

namespace kelvaro::host {

// Publishes record when it is one of those kinds ("call", "room-status",
// "wakeup-status"); others are left to their own publishers.  duplicate
// applies to a call.  Takes the feed's lock only: safe under the store's.
void PublishRecord(EventFeed& feed, const StoreRecord& record, std::int64_t row, bool duplicate);

}  // namespace kelvaro::host
