// The host's system of record: one SQLite file holding the call records,
// the room and wake-up statuses, the front-office requests with their
// outcomes, the guests checked in, the event log and the link's changes.
//
// The driver acknowledges a record to the exchange once Post has returned,
// and the exchange then forgets it: Post returns only once the record is
// on disk, in the store (synchronous=FULL in WAL mode) or in the spool
// file beside it (SpoolFile).  It never waits long for the store: another
// writer's lock is waited for busyTimeoutMs at most, and while anything
// waits in the spool a new record goes straight behind it.  The retry
// thread replays the spool into the store, exactly once, and removes the
// file once the store has all of it.  Only when the spool file cannot be
// written either does a record wait in memory (bounded; past the bound it
// is written in full to standard error), with an ALARM.
//
// Every member is safe to call from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store/FrontOfficeRequest.h"
#include "base/LogLevel.h"
#include "store/Spool.h"
#include "store/SpoolFile.h"
#include "store/StoreRecord.h"
#include "store/StoreStatus.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvaro::host {

struct StoreOptions {
  std::string path;
  std::string spoolPath;                // the spool file; "" for path + ".spool"
  const char* vfs = nullptr;            // SQLite's default unless a test gives its own
  // How long a write waits for another writer's lock before its record
  // goes to the spool: the exchange waits for the acknowledgement meanwhile.
  int busyTimeoutMs = 250;
  // The write-ahead log is copied into the database and started over once
  // it holds this many pages: a burst of calls' worth, so that a small disk
  // holds it (each call commits two or three pages).
  int walCheckpointPages = 64;
  std::size_t spoolCapacity = 50000;    // records kept in memory while the spool file fails too
  std::size_t replayBatch = 256;        // spooled records per transaction of the replay
  bool retryThread = true;              // retry the spool by itself; tests call Drain instead
  // Called with each record's JSON line once the store has it (the live
  // JSON stream); may be empty.
  std::function<void(const std::string&)> committed;
  // Called with each record once its transaction has committed, with the
  // row it got (the id of a call, a room status or a wake-up status; 0 for
  // the other kinds) and, for a call, whether it is a duplicate: the
  // host's live events.  May be empty.  Called with the connection held:
  // it must return at once and never call the store.
  std::function<void(const StoreRecord& record, std::int64_t row, bool duplicate)> stored;
  // Called once a transaction that stored calls has committed (a waiting
  // billing client is woken by it); may be empty.  Called with the
  // connection held: it must return at once and never call the store.
  std::function<void()> callsCommitted;
  // Where failures are told; standard error unless a test listens.
  std::function<void(const std::string&)> errorOut;
  // Where an ALARM goes besides errorOut (the event log); may be empty.
  // Never called with the store's locks held.
  std::function<void(const std::string&)> alarm;
};

// A guest checked in (names in cp1250, as GetGuestRecord hands them on).
struct StoredGuest {
  std::string room, firstName, secondName;
  long checkInRequest = 0;
};

class Store {
 public:
  // Opens (or creates) the file, makes sure it can keep records (written
  // to, and sound: StoreCheck.h), brings its tables up to date and replays
  // the spool file an earlier run left.  Throws std::runtime_error with one
  // line saying what is wrong and what to do when it cannot; a damaged file
  // is then left as it was.
  explicit Store(StoreOptions options);
  // Close, if it has not been called.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Keeps a record: in the store before returning when the store takes it
  // within the busy timeout and nothing waits, otherwise in the spool file
  // (after any records already waiting there).
  void Post(StoreRecord record);

  // Writes what waits, if the store takes it; what it cannot stays in the
  // spool file (replayed at the next start) or, when that fails too, goes
  // to standard error in full.  Tells how many records are not in the
  // store and where they are, and returns how many.
  std::size_t Close();

  // One event of the event log (UTF-8 text; time as the log line has it).
  // Events are written in batches of their own within kEventDelay, or with
  // the next record that is no bill: a crash may take the last of them
  // from the store (the event log's file has them).
  void LogEvent(LogLevel level, std::string_view time, std::string_view source, std::string_view utf8Text);

  // Queues front-office requests and, for each check-in, its guest, in one
  // transaction committed before it returns: all or none.  When the store
  // cannot take them within the busy timeout (or others wait), they are
  // committed to the spool file instead, which counts the same.  Their ids
  // in order (the next after any the store or the spool holds), or nullopt
  // with the reasons in error when neither took them: never in memory
  // only, since the caller tells the front office they were taken.  One
  // transaction for many, because each commit waits for the disk: a front
  // desk that sends a backlog at once is answered at the disk's pace per
  // batch, not per request.
  std::optional<std::vector<long>> AddRequests(const std::vector<FrontOfficeRequest>& requests,
                                               std::string& error);

  // The requests not yet finished (never sent, or not sent when the host
  // last stopped), oldest first, names in cp1250 as the driver wants them;
  // those still in the spool file too.
  std::vector<FrontOfficeRequest> PendingRequests();
  // The guests checked in, those of check-ins still in the spool file too.
  std::vector<StoredGuest> Guests();

  // A request as it stands (those still in the spool file too, as their
  // replay will leave them): by its id, or by the idempotency key it was
  // queued with.  nullopt when there is none, or when the store could not
  // be read and the spool file does not hold it either: then error (when
  // given) says why, since "none" is not known.
  std::optional<StoredRequest> FindRequest(long id, std::string* error = nullptr);
  std::optional<StoredRequest> FindRequestByKey(const std::string& key, std::string* error = nullptr);

  // The snapshot for the status command; never waits for a write.
  StoreStatus Status() const;

  // Tries the spool now, whatever the back-off says, and writes the events
  // that wait; true when nothing waits.
  bool Drain();

  // Writes many records in one transaction (an import, the requests left at
  // stop): all or none.  Not spooled: false with the reason in error, and
  // nothing written, also while records wait in the spool (they go first).
  bool WriteAll(const std::vector<StoreRecord>& records, std::string& error);

  // One transaction for an import, all or none: work runs inside it with
  // the connection (for reads and rows of its own) and a writer that
  // stores a record as Post does, a call the unique key already holds
  // marked as a duplicate, a call resolved "imported" outside the posting
  // queue.  Committed when work returns true, rolled back
  // otherwise, with work's reason in error.  Records so written are
  // neither streamed nor counted in Status: an import has a store of its
  // own.
  using Writer = std::function<bool(const StoreRecord& record, std::string& error)>;
  bool WriteAll(const std::function<bool(sqlite3* db, const Writer& write, std::string& error)>& work,
                std::string& error);

 private:
  enum class WriteResult { Stored, Failed };
  // Records for one transaction, with how far into the spool file they
  // reach when they come from it.
  struct Batch {
    std::vector<const StoreRecord*> records;
    bool allOrNone = false;          // a record at fault fails the batch instead of being set aside
    std::string spoolId;             // "" when not from the spool file
    std::int64_t through = 0;        // the spool file's offset after the last of them
    std::vector<bool> refused;       // filled by Write: the store refused the record itself
  };
  WriteResult Write(Batch& batch, std::vector<StoreRecord>* events, std::string& error);
  // The connection for a write of a caller's own, taken only when nothing
  // waits for the store (records keep their order: while others wait, a
  // new one goes behind them without waiting for the connection at all)
  // and only within the busy timeout.
  enum class Connection { Taken, Waiting, Busy };
  Connection TakeConnection(std::unique_lock<std::timed_mutex>& db);
  bool Run(Batch& batch, std::vector<StoreRecord>* events, std::string& error);
  // imported: the record comes from an import (a call then starts
  // resolved, outside the posting queue).
  bool Apply(const StoreRecord& record, bool& duplicate, std::string& error, bool imported = false);
  bool Step(sqlite3_stmt* statement);
  bool Begin(std::string& error);  // BEGIN IMMEDIATE; false with SQLite's reason
  bool Commit(std::string& error);
  void Rollback();
  std::vector<sqlite3_stmt*>& Statements(RecordKind kind);
  bool SetSynchronous(bool full, std::string& error);
  void Committed(const StoreRecord& record, bool duplicate, std::int64_t row);
  void Failed(const std::string& error, int code);
  void Spill(const StoreRecord& record, const std::string& why);
  void FlushEventsLocked();
  bool DrainLocked();
  void RetryLoop();
  void Tell(const std::string& text);
  void Alarm(const std::string& text);  // told at once, to the event log once no lock is held
  void DeliverAlarms();
  void LoadCounts();
  void LoadSpoolFile();
  std::optional<StoredRequest> FindRequestWhere(long id, const std::string& key, std::string* error);
  void ForgetSpoolFile(const std::string& id);

  // The waiting records (queueMutex_ held).
  bool WaitingLocked() const { return !filed_.empty() || !spool_.Empty(); }
  // Puts records behind those that wait: in the spool file (forced to disk
  // when sync), or in memory when the file fails and mayStayInMemory.
  // False with the reason when they could not go to the file and may not
  // stay in memory.
  bool EnqueueLocked(std::vector<StoreRecord>& records, bool sync, bool mayStayInMemory, std::string& error);
  void NoteWaitingLocked();
  void Enqueue(std::vector<StoreRecord> records);

  StoreOptions options_;
  std::string spoolPath_;
  sqlite3* db_ = nullptr;
  // The connection and its statements.  Post waits for it at most the busy
  // timeout: the retry thread holds it while the store is slow.
  std::timed_mutex mutex_;
  std::map<RecordKind, std::vector<sqlite3_stmt*>> statements_;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* findById_ = nullptr;       // a request by id, and by key: asked for every
  sqlite3_stmt* findByKey_ = nullptr;      // request the HTTP API queues, so prepared once
  sqlite3_stmt* replayed_ = nullptr;       // notes how far the spool file has been replayed
  int lastCode_ = 0;                       // SQLite's extended code of the last failed write
  int synchronousFull_ = -1;               // the connection's synchronous setting: 1 FULL, 0 NORMAL

  // What waits for the store, oldest first: the spool file's records, then
  // (only while the file fails) the memory's.  Never held while waiting
  // for the connection; taken after mutex_ when both are.
  mutable std::mutex queueMutex_;
  SpoolFile spoolFile_;
  // In the spool file, not yet in the store: only where their lines are,
  // so that a long failure costs memory for sixteen bytes a record.
  std::deque<SpoolFile::Span> filed_;
  // Of those, the requests' own lines (queued, finished, their errors):
  // all that the lookups of requests and guests read, so that a spool
  // file long with calls costs them nothing.
  std::deque<SpoolFile::Span> filedRequests_;
  void FileLocked(const SpoolFile::Span& span, RecordKind kind);
  std::vector<SpoolFile::Span> FiledRequestsLocked() const {
    return std::vector<SpoolFile::Span>(filedRequests_.begin(), filedRequests_.end());
  }
  std::int64_t oldestStart_ = -1;          // the span whose time oldestUnix_ is
  std::int64_t oldestUnix_ = 0;
  // The records of spans, read back; those that no longer read are told
  // and left out (sound false).
  bool ReadFiledLocked(const std::vector<SpoolFile::Span>& spans, std::vector<StoreRecord>& out,
                       std::vector<bool>& sound);
  Spool spool_;                            // in memory only, and the back-off of the retries
  bool memoryDraining_ = false;            // the retry thread is writing the memory's records
  bool spoolFileFailing_ = false;          // the last append to the spool file failed
  long nextRequestId_ = 1;                 // the id the next front-office request gets
  // Events waiting for a transaction: the next one of a record that is no
  // bill, or their own once kEventBatch wait or the oldest has waited
  // kEventDelay.
  std::vector<StoreRecord> events_;
  Spool::Clock::time_point eventsDue_{};
  static constexpr std::size_t kEventBatch = 256;
  static constexpr std::chrono::milliseconds kEventDelay{200};
  std::condition_variable wake_;
  bool stopping_ = false;
  bool retryIdle_ = false;                 // the retry thread sleeps until told
  bool closed_ = false;

  mutable std::mutex statusMutex_;         // status_, today_ and the alarms to deliver
  StoreStatus status_;
  std::string today_;                      // "YYYY-MM-DD" the count of today's calls is for
  std::vector<std::string> alarms_;

  std::thread retry_;
};

}  // namespace kelvaro::host
