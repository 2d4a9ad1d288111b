/*
 * Filters records by kind and hands the feed an extended copy as one line of JSON text.
 */
#include "log/RecordEvents.h"

namespace kelvaro::host {

void PublishRecord(EventFeed& feed, const StoreRecord& record, std::int64_t row, bool duplicate) {
  const RecordKind kind = record.Kind();
  if (kind != RecordKind::Call && kind != RecordKind::RoomStatus && kind != RecordKind::WakeUpStatus) return;
  // Copied because the row and time added below must not change the caller's record.
  StoreRecord news = record;
  news.Integer("id", row).Text("receivedAt", record.ReceivedAt());
  if (kind == RecordKind::Call) news.Bool("duplicate", duplicate);
  std::string line = news.JsonLine();
  line.pop_back();  // the line feed
  feed.Publish(RecordTypeName(kind), std::move(line));
}

}  // namespace kelvaro::host
