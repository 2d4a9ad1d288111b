/*
 * Reads and moves stored calls through one SQLite connection guarded by mutex_. List turns rows
 * into charges; Wait repeats List and sleeps on the bell between looks, without holding mutex_.
 * The four public changes of state go through Change, which checks the texts, takes the file's
 * write lock, reads the call, asks the transition table, writes the call with its audit row and
 * commits before it rings the bell. Failures come back as outcomes with a message, except in the
 * constructor, which throws.
 */
#include "posting/PostingQueue.h"

#include <sqlite3.h>

#include <stdexcept>

#include "base/OleDate.h"
#include "base/Utf8Text.h"

namespace kelvaro::host {
namespace {

// Row reads these columns by position, from id at 0 to guest_left_at at 18, so a column added or
// moved here has to be moved there too. The trailing space lets List and Fetch append their WHERE
// clause directly.
const char* const kColumns =
    "SELECT id, received_at, room, start, start_status, duration, called_number, charge, impulses, "
    "posting_state, posting_reference, posted_at, posting_reason, posting_note, guest, guest_check_in, "
    "guest_first_name, guest_second_name, guest_left_at FROM calls ";

// Statements finalized on every path.
struct Prepared {
  sqlite3_stmt* statement = nullptr;
  // When preparing fails, SQLite leaves statement null, and that is what the callers test.
  // Finalizing a null statement does nothing, so the destructor needs no check.
  Prepared(sqlite3* db, const std::string& sql) { sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr); }
  ~Prepared() { sqlite3_finalize(statement); }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
};

// A NULL column reads as "", so a call that has no reference, reason or note looks the same as one
// with an empty text.
std::string Text(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// The length is passed because a view need not end in a zero byte, and SQLITE_TRANSIENT makes
// SQLite copy the bytes, so the view may go away before the statement runs.
void BindText(sqlite3_stmt* statement, int index, std::string_view text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

Charge Row(sqlite3_stmt* s) {
  Charge c;
  c.id = static_cast<long>(sqlite3_column_int64(s, 0));
  c.receivedAt = Text(s, 1);
  c.room = Text(s, 2);
  c.start = Text(s, 3);
  c.startStatus = Text(s, 4);
  // NULL stays an empty optional; read as an integer it would turn into a duration of 0.
  if (sqlite3_column_type(s, 5) != SQLITE_NULL) c.duration = sqlite3_column_int64(s, 5);
  c.calledNumber = Text(s, 6);
  c.charge = sqlite3_column_double(s, 7);
  c.impulses = sqlite3_column_int64(s, 8);
  // NULL or a name that matches no state is read as waiting, so one odd row does not fail a whole
  // list.
  c.state = ParsePostingState(Text(s, 9)).value_or(PostingState::Waiting);
  c.reference = Text(s, 10);
  c.postedAt = Text(s, 11);
  c.reason = Text(s, 12);
  c.note = Text(s, 13);
  c.guest.tie = Text(s, 14);
  c.guest.checkInRequest = static_cast<long>(sqlite3_column_int64(s, 15));
  c.guest.firstName = Text(s, 16);
  c.guest.secondName = Text(s, 17);
  c.guest.leftAt = Text(s, 18);
  return c;
}

// A text from a client for the store and the audit: something, within its
// bound, UTF-8 without control characters (it is shown to the front desk
// and written to logs).  "" when it is fine, else what is wrong.
std::string CheckText(std::string_view what, std::string_view text, std::size_t bound) {
  if (text.empty()) return std::string(what) + " is empty: give one of 1 to " + std::to_string(bound) + " bytes";
  // The bound counts bytes, not characters: a letter that takes two bytes in UTF-8 counts twice.
  if (text.size() > bound)
    return std::string(what) + " has " + std::to_string(text.size()) + " bytes: at most " + std::to_string(bound) +
           " are allowed";
  if (EscapeNonUtf8(text) != text) return std::string(what) + " is not UTF-8 text";
  // The bytes are taken as unsigned because those of a multibyte character are 0x80 and above; as
  // negative signed values they would fall below 0x20 and be refused. Tab and line feed are
  // refused as well.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return std::string(what) + " holds a control character: only printable text is allowed";
  return "";
}

const char* TextName(PostingAction action) {
  switch (action) {
    case PostingAction::Post: return "the reference";
    case PostingAction::Fail: return "the reason";
    case PostingAction::Resolve: return "the note";
    // A retry carries no text, so Change does not ask for its name.
    case PostingAction::Retry: break;
  }
  return "the text";
}

// The text the call's state holds that an action compares with its own.
const std::string& HeldText(const Charge& charge) {
  switch (charge.state) {
    case PostingState::Posted: return charge.reference;
    case PostingState::Failed: return charge.reason;
    case PostingState::Resolved: return charge.note;
    default: break;
  }
  // The function returns a reference, so the empty string for waiting and duplicate calls must
  // outlive it. The other results point into charge and last as long as it does.
  static const std::string none;
  return none;
}

// "call 7 is posted with reference \"A-1\"", for the answers.
std::string Describe(const Charge& charge) {
  std::string text = "call " + std::to_string(charge.id) + " is " + PostingStateName(charge.state);
  const std::string& held = HeldText(charge);
  if (charge.state == PostingState::Posted) text += " with reference \"" + held + "\"";
  else if (charge.state == PostingState::Failed) text += " (\"" + held + "\")";
  else if (charge.state == PostingState::Resolved) text += " (note \"" + held + "\")";
  return text;
}

}  // namespace

PostingQueue::PostingQueue(const std::string& storePath, CallBell* bell) : bell_(bell), path_(storePath) {
  // NOMUTEX switches off SQLite's own lock on the connection, so mutex_ has to be held wherever
  // db_ is used after construction. Without the create flag a missing file is an error, not a new
  // empty store.
  if (sqlite3_open_v2(storePath.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    // SQLite can hand back a connection even when opening fails. Its message is copied before the
    // close, and the close is done here because the destructor does not run when a constructor
    // throws.
    const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("the posting queue cannot open the store " + storePath + ": " + reason);
  }
  sqlite3_extended_result_codes(db_, 1);
  // A change waits this long for a call's write (milliseconds each) or the
  // spool's replay before it answers that the store is busy.
  sqlite3_busy_timeout(db_, 5000);
  // A change is on disk before it is answered, as a call is.
  sqlite3_exec(db_, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
  // Prepared but not stepped: preparing already fails when the table or one of these two columns
  // does not exist.
  Prepared probe(db_, "SELECT posting_state, guest FROM calls LIMIT 0");
  if (probe.statement == nullptr) {
    const std::string reason = sqlite3_errmsg(db_);
    sqlite3_close(db_);
    throw std::runtime_error("the posting queue cannot use the store " + storePath + ": " + reason +
                             " (open it with this release's kelvaro-host first)");
  }
}

PostingQueue::~PostingQueue() { sqlite3_close(db_); }

// The message belongs to the latest call on the connection, so it must be read before another one
// replaces it. Change passes Error() as an argument to fail, which means it is built before the
// rollback runs.
std::string PostingQueue::Error() const { return "the store " + path_ + ": " + sqlite3_errmsg(db_); }

ChargeList PostingQueue::List(std::optional<PostingState> state, long after, int limit, std::string_view tie) {
  ChargeList list;
  if (limit < 1 || limit > kMaxLimit) {
    list.outcome = PostingOutcome::Invalid;
    list.message = "limit is " + std::to_string(limit) + ": give 1 to " + std::to_string(kMaxLimit);
    return list;
  }
  if (after < 0) {
    list.outcome = PostingOutcome::Invalid;
    list.message = "after is " + std::to_string(after) + ": give a call's id, or 0 for the first";
    return list;
  }
  if (!tie.empty() && !IsGuestTie(tie)) {
    list.outcome = PostingOutcome::Invalid;
    list.message = "tie is \"" + EscapeNonUtf8(tie.substr(0, 20)) + "\": give occupied, vacant or unknown";
    return list;
  }
  // Taken after the arguments are checked and released on return, so Wait can sleep while other
  // threads use the connection.
  std::lock_guard<std::mutex> lock(mutex_);
  // The primary key from `after` on: a client that follows the queue with
  // the last id it saw reads only what is new.
  // One state's calls through its index (calls_by_posting_state), all of
  // them through the primary key; a tie is a filter on the way (?4 NULL
  // for any).
  Prepared query(db_, std::string(kColumns) +
                          (state ? "WHERE posting_state = ?2 AND id > ?1 AND (?4 IS NULL OR guest = ?4) "
                                   "ORDER BY id LIMIT ?3"
                                 : "WHERE id > ?1 AND (?4 IS NULL OR guest = ?4) ORDER BY id LIMIT ?3"));
  if (query.statement == nullptr) {
    // The outcome is still Failed, its default, so the message is all that is left to set.
    list.message = Error();
    return list;
  }
  sqlite3_bind_int64(query.statement, 1, after);
  // State names are string literals, so SQLite can use them without a copy.
  if (state) sqlite3_bind_text(query.statement, 2, PostingStateName(*state), -1, SQLITE_STATIC);
  sqlite3_bind_int(query.statement, 3, limit);
  // Left unbound, ?4 is NULL and the tie test lets all rows through.
  if (!tie.empty()) BindText(query.statement, 4, tie);
  int rc;
  while ((rc = sqlite3_step(query.statement)) == SQLITE_ROW) list.charges.push_back(Row(query.statement));
  // A read that breaks off midway drops the rows it already has, so that a client does not take
  // part of the list for the whole.
  if (rc != SQLITE_DONE) {
    list.charges.clear();
    list.message = Error();
    return list;
  }
  list.outcome = PostingOutcome::Ok;
  return list;
}

ChargeList PostingQueue::Wait(std::optional<PostingState> state, long after, int limit,
                              CallBell::Clock::time_point deadline, std::string_view tie) {
  for (;;) {
    // The count first: a call committed after the look below rings past it.
    const std::uint64_t seen = bell_ != nullptr ? bell_->Rings() : 0;
    ChargeList list = List(state, after, limit, tie);
    if (list.outcome != PostingOutcome::Ok || !list.charges.empty() || bell_ == nullptr ||
        CallBell::Clock::now() >= deadline)
      return list;
    // With seen at 4, a call committed after the look makes the count 5 and this returns true at
    // once. A ring for another state or tie leads to one more empty look and a new sleep up to the
    // same deadline. False means the deadline passed or the bell was silenced; a last look then
    // gives the answer.
    if (!bell_->WaitPast(seen, deadline)) return List(state, after, limit, tie);
  }
}

// There are three results: true with the row, false with an empty error when there is no such id,
// and false with a text when the store failed. Get and Change tell not found from failed by that
// empty error.
bool PostingQueue::Fetch(long id, Charge& charge, std::string& error) {
  Prepared query(db_, std::string(kColumns) + "WHERE id = ?1");
  if (query.statement == nullptr) {
    error = Error();
    return false;
  }
  sqlite3_bind_int64(query.statement, 1, id);
  const int rc = sqlite3_step(query.statement);
  if (rc == SQLITE_ROW) {
    charge = Row(query.statement);
    return true;
  }
  error = rc == SQLITE_DONE ? "" : Error();
  return false;
}

ChangeResult PostingQueue::Get(long id) {
  ChangeResult result;
  std::lock_guard<std::mutex> lock(mutex_);
  Charge charge;
  // Fetch writes its error straight into the message, so a store failure keeps the default outcome
  // Failed and needs no branch of its own.
  if (Fetch(id, charge, result.message)) {
    result.outcome = PostingOutcome::Ok;
    result.charge = std::move(charge);
  } else if (result.message.empty()) {
    result.outcome = PostingOutcome::NotFound;
    result.message = "there is no call " + std::to_string(id);
  }
  return result;
}

ChangeResult PostingQueue::Posted(long id, std::string_view reference, std::string_view client) {
  return Change(id, PostingAction::Post, reference, client);
}

ChangeResult PostingQueue::Failed(long id, std::string_view reason, std::string_view client) {
  return Change(id, PostingAction::Fail, reason, client);
}

ChangeResult PostingQueue::Retry(long id, std::string_view client) {
  return Change(id, PostingAction::Retry, {}, client);
}

ChangeResult PostingQueue::Resolve(long id, std::string_view note, std::string_view client) {
  return Change(id, PostingAction::Resolve, note, client);
}

// One transaction: the call's state read under the write lock, the rule
// applied, the row and its audit row written together.  Nothing is
// written when nothing changes.
ChangeResult PostingQueue::Change(long id, PostingAction action, std::string_view text, std::string_view client) {
  ChangeResult result;
  // The texts are checked before the lock and the transaction, so a refused request does not hold
  // up other writers.
  std::string wrong = CheckText("the client's name", client, kMaxClient);
  if (wrong.empty() && action != PostingAction::Retry)
    wrong = CheckText(TextName(action), text, action == PostingAction::Post ? kMaxReference : kMaxText);
  if (!wrong.empty()) {
    result.outcome = PostingOutcome::Invalid;
    result.message = wrong;
    return result;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Ends the transaction and fills in the answer. It serves Unchanged too, since nothing has been
  // written by then. A charge already put in result is returned with it. After a failed BEGIN the
  // rollback has nothing to undo, and its error is ignored.
  auto fail = [&](PostingOutcome outcome, std::string message) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    result.outcome = outcome;
    result.message = std::move(message);
    return result;
  };
  // IMMEDIATE takes the write lock before the call is read, so its state cannot change between the
  // rule and the update. A plain BEGIN would ask for the lock at the UPDATE, which could then be
  // refused because another connection came first.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(PostingOutcome::Failed, Error());
  Charge charge;
  std::string error;
  if (!Fetch(id, charge, error))
    return fail(error.empty() ? PostingOutcome::NotFound : PostingOutcome::Failed,
                error.empty() ? "there is no call " + std::to_string(id) : error);
  TransitionRule rule = Transition(charge.state, action);
  // Settles the two rules that depend on the text, leaving Apply, Unchanged or Conflict. A call
  // posted with "A-1" and posted again with "A-1" is Unchanged, with "A-2" a Conflict; a failed
  // call given a new reason becomes Apply.
  const bool same = HeldText(charge) == text;
  if (rule == TransitionRule::SameOrConflict) rule = same ? TransitionRule::Unchanged : TransitionRule::Conflict;
  if (rule == TransitionRule::SameOrApply) rule = same ? TransitionRule::Unchanged : TransitionRule::Apply;
  if (rule == TransitionRule::Unchanged) {
    result.charge = charge;
    return fail(PostingOutcome::Unchanged, Describe(charge) + " already: unchanged");
  }
  if (rule == TransitionRule::Conflict) {
    result.charge = charge;
    // The last two cases are for resolve: a resolved call conflicts over a different note, a
    // posted one cannot be resolved at all.
    std::string wanted = action == PostingAction::Post    ? "posted with reference \"" + std::string(text) + "\""
                         : action == PostingAction::Fail  ? "marked failed"
                         : action == PostingAction::Retry ? "retried"
                         : charge.state == PostingState::Resolved ? "resolved with another note"
                                                                  : "resolved";
    return fail(PostingOutcome::Conflict, Describe(charge) + ": it cannot be " + wanted);
  }
  const PostingState to = TargetOf(action);
  // Taken once, so that posted_at and the audit row carry the same time.
  const std::string now = IsoText(LocalNow());
  // Each state shows its own text alone; the audit keeps the earlier ones.
  Prepared update(db_,
                  "UPDATE calls SET posting_state = ?2, posting_reference = ?3, posted_at = ?4, "
                  "posting_reason = ?5, posting_note = ?6 WHERE id = ?1");
  Prepared audit(db_,
                 "INSERT INTO posting_changes (call, time, client, old_state, new_state, reference, reason, note) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (update.statement == nullptr || audit.statement == nullptr) return fail(PostingOutcome::Failed, Error());
  sqlite3_bind_int64(update.statement, 1, id);
  sqlite3_bind_text(update.statement, 2, PostingStateName(to), -1, SQLITE_STATIC);
  sqlite3_bind_int64(audit.statement, 1, id);
  BindText(audit.statement, 2, now);
  BindText(audit.statement, 3, client);
  sqlite3_bind_text(audit.statement, 4, PostingStateName(charge.state), -1, SQLITE_STATIC);
  sqlite3_bind_text(audit.statement, 5, PostingStateName(to), -1, SQLITE_STATIC);
  // The update's parameter for the text. Those left unbound are NULL, which clears what the
  // earlier state held: a failed call that is posted gets ?3 and ?4, and its reason becomes NULL.
  // A retry has 0 here and clears all four columns.
  const int column = to == PostingState::Posted     ? 3
                     : to == PostingState::Failed   ? 5
                     : to == PostingState::Resolved ? 6
                                                    : 0;
  if (column != 0) {
    BindText(update.statement, column, text);
    // The audit insert has the reference, reason and note at 6, 7 and 8, where the update has them
    // at 3, 5 and 6.
    BindText(audit.statement, column == 3 ? 6 : column == 5 ? 7 : 8, text);
  }
  if (to == PostingState::Posted) BindText(update.statement, 4, now);
  // If either write fails, the rollback undoes both, so a state does not change without its audit
  // row.
  if (sqlite3_step(update.statement) != SQLITE_DONE || sqlite3_step(audit.statement) != SQLITE_DONE)
    return fail(PostingOutcome::Failed, Error());
  // Read again before the commit, while the write lock is held, so the answer shows the row as
  // this change left it and not a later one.
  Charge after;
  if (!Fetch(id, after, error)) return fail(PostingOutcome::Failed, error.empty() ? Error() : error);
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(PostingOutcome::Failed, Error());
  // Counted and rung after the commit, so a change that was rolled back is not announced. A waiter
  // woken here still has to wait in List for mutex_ until this method returns.
  changes_.fetch_add(1, std::memory_order_relaxed);
  if (bell_ != nullptr) bell_->Ring();
  result.outcome = PostingOutcome::Ok;
  // Describe reads after here, before the line below moves it into the result.
  result.message = Describe(after) + " (it was " + PostingStateName(charge.state) + ")";
  result.charge = std::move(after);
  return result;
}

}  // namespace kelvaro::host
