// The work SQLite does for the connections opened while a SqlWork lives,
// counted in steps of its virtual machine: a query that reads a whole
// table does work in proportion to it, one that finds its rows by an index
// does not.  A test compares the work of the same read on a small and a
// large store, which no timing would show as reliably.
#pragma once

#include <sqlite3.h>

#include <cstdint>

namespace kelvaro::host::fixtures {

class SqlWork {
 public:
  SqlWork() {
    active_ = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&Attach));
  }
  ~SqlWork() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)(void)>(&Attach));
    active_ = nullptr;
  }
  SqlWork(const SqlWork&) = delete;
  SqlWork& operator=(const SqlWork&) = delete;

  // Steps counted so far (in units of kEvery instructions); Reset starts again.
  std::int64_t Steps() const { return steps_; }
  void Reset() { steps_ = 0; }

 private:
  static constexpr int kEvery = 100;
  static int Attach(sqlite3* db, const char**, const struct sqlite3_api_routines*) {
    if (active_ != nullptr) sqlite3_progress_handler(db, kEvery, &Count, active_);
    return SQLITE_OK;
  }
  static int Count(void* self) {
    ++static_cast<SqlWork*>(self)->steps_;
    return 0;
  }
  static inline SqlWork* active_ = nullptr;
  std::int64_t steps_ = 0;
};

}  // namespace kelvaro::host::fixtures
