// The forwarding to the group's centre, measured against a real server:
//
//   catch-up   calls held in the store while the centre was away, forwarded
//              when it returns: rows per second of the forwarder (batches
//              of arrays, one transaction each) beside row-by-row inserts
//              of the same rows in the same run (one INSERT and one commit
//              per row, and one INSERT per row in transactions of a batch)
//   flow       calls written to the store one commit each at a steady
//              rate while the forwarder runs: the time from a call's local
//              commit to its commit at the centre, median and 99th
//              percentile
//
//   central_bench --central CONNINFO --admin CONNINFO [--calls N] [--row-sample N]
//                 [--rate PER_S] [--seconds S] [--folder DIR]
//
// CONNINFO without user: the program adds user=kelvaro_PROPERTY for each of
// its properties (bench-catchup, bench-rows, bench-batched-rows,
// bench-flow), whose passwords come from PGPASSFILE; --admin is a role that
// may run central-init's steps.  The centre's rows of those properties are
// removed first, so that runs can follow one another.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "central/CentralSchema.h"
#include "central/Forwarder.h"
#include "central/Pg.h"
#include "store/Schema.h"

using namespace kelvaro::host;
using namespace kelvaro::host::central;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "central_bench: %s\n", why.c_str());
  std::exit(1);
}

void Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) Die(std::string("sqlite: ") + message);
}

// A store of the host's own schema.
sqlite3* NewStore(const std::string& path) {
  std::remove(path.c_str());
  std::remove((path + "-wal").c_str());
  std::remove((path + "-shm").c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die("cannot make " + path);
  Exec(db, "PRAGMA journal_mode = WAL");
  std::string error;
  if (!MigrateSchema(db, error)) Die(error);
  return db;
}

const char kInsertCall[] =
    "INSERT INTO calls (received_at, code, room, start, start_status, duration, called_number, charge, impulses, "
    "guest, guest_check_in, guest_first_name, guest_second_name) "
    "VALUES (strftime('%Y-%m-%dT%H:%M:%S', 'now', 'localtime'), 1, ?1, '2026-03-14T09:05:07', 'valid', ?2, ?3, "
    "?4, ?5, 'occupied', 7, 'Ana', 'Đurđević')";

void AddCall(sqlite3_stmt* insert, long i) {
  const std::string room = std::to_string(100 + i % 300), number = "0911" + std::to_string(100000 + i);
  sqlite3_reset(insert);
  sqlite3_bind_text(insert, 1, room.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(insert, 2, 30 + i % 600);
  sqlite3_bind_text(insert, 3, number.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_double(insert, 4, static_cast<double>(i % 900) / 4);
  sqlite3_bind_int64(insert, 5, 1 + i % 9);
  if (sqlite3_step(insert) != SQLITE_DONE) Die("cannot write a call");
}

PGconn* Connect(const std::string& conninfo) {
  const char* keywords[] = {"dbname", nullptr};
  const char* values[] = {conninfo.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  if (PQstatus(conn) != CONNECTION_OK) Die("cannot connect: " + OneLine(PQerrorMessage(conn)));
  QuietNotices(conn);
  return conn;
}

void Must(PGconn* conn, const char* sql, const std::vector<PgValue>& values = {}) {
  PgResult result = PgExec(conn, sql, values);
  if (!result.Ok()) Die(std::string(sql) + ": " + result.Error(conn));
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs a forwarder of property on the store until the centre has every
// call through lastId; the seconds it took.
double Forward(const std::string& store, const std::string& property, const std::string& central,
               std::int64_t lastId) {
  std::mutex m;
  std::condition_variable done;
  std::int64_t through = 0;
  ForwarderSettings settings;
  settings.storePath = store;
  settings.property = property;
  settings.conninfo = central + " user=kelvaro_" + property;
  settings.log = [](const std::string& text, LogLevel level) {
    if (level >= LogLevel::Warning) std::fprintf(stderr, "%s\n", text.c_str());
  };
  settings.committed = [&](const char* table, std::int64_t id) {
    if (std::string(table) != "calls") return;
    std::lock_guard<std::mutex> hold(m);
    through = id;
    done.notify_all();
  };
  const auto start = Clock::now();
  Forwarder forwarder(std::move(settings));
  std::unique_lock<std::mutex> hold(m);
  if (!done.wait_for(hold, std::chrono::minutes(10), [&] { return through >= lastId; })) Die("catch-up timed out");
  return Seconds(Clock::now() - start);
}

// The same calls inserted one statement per row; perTransaction rows in a
// transaction (1: a commit each).  Rows per second.
double RowByRow(sqlite3* db, const std::string& central, const std::string& property, long rows,
                int perTransaction) {
  PGconn* conn = Connect(central + " user=kelvaro_" + property);
  const char* insert =
      "INSERT INTO kelvaro.calls (property, local_id, received_at, code, room, start, start_status, duration, "
      "called_number, charge, impulses, duplicate, posting_state, posting_reference, posted_at, posting_reason, "
      "posting_note, posting_change, guest, guest_check_in, guest_first_name, guest_second_name, guest_left_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21, "
      "$22, $23) ON CONFLICT (property, local_id) DO NOTHING";
  PgResult prepared(PQprepare(conn, "row", insert, 0, nullptr));
  if (!prepared.Ok()) Die(prepared.Error(conn));
  sqlite3_stmt* read = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, received_at, code, room, start, start_status, duration, called_number, charge, "
                     "impulses, duplicate, posting_state, posting_reference, posted_at, posting_reason, "
                     "posting_note, 0, guest, guest_check_in, guest_first_name, guest_second_name, guest_left_at "
                     "FROM calls ORDER BY id LIMIT ?1",
                     -1, &read, nullptr);
  sqlite3_bind_int64(read, 1, rows);
  std::vector<std::vector<PgValue>> all;
  while (sqlite3_step(read) == SQLITE_ROW) {
    std::vector<PgValue> row{property};
    for (int i = 0; i < 22; ++i) {
      if (sqlite3_column_type(read, i) == SQLITE_NULL) row.emplace_back(std::nullopt);
      else row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(read, i)));
    }
    all.push_back(std::move(row));
  }
  sqlite3_finalize(read);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (perTransaction > 1 && i % static_cast<std::size_t>(perTransaction) == 0) Must(conn, "BEGIN");
    std::vector<const char*> values;
    for (const PgValue& v : all[i]) values.push_back(v ? v->c_str() : nullptr);
    PgResult result(PQexecPrepared(conn, "row", 23, values.data(), nullptr, nullptr, 0));
    if (!result.Ok()) Die(result.Error(conn));
    if (perTransaction > 1 && (i + 1) % static_cast<std::size_t>(perTransaction) == 0) Must(conn, "COMMIT");
  }
  if (perTransaction > 1 && all.size() % static_cast<std::size_t>(perTransaction) != 0) Must(conn, "COMMIT");
  const double seconds = Seconds(Clock::now() - start);
  PQfinish(conn);
  return static_cast<double>(all.size()) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::string central, admin, folder = ".";
  long calls = 100000, rowSample = 20000;
  int rate = 200, seconds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i], value = argv[i + 1];
    if (arg == "--central") central = value;
    else if (arg == "--admin") admin = value;
    else if (arg == "--calls") calls = std::atol(value.c_str());
    else if (arg == "--row-sample") rowSample = std::atol(value.c_str());
    else if (arg == "--rate") rate = std::atoi(value.c_str());
    else if (arg == "--seconds") seconds = std::atoi(value.c_str());
    else if (arg == "--folder") folder = value;
    else Die("unknown option " + arg);
  }
  if (central.empty() || admin.empty()) Die("--central and --admin are required");
  const char* properties[] = {"bench-catchup", "bench-rows", "bench-batched-rows", "bench-flow"};

  // The centre: current, with the bench's properties and none of their rows.
  PGconn* adminConn = Connect(admin);
  std::string error;
  if (!MigrateCentral(adminConn, [](const std::string&) {}, error)) Die(error);
  for (const char* p : properties) {
    bool added = false;
    if (AddProperty(adminConn, p, added, error).empty()) Die(error);
    for (const char* table : kCentralTables) {
      const std::string sql = std::string("DELETE FROM kelvaro.") + table + " WHERE property = $1";
      Must(adminConn, sql.c_str(), {std::string(p)});
    }
  }
  Must(adminConn, "CHECKPOINT");

  // catch-up: the calls held while the centre was away.
  const std::string store = folder + "/bench-central.db";
  sqlite3* db = NewStore(store);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, kInsertCall, -1, &insert, nullptr);
  Exec(db, "BEGIN");
  for (long i = 0; i < calls; ++i) AddCall(insert, i);
  Exec(db, "COMMIT");
  const double batched = Forward(store, "bench-catchup", central, calls);
  const double oneByOne = RowByRow(db, central, "bench-rows", std::min(rowSample, calls), 1);
  const double inBatches = RowByRow(db, central, "bench-batched-rows", std::min(rowSample * 5, calls), 1000);
  std::printf("catch-up: %ld calls held in the store\n", calls);
  std::printf("  forwarder (arrays of 1000 rows, one transaction each)  %9.0f rows/s  (%.2f s)\n",
              static_cast<double>(calls) / batched, batched);
  std::printf("  row by row, a commit each (%ld rows)                  %9.0f rows/s\n", std::min(rowSample, calls),
              oneByOne);
  std::printf("  row by row, 1000 a transaction (%ld rows)             %9.0f rows/s\n",
              std::min(rowSample * 5, calls), inBatches);
  sqlite3_finalize(insert);
  sqlite3_close(db);

  // flow: one call a commit, as the host writes them, at a steady rate.
  const std::string flowStore = folder + "/bench-central-flow.db";
  db = NewStore(flowStore);
  Exec(db, "PRAGMA synchronous = FULL");
  sqlite3_prepare_v2(db, kInsertCall, -1, &insert, nullptr);
  std::mutex m;
  std::map<std::int64_t, Clock::time_point> committedLocally;
  std::vector<double> latencies;
  std::int64_t seen = 0;
  {
    ForwarderSettings settings;
    settings.storePath = flowStore;
    settings.property = "bench-flow";
    settings.conninfo = central + " user=kelvaro_bench-flow";
    settings.log = [](const std::string& text, LogLevel level) {
      if (level >= LogLevel::Warning) std::fprintf(stderr, "%s\n", text.c_str());
    };
    settings.committed = [&](const char* table, std::int64_t id) {
      if (std::string(table) != "calls") return;
      const auto now = Clock::now();
      std::lock_guard<std::mutex> hold(m);
      for (auto it = committedLocally.begin(); it != committedLocally.end() && it->first <= id;) {
        latencies.push_back(Seconds(now - it->second) * 1000);
        it = committedLocally.erase(it);
      }
      seen = id;
    };
    Forwarder forwarder(std::move(settings));
    const long total = static_cast<long>(rate) * seconds;
    const auto start = Clock::now();
    for (long i = 0; i < total; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000L * i / rate));
      AddCall(insert, i);
      const auto at = Clock::now();
      std::lock_guard<std::mutex> hold(m);
      committedLocally[sqlite3_last_insert_rowid(db)] = at;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(m);
        if (seen >= total) break;
      }
      if (Clock::now() > deadline) Die("the flow did not reach the centre");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))];
  };
  std::printf("flow: %zu calls at %d/s, each its own commit in the store\n", latencies.size(), rate);
  std::printf("  local commit to the centre's commit: median %.0f ms, 99th percentile %.0f ms, most %.0f ms\n",
              at(0.5), at(0.99), latencies.back());
  PQfinish(adminConn);
  std::remove(store.c_str());
  std::remove(flowStore.c_str());
  return 0;
}
