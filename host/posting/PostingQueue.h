// The posting queue over the store's file, for the billing clients: the
// calls listed by posting state in id order, a wait for the next call, and
// the changes of state, each one transaction with its audit row
// (posting_changes: the time, the client, the old and the new state).
//
// It has a connection of its own to the store's file, so that a billing
// client never waits for the connection the driver's thread writes with,
// and the driver's thread never waits for a billing client: a change takes
// the file's write lock for one short transaction, which a call's write
// waits for within the store's busy timeout (or spools).
//
// Every member is safe to call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "posting/CallBell.h"
#include "posting/PostingState.h"

struct sqlite3;

namespace kelvaro::host {

// Who a call belongs to, as it was tied when the store wrote it: the guest
// checked into its room at received_at, or vacant with the room's last
// guest (the check-in request is 0 and the names empty when the room had
// none) and when that guest's check-out was confirmed.  "unknown" only
// for a row written without the host.
struct ChargeGuest {
  std::string tie;              // "occupied", "vacant" or "unknown" (IsGuestTie)
  long checkInRequest = 0;      // requests.id of the guest's check-in; 0 when none
  std::string firstName, secondName;  // UTF-8
  std::string leftAt;           // vacant: when the last guest's check-out was confirmed; else ""
};

// One stored call with its posting state.
struct Charge {
  long id = 0;
  std::string receivedAt, room, start, startStatus, calledNumber;
  std::optional<long long> duration;
  double charge = 0;
  long long impulses = 0;
  PostingState state = PostingState::Waiting;
  std::string reference, postedAt;  // posted
  std::string reason;               // failed
  std::string note;                 // resolved
  ChargeGuest guest;
};

// The outcome of a call to the queue, for the HTTP layer to map (200, 200
// unchanged, 404, 409, 400, 503).
enum class PostingOutcome { Ok, Unchanged, NotFound, Conflict, Invalid, Failed };

struct ChangeResult {
  PostingOutcome outcome = PostingOutcome::Failed;
  std::string message;          // one sentence for a person: what is wrong, or what was done
  std::optional<Charge> charge; // the call as it is after the change (absent when not found or failed)
};

struct ChargeList {
  PostingOutcome outcome = PostingOutcome::Failed;  // Ok, Invalid or Failed
  std::string message;
  std::vector<Charge> charges;
};

class PostingQueue {
 public:
  static constexpr int kMaxLimit = 1000;              // calls in one list
  static constexpr std::size_t kMaxClient = 100;      // bytes of a client's name
  static constexpr std::size_t kMaxReference = 200;   // bytes of a billing reference
  static constexpr std::size_t kMaxText = 1000;       // bytes of a reason or note

  // Opens the store's file (the Store must have opened it first, so that
  // its tables are current).  bell wakes Wait; the store rings it from
  // its callsCommitted hook, and the queue rings it at each change of
  // state it commits, so that a wait on a state's list (the failed, say)
  // also wakes when a call moves into it.  Throws std::runtime_error
  // saying what is wrong.
  PostingQueue(const std::string& storePath, CallBell* bell);
  ~PostingQueue();
  PostingQueue(const PostingQueue&) = delete;
  PostingQueue& operator=(const PostingQueue&) = delete;

  // The calls after id `after` in id order, at most limit (1..kMaxLimit),
  // those in state only when it is given, and those of one guest tie only
  // when tie is not empty (the vacant rooms' calls for the front desk,
  // however many others wait before them).
  ChargeList List(std::optional<PostingState> state, long after, int limit, std::string_view tie = {});

  // As List, but when there are none yet, waits until one is committed or
  // moved into state, or the deadline passes (an empty Ok list then).  Never polls: it sleeps
  // on the bell.
  ChargeList Wait(std::optional<PostingState> state, long after, int limit, CallBell::Clock::time_point deadline,
                  std::string_view tie = {});

  // One call, or NotFound.
  ChangeResult Get(long id);

  // The changes of state (PostingState.h has their table).  client names
  // the one who asks (kept in the audit row); the text is the reference,
  // the reason or the note, and must be given (none for Retry).
  ChangeResult Posted(long id, std::string_view reference, std::string_view client);
  ChangeResult Failed(long id, std::string_view reason, std::string_view client);
  ChangeResult Retry(long id, std::string_view client);
  ChangeResult Resolve(long id, std::string_view note, std::string_view client);

  // How many changes of state have been committed through this queue: a
  // reader of the queue's figures reads them again when it has grown.
  std::uint64_t Changes() const { return changes_.load(std::memory_order_relaxed); }

 private:
  ChangeResult Change(long id, PostingAction action, std::string_view text, std::string_view client);
  bool Fetch(long id, Charge& charge, std::string& error);  // mutex_ held
  std::string Error() const;

  CallBell* bell_;
  std::string path_;
  std::mutex mutex_;     // the connection: one statement at a time
  sqlite3* db_ = nullptr;
  std::atomic<std::uint64_t> changes_{0};
};

}  // namespace kelvaro::host
