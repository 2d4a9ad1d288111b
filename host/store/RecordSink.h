// The live JSON stream of the front-office records (call records, room and
// wake-up statuses, request errors, finished requests), one object per
// line, for those who pipe it on.  The store is the system of record; this
// stream is written after the store has taken each record.
//
// Every line is written with one write() and, unless syncing is off, forced
// to disk with fsync() before Append returns.
#pragma once

#include <mutex>
#include <string>

namespace kelvaro::host {

class RecordSink {
 public:
  // Appends to path, or writes to stdout when path is "-".  Throws
  // std::runtime_error when the file cannot be opened.
  RecordSink(const std::string& path, bool sync);
  ~RecordSink();
  RecordSink(const RecordSink&) = delete;
  RecordSink& operator=(const RecordSink&) = delete;

  // Writes one line.  Returns false when it could not be written in full
  // or not synced.  After a line cut short (a full disk) the next one
  // starts on a line of its own, so that no record is glued to a fragment.
  bool Append(const std::string& line);

 private:
  int fd_;
  bool ownsFd_;
  bool sync_;
  bool midLine_ = false;  // the file ends inside a line
  std::mutex mutex_;
};

}  // namespace kelvaro::host
