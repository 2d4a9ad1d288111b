#include "central/Forwarder.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <stdexcept>
#include <vector>

#include "central/CentralSchema.h"
#include "central/CentralSettings.h"

namespace kelvaro::host::central {
namespace {

// One column of a forwarded table: how the store reads it, its name at the
// centre and the array type its batch is sent as.
struct Column {
  const char* local;
  const char* centre;
  const char* type;
  bool real = false;  // a double: sent with every digit
};

// One kind of row.  The centre's table has the store's table's name; the
// first column is the store's id (the centre's local_id).
struct Kind {
  const char* table;
  std::vector<Column> columns;
  const char* time;       // the column whose time says how old a row is
  const char* ready;      // SQL true for a row that may go (rows go in id order up to the first that may not)
  const char* onConflict;
};

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"calls",
       {{"id", "local_id", "bigint"},
        {"received_at", "received_at", "text"},
        {"code", "code", "integer"},
        {"room", "room", "text"},
        {"start", "start", "text"},
        {"start_status", "start_status", "text"},
        {"duration", "duration", "bigint"},
        {"called_number", "called_number", "text"},
        {"charge", "charge", "float8", true},
        {"impulses", "impulses", "bigint"},
        {"duplicate", "duplicate", "boolean"},
        {"posting_state", "posting_state", "text"},
        {"posting_reference", "posting_reference", "text"},
        {"posted_at", "posted_at", "text"},
        {"posting_reason", "posting_reason", "text"},
        {"posting_note", "posting_note", "text"},
        // The state above is the one after this change (read in the same
        // statement, so from the same snapshot of the store).
        {"(SELECT ifnull(max(p.id), 0) FROM posting_changes p WHERE p.call = calls.id)", "posting_change", "bigint"},
        {"guest", "guest", "text"},
        {"guest_check_in", "guest_check_in", "bigint"},
        {"guest_first_name", "guest_first_name", "text"},
        {"guest_second_name", "guest_second_name", "text"},
        {"guest_left_at", "guest_left_at", "text"}},
       "received_at", "1",
       // Sent again after a lost commit, a call may carry a newer posting
       // state than the centre's; never an older one.
       "ON CONFLICT (property, local_id) DO UPDATE SET posting_state = EXCLUDED.posting_state, "
       "posting_reference = EXCLUDED.posting_reference, posted_at = EXCLUDED.posted_at, "
       "posting_reason = EXCLUDED.posting_reason, posting_note = EXCLUDED.posting_note, "
       "posting_change = EXCLUDED.posting_change WHERE kelvaro.calls.posting_change < EXCLUDED.posting_change"},
      {"room_status",
       {{"id", "local_id", "bigint"},
        {"received_at", "received_at", "text"},
        {"code", "code", "text"},
        {"time", "time", "text"},
        {"time_status", "time_status", "text"},
        {"room", "room", "text"},
        {"employer", "employer", "text"},
        {"status", "status", "text"}},
       "received_at", "1", "ON CONFLICT (property, local_id) DO NOTHING"},
      {"wakeup_status",
       {{"id", "local_id", "bigint"},
        {"received_at", "received_at", "text"},
        {"code", "code", "text"},
        {"time", "time", "text"},
        {"time_status", "time_status", "text"},
        {"wake_up", "wake_up", "text"},
        {"wake_up_status", "wake_up_status", "text"},
        {"room", "room", "text"},
        {"text", "text", "text"}},
       "received_at", "1", "ON CONFLICT (property, local_id) DO NOTHING"},
      // A request goes once its outcome is final: one still waiting (or
      // kept at a stop, to be sent at the next start) holds back those
      // after it, which the exchange is sent after it anyway.
      {"requests",
       {{"id", "local_id", "bigint"},
        {"queued_at", "queued_at", "text"},
        {"command", "command", "text"},
        {"code", "code", "text"},
        {"room", "room", "text"},
        {"first_name", "first_name", "text"},
        {"second_name", "second_name", "text"},
        {"wake_up", "wake_up", "text"},
        {"outcome", "outcome", "text"},
        {"error", "error", "text"},
        {"error_code", "error_code", "text"},
        {"finished_at", "finished_at", "text"}},
       "finished_at", "outcome IS NOT NULL AND outcome <> 'not-sent-at-stop'",
       "ON CONFLICT (property, local_id) DO NOTHING"},
      {"posting_changes",
       {{"id", "local_id", "bigint"},
        {"call", "call", "bigint"},
        {"time", "time", "text"},
        {"client", "client", "text"},
        {"old_state", "old_state", "text"},
        {"new_state", "new_state", "text"},
        {"reference", "reference", "text"},
        {"reason", "reason", "text"},
        {"note", "note", "text"}},
       "time", "1", "ON CONFLICT (property, local_id) DO NOTHING"},
      {"link_changes",
       {{"id", "local_id", "bigint"}, {"time", "time", "text"}, {"state", "state", "text"}},
       "time", "1", "ON CONFLICT (property, local_id) DO NOTHING"},
  };
  return kinds;
}

constexpr int kPostingChanges = 4;

// A call's posting state now, with the last change it reflects, for the
// centre's copy of the call after its changes have gone.
const char kCallStateLocal[] =
    "SELECT id, posting_state, posting_reference, posted_at, posting_reason, posting_note, "
    "(SELECT ifnull(max(p.id), 0) FROM posting_changes p WHERE p.call = calls.id) FROM calls WHERE id = ?1";
const char kCallStateCentre[] =
    "UPDATE kelvaro.calls c SET posting_state = u.state, posting_reference = u.reference, posted_at = u.posted_at, "
    "posting_reason = u.reason, posting_note = u.note, posting_change = u.change "
    "FROM unnest($2::bigint[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[], $8::bigint[]) "
    "AS u (local_id, state, reference, posted_at, reason, note, change) "
    "WHERE c.property = $1::text AND c.local_id = u.local_id AND c.posting_change < u.change";

std::string LocalBatchSql(const Kind& kind) {
  std::string sql = "SELECT ";
  for (const Column& c : kind.columns) sql += std::string(c.local) + ", ";
  sql += std::string("(") + kind.ready + ") FROM " + kind.table + " WHERE id > ?1 ORDER BY id LIMIT ?2";
  return sql;
}

std::string CentreInsertSql(const Kind& kind) {
  std::string names = "property", arrays;
  int n = 2;
  for (const Column& c : kind.columns) {
    names += std::string(", ") + c.centre;
    if (!arrays.empty()) arrays += ", ";
    arrays += "$" + std::to_string(n++) + "::" + c.type + "[]";
  }
  return std::string("INSERT INTO kelvaro.") + kind.table + " (" + names + ") SELECT $1::text, u.* FROM unnest(" +
         arrays + ") AS u " + kind.onConflict;
}

// The rows after the cursor that may go, and the time of the oldest.  The
// store deletes none of these rows, so for a kind whose every row may go
// their number is the last id less the cursor: no scan of a long backlog.
std::string LagSql(const Kind& kind) {
  const bool all = std::string(kind.ready) == "1";
  const std::string oldest = std::string("(SELECT ") + kind.time + " FROM " + kind.table + " WHERE id > ?1 AND (" +
                             kind.ready + ") ORDER BY id LIMIT 1)";
  return all ? "SELECT max(0, ifnull(max(id), 0) - ?1), " + oldest + " FROM " + kind.table
             : "SELECT count(*), " + oldest + " FROM " + kind.table + " WHERE id > ?1 AND (" + kind.ready + ")";
}

// Statements finalized on every path.
struct Statement {
  sqlite3_stmt* s = nullptr;
  Statement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("the forwarder cannot read the store: ") + sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(s); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
};

// A prepared statement in use, reset on the way out: a statement left
// unreset would hold its read transaction open, and the store's log could
// not be checkpointed past it.
struct InUse {
  sqlite3_stmt* s;
  explicit InUse(const std::unique_ptr<Statement>& statement) : s(statement->s) {}
  ~InUse() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;
};

PgValue ColumnValue(sqlite3_stmt* s, int i, bool real) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_NULL: return std::nullopt;
    case SQLITE_FLOAT:
      if (real) {
        char text[40];
        std::snprintf(text, sizeof text, "%.17g", sqlite3_column_double(s, i));
        return std::string(text);
      }
      break;
    default: break;
  }
  const unsigned char* text = sqlite3_column_text(s, i);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

// A store's local time "YYYY-MM-DDTHH:MM:SS" as Unix time; 0 when it is
// none.
std::int64_t LocalUnix(const std::string& text) {
  tm local{};
  if (text.size() < 19 || strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &local) == nullptr) return 0;
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(mktime(&local));
}

std::int64_t Now() { return static_cast<std::int64_t>(time(nullptr)); }

struct ReadTransaction {
  sqlite3* db;
  explicit ReadTransaction(sqlite3* d) : db(d) { sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr); }
  ~ReadTransaction() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
};

}  // namespace

struct Forwarder::LocalStatements {
  std::vector<std::unique_ptr<Statement>> batch, lag, last;  // per kind
  std::unique_ptr<Statement> callState;
  explicit LocalStatements(sqlite3* db) {
    for (const Kind& kind : Kinds()) {
      batch.push_back(std::make_unique<Statement>(db, LocalBatchSql(kind)));
      lag.push_back(std::make_unique<Statement>(db, LagSql(kind)));
      last.push_back(std::make_unique<Statement>(db, std::string("SELECT ifnull(max(id), 0) FROM ") + kind.table));
    }
    callState = std::make_unique<Statement>(db, kCallStateLocal);
  }
};

// One batch of one kind, as arrays for the centre: one per column.
struct Forwarder::Batch {
  std::vector<PgArray> columns;
  std::int64_t rows = 0, first = 0, last = 0;  // ids in the store
  std::vector<PgArray> states;  // posting changes: the calls' states now
  std::int64_t calls = 0;
};

Forwarder::Forwarder(ForwarderSettings settings) : settings_(std::move(settings)) {
  if (sqlite3_open_v2(settings_.storePath.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("the forwarder cannot open the store " + settings_.storePath + ": " + reason);
  }
  sqlite3_busy_timeout(db_, 5000);
  try {
    local_ = std::make_unique<LocalStatements>(db_);
  } catch (const std::exception& failure) {
    sqlite3_close(db_);
    throw std::runtime_error(std::string(failure.what()) + " (open it with this release's kelvaro-host first)");
  }
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) {
    sqlite3_close(db_);
    throw std::runtime_error("the forwarder cannot make its eventfd");
  }
  std::string error;
  lag_.where = DescribeConninfo(settings_.conninfo, error);
  thread_ = std::thread([this] { Loop(); });
}

Forwarder::~Forwarder() {
  Stop();
  local_.reset();
  sqlite3_close(db_);
  if (stopFd_ >= 0) close(stopFd_);
}

void Forwarder::Stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  std::uint64_t one = 1;
  ssize_t ignored = write(stopFd_, &one, sizeof one);
  (void)ignored;
  {
    // A statement blocked at the centre returns at once with the socket
    // shut; the connection is then dropped by the thread.
    std::lock_guard<std::mutex> hold(connMutex_);
    if (conn_ != nullptr && PQsocket(conn_) >= 0) shutdown(PQsocket(conn_), SHUT_RDWR);
  }
  thread_.join();
}

ForwardingLag Forwarder::Lag() const {
  std::lock_guard<std::mutex> hold(lagMutex_);
  return lag_;
}

void Forwarder::Log(const std::string& text, LogLevel level) const {
  if (settings_.log) settings_.log("central: " + text, level);
}

bool Forwarder::Pause(std::chrono::milliseconds ms) {
  pollfd stop{stopFd_, POLLIN, 0};
  return poll(&stop, 1, static_cast<int>(ms.count())) == 0;
}

bool Forwarder::PauseMeasuring(std::chrono::milliseconds ms) {
  while (ms > std::chrono::milliseconds(0)) {
    const auto step = std::min(ms, std::chrono::milliseconds(1000));
    if (!Pause(step)) return false;
    ms -= step;
    MeasureLag();
  }
  return true;
}

void Forwarder::Loop() {
  std::string conninfoError;
  if (DescribeConninfo(settings_.conninfo, conninfoError).empty()) {
    // Nothing to try again: the host runs on and stores locally.
    Failed("--central cannot be read (" + conninfoError + "): nothing is forwarded until the host is started "
           "with a string libpq reads");
    while (Pause(std::chrono::seconds(1))) MeasureLag();
    return;
  }
  auto backoff = std::chrono::milliseconds(1000);
  bool stopping = false;
  while (!stopping) {
    std::string error;
    if (conn_ == nullptr && !Connect(error)) {
      Failed(error);
      MeasureLag();
      stopping = !PauseMeasuring(backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(30000));
      continue;
    }
    bool full = false, failed = false;
    for (int k = 0; k < kKinds && !failed; ++k) {
      Batch batch;
      if (!ReadBatch(k, batch, error)) {
        failed = true;
      } else if (batch.rows != 0) {
        if (!SendBatch(k, batch, error)) {
          failed = true;
          Disconnect();
        } else {
          cursor_[static_cast<std::size_t>(k)] = batch.last;
          Succeeded(batch.rows);
          if (settings_.committed) settings_.committed(Kinds()[static_cast<std::size_t>(k)].table, batch.last);
          full = full || batch.rows >= settings_.batchRows;
        }
      }
    }
    MeasureLag();
    if (failed) {
      Failed(error);
      stopping = !PauseMeasuring(backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(30000));
      continue;
    }
    backoff = std::chrono::milliseconds(1000);
    if (!full) stopping = !Pause(settings_.idlePoll);
    else stopping = !Pause(std::chrono::milliseconds(0));
  }
  Disconnect();
}

bool Forwarder::Connect(std::string& error) {
  const std::string application = "kelvaro-host " + settings_.property;
  // The connection string comes last, so that what it says overrides
  // these defaults (libpq reads the words in order).
  const char* keywords[] = {"client_encoding", "application_name", "keepalives", "keepalives_idle",
                            "keepalives_interval", "keepalives_count", "tcp_user_timeout", "dbname", nullptr};
  const char* values[] = {"UTF8", application.c_str(), "1", "20", "5", "3", "30000", settings_.conninfo.c_str(),
                          nullptr};
  PGconn* conn = PQconnectStartParams(keywords, values, 1);
  if (conn == nullptr) {
    error = "cannot connect to the centre: out of memory";
    return false;
  }
  // Polled here rather than left to libpq, so that Stop ends the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  PostgresPollingStatusType status = PQstatus(conn) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK && status != PGRES_POLLING_FAILED) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{PQsocket(conn), static_cast<short>(status == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
                     {stopFd_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0) status = PQconnectPoll(conn);
  }
  if (status != PGRES_POLLING_OK) {
    error = "cannot connect to the centre (" + lag_.where + "): " +
            (status == PGRES_POLLING_FAILED ? OneLine(PQerrorMessage(conn)) : std::string("no answer within 15 s"));
    PQfinish(conn);
    return false;
  }
  QuietNotices(conn);
  {
    std::lock_guard<std::mutex> hold(connMutex_);
    conn_ = conn;
  }

  const int version = ReadCentralVersion(conn, error);
  if (version != CentralSchemaVersion()) {
    if (version == 0)
      error = "the centre has no kelvaro schema: run kelvaro-host central-init --central CONNINFO there";
    else if (version > CentralSchemaVersion())
      error = "the centre has schema version " + std::to_string(version) + ", newer than this program's " +
              std::to_string(CentralSchemaVersion()) + ": upgrade this kelvaro-host";
    else if (version > 0)
      error = "the centre has schema version " + std::to_string(version) + ", older than this program's " +
              std::to_string(CentralSchemaVersion()) + ": run this release's kelvaro-host central-init there";
    else
      error = "the centre's schema version cannot be read: " + error;
    Disconnect();
    return false;
  }
  PgResult who = Exec(
      "SELECT kelvaro.current_property(), EXISTS (SELECT 1 FROM kelvaro.properties WHERE code = $1), current_user",
      {settings_.property});
  if (!who.Ok()) {
    error = "the centre: " + who.Error(conn);
    Disconnect();
    return false;
  }
  if (!who.IsNull(0, 0) && who.Text(0, 0) != settings_.property) {
    error = "the centre's role " + who.Text(0, 2) + " is property " + who.Text(0, 0) + "'s, not " +
            settings_.property + "'s (--property)";
    Disconnect();
    return false;
  }
  if (who.Text(0, 1) != "t") {
    error = "the centre does not know property " + settings_.property + ": add it with kelvaro-host central-init " +
            "--central CONNINFO --property " + settings_.property;
    Disconnect();
    return false;
  }
  // How far the centre has got, kind by kind: everything after goes.
  std::string held;
  for (int k = 0; k < kKinds; ++k) {
    const std::string sql =
        std::string("SELECT coalesce(max(local_id), 0) FROM kelvaro.") + kCentralTables[k] + " WHERE property = $1";
    PgResult through = Exec(sql.c_str(), {settings_.property});
    if (!through.Ok()) {
      error = "the centre: " + through.Error(conn);
      Disconnect();
      return false;
    }
    const std::int64_t centreHolds = std::stoll(through.Text(0, 0));
    // A centre that holds ids this store never reached is fed by another
    // file (a store made anew, or restored from before those rows): its
    // new rows would be taken for ones the centre has, and lost to it.
    std::int64_t storeHolds = 0;
    {
      InUse last(local_->last[static_cast<std::size_t>(k)]);
      if (sqlite3_step(last.s) == SQLITE_ROW) storeHolds = sqlite3_column_int64(last.s, 0);
    }
    if (centreHolds > storeHolds) {
      error = std::string("the centre holds ") + kCentralTables[k] + " of property " + settings_.property +
              " through id " + std::to_string(centreHolds) + ", beyond this store's last, " +
              std::to_string(storeHolds) + ": this store is not the one that fed it (a new or restored file); "
              "give it a property code of its own, or remove the property's rows at the centre";
      Disconnect();
      return false;
    }
    cursor_[static_cast<std::size_t>(k)] = centreHolds;
    held += std::string(k == 0 ? "" : ", ") + kCentralTables[k] + " " + through.Text(0, 0);
  }
  bool recovered = false;
  {
    std::lock_guard<std::mutex> hold(lagMutex_);
    recovered = !lag_.lastError.empty();
    lag_.reached = lag_.connected = true;
    lag_.lastSuccessUnix = Now();
  }
  Log("connected to " + lag_.where + " as property " + settings_.property + " (role " + who.Text(0, 2) +
          "); the centre holds the ids through " + held + (recovered ? "; forwarding again" : ""),
      LogLevel::Info);
  return true;
}

void Forwarder::Disconnect() {
  std::lock_guard<std::mutex> hold(connMutex_);
  PQfinish(conn_);
  conn_ = nullptr;
  std::lock_guard<std::mutex> lag(lagMutex_);
  lag_.connected = false;
}

bool Forwarder::ReadBatch(int k, Batch& batch, std::string& error) {
  const Kind& kind = Kinds()[static_cast<std::size_t>(k)];
  // The batch and its calls' states from one snapshot of the store.
  ReadTransaction snapshot(db_);
  {
    InUse rows(local_->batch[static_cast<std::size_t>(k)]);
    sqlite3_bind_int64(rows.s, 1, cursor_[static_cast<std::size_t>(k)]);
    sqlite3_bind_int(rows.s, 2, settings_.batchRows);
    const int n = static_cast<int>(kind.columns.size());
    batch.columns.resize(kind.columns.size());
    std::vector<std::int64_t> calls;
    int step;
    while ((step = sqlite3_step(rows.s)) == SQLITE_ROW) {
      if (sqlite3_column_int(rows.s, n) == 0) break;  // not final yet: it and those after wait
      for (std::size_t i = 0; i < kind.columns.size(); ++i)
        batch.columns[i].Add(ColumnValue(rows.s, static_cast<int>(i), kind.columns[i].real));
      batch.last = sqlite3_column_int64(rows.s, 0);
      if (batch.rows == 0) batch.first = batch.last;
      if (k == kPostingChanges) calls.push_back(sqlite3_column_int64(rows.s, 1));
      ++batch.rows;
    }
    if (step != SQLITE_ROW && step != SQLITE_DONE) {
      error = std::string("reading the store's ") + kind.table + ": " + sqlite3_errmsg(db_);
      return false;
    }
    if (k != kPostingChanges || calls.empty()) return true;
    std::sort(calls.begin(), calls.end());
    calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
    InUse state(local_->callState);
    batch.states.resize(7);
    for (std::int64_t call : calls) {
      sqlite3_reset(state.s);
      sqlite3_bind_int64(state.s, 1, call);
      if (sqlite3_step(state.s) != SQLITE_ROW) continue;  // no such call: nothing to bring up to date
      for (int i = 0; i < 7; ++i) batch.states[static_cast<std::size_t>(i)].Add(ColumnValue(state.s, i, false));
      ++batch.calls;
    }
    return true;
  }
}

bool Forwarder::SendBatch(int k, const Batch& batch, std::string& error) {
  const Kind& kind = Kinds()[static_cast<std::size_t>(k)];
  auto run = [&](const char* sql, std::vector<PgValue> values) {
    PgResult result = Exec(sql, values);
    if (result.Ok()) return true;
    error = std::string("the centre did not take ") + kind.table + " " + std::to_string(batch.first) + " to " +
            std::to_string(batch.last) + ": " + result.Error(conn_);
    return false;
  };
  auto arrays = [&](std::vector<PgArray> columns) {
    std::vector<PgValue> values{settings_.property};
    for (PgArray& column : columns) values.emplace_back(column.Take());
    return values;
  };
  // One transaction: the rows count as forwarded once COMMIT answers.
  if (!run("BEGIN", {})) return false;
  bool ok = run(CentreInsertSql(kind).c_str(), arrays(batch.columns));
  if (ok && batch.calls != 0) ok = run(kCallStateCentre, arrays(batch.states));
  if (ok) return run("COMMIT", {});
  PgResult ignored = Exec("ROLLBACK", {});
  return false;
}

PgResult Forwarder::Exec(const char* sql, const std::vector<PgValue>& values) {
  // The lag goes on being measured while the centre holds the statement:
  // a centre that takes a batch and does not finish it is as far behind
  // as one that is down, and its alarm must say so.
  return PgExecAwaiting(conn_, sql, values, std::chrono::milliseconds(1000), [this] { MeasureLag(); });
}

void Forwarder::MeasureLag() {
  std::int64_t rows = 0, oldest = 0;
  {
    ReadTransaction snapshot(db_);
    for (int k = 0; k < kKinds; ++k) {
      InUse count(local_->lag[static_cast<std::size_t>(k)]);
      sqlite3_bind_int64(count.s, 1, cursor_[static_cast<std::size_t>(k)]);
      if (sqlite3_step(count.s) != SQLITE_ROW) continue;
      rows += sqlite3_column_int64(count.s, 0);
      const unsigned char* time = sqlite3_column_text(count.s, 1);
      const std::int64_t at = time != nullptr ? LocalUnix(reinterpret_cast<const char*>(time)) : 0;
      if (at != 0 && (oldest == 0 || at < oldest)) oldest = at;
    }
  }
  const std::int64_t seconds = oldest != 0 ? std::max<std::int64_t>(0, Now() - oldest) : 0;
  std::lock_guard<std::mutex> hold(lagMutex_);
  lag_.rowsBehind = rows;
  lag_.secondsBehind = seconds;
}

void Forwarder::Failed(const std::string& error) {
  if (stopping_) return;
  bool tell = false;
  {
    std::lock_guard<std::mutex> hold(lagMutex_);
    // Told when a streak of failures starts or its reason changes, not at
    // every retry.
    tell = lag_.lastError != error || lag_.lastErrorUnix < lag_.lastSuccessUnix;
    lag_.lastError = error;
    lag_.lastErrorUnix = Now();
    ++lag_.errors;
  }
  if (tell) Log(error + "; the rows wait in the store and go when the centre takes them", LogLevel::Warning);
}

void Forwarder::Succeeded(std::int64_t rows) {
  std::lock_guard<std::mutex> hold(lagMutex_);
  lag_.forwarded += rows;
  lag_.lastSuccessUnix = Now();
}

}  // namespace kelvaro::host::central
