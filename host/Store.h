// The host's system of record: one SQLite file holding the call records,
// the room and wake-up statuses, the front-office requests with their
// outcomes, the guests checked in, the event log and the link's changes.
//
// A record is one transaction.  What bills a guest is forced to disk
// (synchronous=FULL in WAL mode) before Post returns, because the driver
// has already acknowledged it to the exchange and no other copy exists.
// A write that fails (disk full, I/O error, read-only file, a lock held
// past the busy timeout) keeps the record in a bounded spool in memory,
// written later in order with back-off; the reason goes to standard error
// once per failure streak.  Past the spool's bound a record is written in
// full to standard error: it is never dropped without a trace.
//
// Every member is safe to call from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "CommandParser.h"
#include "LogLevel.h"
#include "Spool.h"
#include "StoreRecord.h"
#include "StoreStatus.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvaro::host {

struct StoreOptions {
  std::string path;
  const char* vfs = nullptr;            // SQLite's default unless a test gives its own
  int busyTimeoutMs = 5000;             // how long a write waits for another writer's lock
  std::size_t spoolCapacity = 50000;    // records kept in memory while the file fails
  bool retryThread = true;              // retry the spool by itself; tests call Drain instead
  // Called with each record's JSON line once the store has it (the live
  // JSON stream); may be empty.
  std::function<void(const std::string&)> committed;
  // Where failures are told; standard error unless a test listens.
  std::function<void(const std::string&)> errorOut;
};

// A guest checked in (names in cp1250, as GetGuestRecord hands them on).
struct StoredGuest {
  std::string room, firstName, secondName;
  long checkInRequest = 0;
};

class Store {
 public:
  // Opens (or creates) the file, makes sure it can keep records (written
  // to, and sound: StoreCheck.h) and brings its tables up to date.  Throws
  // std::runtime_error with one line saying what is wrong and what to do
  // when it cannot; a damaged file is then left as it was.
  explicit Store(StoreOptions options);
  // Writes what the spool holds if it can; what it cannot goes to
  // standard error in full.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Keeps a record: in the file before returning when the file takes it,
  // otherwise in the spool (after any records already waiting there).
  void Post(StoreRecord record);

  // One event of the event log (UTF-8 text; time as the log line has it).
  // Events are written in batches of their own within kEventDelay, or with
  // the next record that is no bill: a crash may take the last of them
  // from the store (the event log's file has them).
  void LogEvent(LogLevel level, std::string_view time, std::string_view source, std::string_view utf8Text);

  // Queues front-office requests and, for each check-in, its guest, in one
  // transaction committed before it returns: all or none.  Their ids in
  // order, or nullopt with SQLite's reason in error.  Never spooled: the
  // caller must be able to tell the front office that they were not taken.
  // One transaction for many, because each commit waits for the disk: a
  // front desk that sends a backlog at once is answered at the disk's pace
  // per batch, not per request.
  std::optional<std::vector<long>> AddRequests(const std::vector<FrontOfficeRequest>& requests,
                                               std::string& error);

  // The requests not yet finished (never sent, or not sent when the host
  // last stopped), oldest first, names in cp1250 as the driver wants them.
  std::vector<FrontOfficeRequest> PendingRequests();
  std::vector<StoredGuest> Guests();

  // The snapshot for the status command; never waits for a write.
  StoreStatus Status() const;

  // Tries the spool now, whatever the back-off says; true when it is empty.
  bool Drain();

  // Writes many records in one transaction (an import): all or none.  Not
  // spooled: false with SQLite's reason in error, and nothing written.
  bool WriteAll(const std::vector<StoreRecord>& records, std::string& error);

  // One transaction for an import, all or none: work runs inside it with
  // the connection (for reads and rows of its own) and a writer that
  // stores a record as Post does, a call the unique key already holds
  // marked as a duplicate.  Committed when work returns true, rolled back
  // otherwise, with work's reason in error.  Records so written are
  // neither streamed nor counted in Status: an import has a store of its
  // own.
  using Writer = std::function<bool(const StoreRecord& record, std::string& error)>;
  bool WriteAll(const std::function<bool(sqlite3* db, const Writer& write, std::string& error)>& work,
                std::string& error);

 private:
  enum class WriteResult { Stored, Failed, Refused };  // Refused: the record itself is at fault
  WriteResult Write(const StoreRecord* record, bool withEvents, std::string& error);
  bool Run(const StoreRecord* record, bool withEvents, std::string& error);
  void Keep(StoreRecord record);
  void SpoolEvents();
  void FlushEventsLocked();
  bool Apply(const StoreRecord& record, bool& duplicate, std::string& error);
  bool Step(sqlite3_stmt* statement);
  bool Begin(std::string& error);  // BEGIN IMMEDIATE; false with SQLite's reason
  bool Commit(std::string& error);
  void Rollback();
  std::vector<sqlite3_stmt*>& Statements(RecordKind kind);
  bool SetSynchronous(bool full, std::string& error);
  void Committed(const StoreRecord& record, bool duplicate);
  void Failed(const std::string& error);
  void Spill(const StoreRecord& record, const std::string& why);
  bool DrainLocked();
  void RetryLoop();
  void Tell(const std::string& text);
  void LoadCounts();

  StoreOptions options_;
  sqlite3* db_ = nullptr;
  mutable std::mutex mutex_;               // the connection, the spool and the statements
  std::map<RecordKind, std::vector<sqlite3_stmt*>> statements_;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  int lastCode_ = 0;                       // SQLite's extended code of the last failed write
  int synchronousFull_ = -1;               // the connection's synchronous setting: 1 FULL, 0 NORMAL
  Spool spool_;
  // Events waiting for a transaction: the next one of a record that is no
  // bill, or their own once kEventBatch wait or the oldest has waited
  // kEventDelay.
  std::vector<StoreRecord> events_;
  Spool::Clock::time_point eventsDue_{};
  static constexpr std::size_t kEventBatch = 256;
  static constexpr std::chrono::milliseconds kEventDelay{200};
  std::string today_;                      // "YYYY-MM-DD" the count of today's calls is for (statusMutex_)

  mutable std::mutex statusMutex_;         // status_ alone
  StoreStatus status_;

  std::condition_variable wake_;
  bool stopping_ = false;
  bool retryIdle_ = false;                 // the retry thread sleeps until told (mutex_)
  std::thread retry_;
};

}  // namespace kelvaro::host
