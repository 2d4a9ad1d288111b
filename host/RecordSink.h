// The front-office records (call records, room and wake-up statuses,
// request errors, finished requests) as JSON lines.
//
// Every line is written with one write() and, unless syncing is off, forced
// to disk with fsync() before Append returns: the driver has already
// acknowledged a call record to the exchange when it posts it, so once the
// callback returns this file is the only copy.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "JsonText.h"
#include "StoreStatus.h"

namespace kelvaro::host {

class RecordSink {
 public:
  // Appends to path, or writes to stdout when path is empty.  Call records
  // already in an existing file count as seen for duplicate marking.
  // Throws std::runtime_error when the file cannot be opened.
  RecordSink(const std::string& path, bool sync);
  ~RecordSink();
  RecordSink(const RecordSink&) = delete;
  RecordSink& operator=(const RecordSink&) = delete;

  // Writes one record.  Returns false when it could not be written in full
  // or not synced; the caller reports that in the event log.
  bool Append(const JsonObject& record);

  // Notes the identity of a call record; true when an identical one (room,
  // start, duration, called number, charge) was seen before.
  bool SeenCall(const JsonObject& call);

  // The file's health and its call records, for the status command.
  StoreStatus Status();

 private:
  static std::string CallKey(const std::string& line);
  int fd_;
  bool ownsFd_;
  bool sync_;
  std::set<std::string> seenCalls_;
  StoreStatus status_;
  std::int64_t todayBeganUnix_ = 0;  // local midnight of the day recordsToday counts
  std::mutex mutex_;
};

}  // namespace kelvaro::host
