// The forwarder: what the centre lacks of this property's store, sent
// oldest first in batches, on a thread of its own.
//
// The store stays the system of record and nothing in it waits for the
// centre: the forwarder reads the store's file over a read-only connection
// of its own (the file is in WAL mode, so a reader never blocks the
// writer), and a centre that is down, slow or refusing only grows the lag.
//
// Each row goes to the centre keyed by (property, its table, its id in the
// store), and the centre takes a key it holds already as nothing new (or,
// for a call whose posting state has moved on, as the newer state).  A
// row counts as forwarded only once the centre has committed it; at each
// connection the forwarder asks the centre how far it has got, so that a
// crash of either side at any moment sends a row at most once more, and
// the centre keeps it once.
#pragma once

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/LogLevel.h"
#include "central/Pg.h"

namespace kelvaro::host::central {

struct ForwarderSettings {
  std::string storePath;
  std::string property;          // passed CheckPropertyCode
  std::string conninfo;          // passed RefusePassword
  int batchRows = 1000;          // rows of one kind in one transaction at the centre
  std::chrono::milliseconds idlePoll{250};  // how often a caught-up forwarder looks for new rows
  // The event log; called on the forwarder's thread with none of its locks
  // held.
  std::function<void(const std::string&, LogLevel)> log;
  // Told after each commit at the centre: the table and the last local id
  // it took (for the benchmarks; may be empty).
  std::function<void(const char* table, std::int64_t throughId)> committed;
};

// How far behind the centre is, for status, the metrics, the page and the
// alarm (the host's alarms judge it; the forwarder only measures).  A copy
// taken under the forwarder's lock.
struct ForwardingLag {
  std::string where;               // "host H port P database D", never the password
  bool reached = false;            // the centre has been reached since the start
  bool connected = false;
  std::int64_t rowsBehind = 0;     // rows in the store the centre does not hold yet (all, before it is reached)
  std::int64_t secondsBehind = 0;  // age of the oldest of them, by its own time in the store; 0 when none
  std::int64_t forwarded = 0;      // rows the centre committed since the start
  std::int64_t lastSuccessUnix = 0;  // the last commit at the centre (or connection); 0 never
  std::string lastError;           // "" none since the start
  std::int64_t lastErrorUnix = 0;
  std::int64_t errors = 0;         // failed connections and batches since the start
};

class Forwarder {
 public:
  // Opens the store's file read-only (the Store must have opened it first)
  // and starts the thread.  Throws std::runtime_error saying what is wrong.
  explicit Forwarder(ForwarderSettings settings);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Ends the thread promptly, even in the middle of a statement at the
  // centre (that batch is then not counted, and goes again next time).
  void Stop();

  ForwardingLag Lag() const;

  static constexpr int kKinds = 6;

 private:
  struct Batch;
  struct LocalStatements;
  void Loop();
  bool Connect(std::string& error);
  void Disconnect();
  bool ReadBatch(int kind, Batch& batch, std::string& error);
  bool SendBatch(int kind, const Batch& batch, std::string& error);
  // sql at the centre over conn_, measuring the lag every second while
  // it waits for the answer.
  PgResult Exec(const char* sql, const std::vector<PgValue>& values);
  void MeasureLag();
  void Failed(const std::string& error);
  void Succeeded(std::int64_t rows);
  // Waits ms, or less when Stop is called; false when stopping.
  bool Pause(std::chrono::milliseconds ms);
  // The same, measuring the lag every second meanwhile: a retry's wait
  // grows to half a minute, and the lag (and its alarm) must not wait with
  // it for rows stored during an outage.
  bool PauseMeasuring(std::chrono::milliseconds ms);
  void Log(const std::string& text, LogLevel level) const;

  ForwarderSettings settings_;
  sqlite3* db_ = nullptr;          // the store, read-only; the forwarder's thread only
  std::unique_ptr<LocalStatements> local_;  // its statements, prepared once (an idle look costs no parsing)
  std::array<std::int64_t, kKinds> cursor_{};  // per table: the centre holds every id up to this one
  int stopFd_ = -1;                // an eventfd: Stop wakes every wait with it
  std::atomic<bool> stopping_{false};  // set by Stop: what fails from then on is the stop's doing, not told
  std::thread thread_;

  mutable std::mutex connMutex_;   // conn_'s lifetime, against Stop's shutdown of its socket
  PGconn* conn_ = nullptr;         // written by the forwarder's thread only

  mutable std::mutex lagMutex_;
  ForwardingLag lag_;
};

}  // namespace kelvaro::host::central
