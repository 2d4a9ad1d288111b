// What the status page lists beside the state: the last requests with
// their outcomes, and where the calls end.  Read over a connection
// of its own (the store's file in WAL mode never blocks a reader), so that
// a page being looked at never waits for the driver's writes, nor they for
// it.  What waits in the spool file is not seen until the store has it.
//
// Safe to call from any thread: one read at a time.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/FrontOfficeRequest.h"

struct sqlite3;

namespace kelvaro::host {

class RecentActivity {
 public:
  // Opens the store's file for reading only.  Throws std::runtime_error
  // when it cannot.
  explicit RecentActivity(const std::string& storePath);
  ~RecentActivity();
  RecentActivity(const RecentActivity&) = delete;
  RecentActivity& operator=(const RecentActivity&) = delete;

  // The last count requests, the newest first (idempotency keys left out);
  // nullopt with the store's reason in error when they cannot be read.
  std::optional<std::vector<StoredRequest>> LastRequests(std::size_t count, std::string& error);

  // The last call's id (0 when there is none): the status page lists the
  // calls before it.
  std::optional<std::int64_t> LastCallId(std::string& error);

 private:
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

}  // namespace kelvaro::host
