// The store of kelvaro-host: one record one transaction, duplicates by the
// unique key, nothing lost while the file fails (a fault at every write
// position of a short session), readers and writers beside the host,
// migrations, and requests and guests across a restart.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Export.h"
#include "RecordSink.h"
#include "RequestQueue.h"
#include "Schema.h"
#include "Store.h"
#include "FaultyVfs.h"

namespace kelvaro::host {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kelvaro-store-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// A connection of the test's own, as a front-office reader would have.
class Reader {
 public:
  explicit Reader(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Reader() { sqlite3_close(db_); }
  // The first column of the first row, as text ("" for none or null).
  std::string Value(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db_) << ": " << sql;
    std::string out;
    if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr)
      out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    return out;
  }
  std::vector<std::string> Column(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    std::vector<std::string> out;
    while (sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(s, 0);
      out.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(s);
    return out;
  }
  int Exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

 private:
  sqlite3* db_ = nullptr;
};

StoreRecord Call(const std::string& called, double charge = 12.5) {
  StoreRecord call(RecordKind::Call);
  call.Integer("code", 105).Text("room", "101").Text("start", "2008-03-14T09:05:07").Text("startStatus", "valid");
  call.Integer("duration", 75).Text("calledNumber", called).Number("charge", charge).Integer("impulses", 3);
  return call;
}

StoreRecord RoomStatus(const std::string& status) {
  StoreRecord record(RecordKind::RoomStatus);
  record.Text("code", "21").Text("time", "2026-12-24T10:00:00").Text("timeStatus", "valid");
  record.Text("room", "101").Text("employer", "7").Text("status", status);
  return record;
}

struct Told {
  std::vector<std::string> lines;
};

StoreOptions Options(const std::string& path, Told* told, const char* vfs = nullptr) {
  StoreOptions options;
  options.path = path;
  options.vfs = vfs;
  options.retryThread = false;
  options.errorOut = [told](const std::string& text) { told->lines.push_back(text); };
  return options;
}

TEST(StoreTest, DuplicatesAreStoredAndMarkedByTheUniqueKeyAlsoAfterARestart) {
  TempDir dir;
  Told told;
  std::vector<std::string> stream;
  StoreOptions options = Options(dir.File("s.db"), &told);
  options.committed = [&](const std::string& line) { stream.push_back(line); };
  {
    Store store(options);
    store.Post(Call("0981"));
    store.Post(Call("0981"));
    store.Post(Call("0981", 12.51));  // another charge: another call
  }
  {
    Store store(options);
    store.Post(Call("0981"));
  }
  ASSERT_EQ(stream.size(), 4u);
  const bool marks[] = {false, true, false, true};
  for (size_t i = 0; i < 4; ++i)
    EXPECT_NE(stream[i].find(marks[i] ? "\"duplicate\":true}" : "\"duplicate\":false}"), std::string::npos)
        << stream[i];
  Reader reader(dir.File("s.db"));
  EXPECT_EQ(reader.Column("SELECT duplicate FROM calls ORDER BY id"),
            (std::vector<std::string>{"0", "1", "0", "1"}));
  EXPECT_TRUE(told.lines.empty());
}

// The heart of it: a session of records with the file failing at every
// write from the nth on (and, in the second pass, at the nth alone).  When
// the fault clears, every record is in the file exactly once, in the order
// posted, and the file is sound.
TEST(StoreTest, AFaultAtEveryWritePositionLosesAndDoublesNothing) {
  test::FaultyVfs vfs;
  auto session = [](Store& store) {
    store.Post(Call("1"));
    store.LogEvent(LogLevel::Info, "2026-12-24T10:00:00", "driver", "Primljen je ACK");
    store.Post(RoomStatus("3"));
    store.Post(Call("2"));
    store.Post(Call("2"));  // the exchange sent it twice
    StoreRecord link(RecordKind::LinkChange);
    link.Text("state", "down");
    store.Post(link);
    store.Post(Call("3"));
    store.LogEvent(LogLevel::Debug, "2026-12-24T10:00:01", "host", "stopped");
  };
  int cleanWrites = 0;
  {
    TempDir dir;
    Told told;
    Store store(Options(dir.File("s.db"), &told, test::FaultyVfs::Name()));
    const int before = vfs.Writes();
    session(store);
    cleanWrites = vfs.Writes() - before;
  }
  ASSERT_GT(cleanWrites, 8);

  for (bool persist : {true, false}) {
    for (int code : {SQLITE_FULL, SQLITE_IOERR_WRITE}) {
      for (int n = 1; n <= cleanWrites; ++n) {
        SCOPED_TRACE(testing::Message() << "fault at write " << n << (persist ? " and after" : " only")
                                        << ", code " << code);
        TempDir dir;
        Told told;
        {
          Store store(Options(dir.File("s.db"), &told, test::FaultyVfs::Name()));
          vfs.FailAt(n, code, persist);
          session(store);
          const StoreStatus failing = store.Status();
          vfs.Clear();
          if (persist) {
            EXPECT_FALSE(failing.healthy);
            EXPECT_GT(failing.spooled, 0u);
            EXPECT_GT(failing.failingSinceUnix, 0);
            EXPECT_FALSE(failing.lastError.empty());
          }
          EXPECT_TRUE(store.Drain());
          const StoreStatus after = store.Status();
          EXPECT_TRUE(after.healthy);
          EXPECT_EQ(after.spooled, 0u);
          EXPECT_EQ(after.recordsTotal, 4);
          EXPECT_EQ(after.notStored, 0u);
        }
        // Told once per streak: the failure with SQLite's reason (a sync
        // fails as an I/O error), and the recovery; no more.
        if (persist) {
          ASSERT_EQ(told.lines.size(), 2u);
          EXPECT_TRUE(told.lines[0].find("cannot write: disk I/O error") != std::string::npos ||
                      (code == SQLITE_FULL && told.lines[0].find("cannot write: database or disk is full") !=
                                                  std::string::npos))
              << told.lines[0];
          EXPECT_NE(told.lines[1].find("writing again"), std::string::npos);
        }
        Reader reader(dir.File("s.db"));
        EXPECT_EQ(reader.Value("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(reader.Column("SELECT called_number || ':' || duplicate FROM calls ORDER BY id"),
                  (std::vector<std::string>{"1:0", "2:0", "2:1", "3:0"}));
        EXPECT_EQ(reader.Value("SELECT group_concat(level || ' ' || text, '|') FROM event_log"),
                  "info Primljen je ACK|debug stopped");
        EXPECT_EQ(reader.Value("SELECT count(*) FROM room_status"), "1");
        EXPECT_EQ(reader.Value("SELECT count(*) FROM link_changes"), "1");
      }
    }
  }
}

TEST(StoreTest, PastTheSpoolsBoundEachRecordGoesToStandardErrorInFull) {
  test::FaultyVfs vfs;
  TempDir dir;
  Told told;
  StoreOptions options = Options(dir.File("s.db"), &told, test::FaultyVfs::Name());
  options.spoolCapacity = 2;
  Store store(options);
  vfs.FailAt(1, SQLITE_FULL, true);
  for (const char* called : {"1", "2", "3", "4"}) store.Post(Call(called));
  EXPECT_EQ(store.Status().spooled, 2u);
  EXPECT_EQ(store.Status().notStored, 2u);
  ASSERT_EQ(told.lines.size(), 3u);  // the failure, then one alarm per record
  for (const char* called : {"3", "4"}) {
    const std::string& alarm = told.lines[called[0] == '3' ? 1 : 2];
    EXPECT_NE(alarm.find("ALARM"), std::string::npos);
    EXPECT_NE(alarm.find(Call(called).JsonLine().substr(0, Call(called).JsonLine().size() - 1)), std::string::npos)
        << alarm;
  }
  vfs.Clear();
  EXPECT_TRUE(store.Drain());
  Reader reader(dir.File("s.db"));
  EXPECT_EQ(reader.Column("SELECT called_number FROM calls ORDER BY id"), (std::vector<std::string>{"1", "2"}));
}

TEST(StoreTest, WhatTheSpoolStillHoldsAtExitGoesToStandardError) {
  test::FaultyVfs vfs;
  TempDir dir;
  Told told;
  {
    Store store(Options(dir.File("s.db"), &told, test::FaultyVfs::Name()));
    vfs.FailAt(1, SQLITE_IOERR_WRITE, true);
    store.Post(Call("77"));
  }
  vfs.Clear();
  ASSERT_EQ(told.lines.size(), 2u);
  EXPECT_NE(told.lines[1].find("RECORD NOT STORED at exit"), std::string::npos);
  EXPECT_NE(told.lines[1].find("\"calledNumber\":\"77\""), std::string::npos);
}

TEST(StoreTest, AReaderHoldingAReadTransactionNeitherBlocksNorSeesErrors) {
  TempDir dir;
  Told told;
  Store store(Options(dir.File("s.db"), &told));
  store.Post(Call("1"));
  Reader reader(dir.File("s.db"));
  ASSERT_EQ(reader.Exec("BEGIN"), SQLITE_OK);
  EXPECT_EQ(reader.Value("SELECT count(*) FROM calls"), "1");
  for (const char* called : {"2", "3", "4"}) store.Post(Call(called));
  EXPECT_TRUE(store.Status().healthy);
  EXPECT_EQ(store.Status().spooled, 0u);
  EXPECT_EQ(reader.Value("SELECT count(*) FROM calls"), "1");  // its own snapshot
  ASSERT_EQ(reader.Exec("COMMIT"), SQLITE_OK);
  EXPECT_EQ(reader.Value("SELECT count(*) FROM calls"), "4");
  EXPECT_TRUE(told.lines.empty());
}

TEST(StoreTest, AWriterHoldingTheLockPastTheBusyTimeoutSpoolsTheRecord) {
  TempDir dir;
  Told told;
  StoreOptions options = Options(dir.File("s.db"), &told);
  options.busyTimeoutMs = 20;
  Store store(options);
  Reader other(dir.File("s.db"));
  ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
  store.Post(Call("1"));
  EXPECT_EQ(store.Status().spooled, 1u);
  EXPECT_EQ(store.Status().lastError, "database is locked");
  EXPECT_FALSE(store.Drain());
  ASSERT_EQ(other.Exec("COMMIT"), SQLITE_OK);
  EXPECT_TRUE(store.Drain());
  EXPECT_EQ(other.Value("SELECT count(*) FROM calls"), "1");
}

TEST(StoreTest, TheRetryThreadWritesTheSpoolOnceTheFileTakesItAgain) {
  test::FaultyVfs vfs;
  TempDir dir;
  Told told;
  StoreOptions options = Options(dir.File("s.db"), &told, test::FaultyVfs::Name());
  options.retryThread = true;
  Store store(options);
  vfs.FailAt(1, SQLITE_FULL, true);
  store.Post(Call("1"));
  ASSERT_EQ(store.Status().spooled, 1u);
  vfs.Clear();
  // The back-off's first delay is 100 ms; the wait ends in any case.
  for (int i = 0; i < 400 && store.Status().spooled != 0; ++i) usleep(10000);
  EXPECT_EQ(store.Status().spooled, 0u);
  EXPECT_TRUE(store.Status().healthy);
}

TEST(StoreTest, AFileOfTheFirstVersionIsMigratedWithItsRowsKept) {
  TempDir dir;
  const std::string path = dir.File("old.db");
  {
    Reader old(path);
    ASSERT_EQ(old.Exec("PRAGMA journal_mode = WAL"), SQLITE_OK);
    ASSERT_EQ(old.Exec(SchemaStep(1)), SQLITE_OK);
    ASSERT_EQ(old.Exec("PRAGMA user_version = 1"), SQLITE_OK);
    ASSERT_EQ(old.Exec("INSERT INTO event_log (time, source, text) VALUES ('2026-01-01T00:00:00', 'host', 'old')"),
              SQLITE_OK);
    ASSERT_EQ(old.Exec("INSERT INTO calls (received_at, code, room, start, start_status, duration, called_number, "
                       "charge, impulses) VALUES ('2026-01-01T00:00:00', 105, '101', '2008-03-14T09:05:07', "
                       "'valid', 75, '0981', 12.5, 3)"),
              SQLITE_OK);
  }
  Told told;
  {
    Store store(Options(path, &told));
    EXPECT_EQ(store.Status().recordsTotal, 1);
    store.Post(Call("0981"));  // the call of the old file: a duplicate
    store.LogEvent(LogLevel::Warning, "2026-12-24T10:00:00", "host", "new");
  }
  Reader reader(path);
  EXPECT_EQ(reader.Value("PRAGMA user_version"), std::to_string(CurrentSchemaVersion()));
  EXPECT_EQ(reader.Column("SELECT level || ' ' || text FROM event_log ORDER BY id"),
            (std::vector<std::string>{"info old", "warning new"}));
  EXPECT_EQ(reader.Column("SELECT duplicate FROM calls ORDER BY id"), (std::vector<std::string>{"0", "1"}));
}

TEST(StoreTest, AFileOfANewerReleaseIsRefused) {
  TempDir dir;
  const std::string path = dir.File("new.db");
  {
    Reader newer(path);
    ASSERT_EQ(newer.Exec("PRAGMA user_version = 99"), SQLITE_OK);
  }
  Told told;
  try {
    Store store(Options(path, &told));
    FAIL() << "a newer file was opened";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("schema version 99"), std::string::npos) << error.what();
  }
}

FrontOfficeRequest Request(const std::string& line) {
  FrontOfficeRequest request;
  std::string error;
  EXPECT_EQ(ParseCommand(line, request, error), ParseResult::Command) << error;
  return request;
}

StoreRecord Finished(long id, const char* command, const char* room, const char* outcome) {
  StoreRecord record(RecordKind::Request);
  record.Integer("id", id).Text("command", command).Text("room", room).Text("outcome", outcome);
  return record;
}

TEST(StoreTest, RequestsAndGuestsOutliveTheHostInTheirOrder) {
  TempDir dir;
  Told told;
  const std::string path = dir.File("s.db");
  std::string error;
  {
    Store store(Options(path, &told));
    RequestQueue queue(&store);
    ASSERT_EQ(queue.Enqueue(Request("checkin 101 Ana \"\xC4\x90ur\xC4\x91" "evi\xC4\x87\""), error), 1);
    ASSERT_EQ(queue.Enqueue(Request("checkin 102 Ivo"), error), 2);
    ASSERT_EQ(queue.Enqueue(Request("wakeup 101 2030-03-15 06:30"), error), 3);
    ASSERT_EQ(queue.Enqueue(Request("enable 101"), error), 4);
    ASSERT_EQ(queue.Fetch()->id, 1);
    store.Post(Finished(1, "checkin", "101", "confirmed"));
    queue.Finish(1, true);
    // The host stops with the rest still waiting.
    for (const FrontOfficeRequest& left : queue.Unfinished()) {
      StoreRecord unsent(RecordKind::RequestUnsent);
      unsent.Integer("id", left.id);
      store.Post(unsent);
    }
  }
  {
    Store store(Options(path, &told));
    RequestQueue queue(&store);
    auto [first, second] = queue.Guest("101");
    EXPECT_EQ(first, "Ana");
    EXPECT_EQ(second, "\xD0ur\xF0" "evi\xE6");  // cp1250, as the driver hands it on
    std::vector<long> order;
    for (auto next = queue.Fetch(); next; next = queue.Fetch()) {
      order.push_back(next->id);
      if (next->id == 3) {
        EXPECT_EQ(next->wakeUpText, "2030-03-15T06:30:00");
        EXPECT_EQ(next->wakeUpDate.status, DateTimeValid);
        // DateTime is packed: its date is copied out before it is compared.
        const double time = next->wakeUpTime.date, expected = Request("wakeup 101 2030-03-15 06:30").wakeUpTime.date;
        EXPECT_EQ(time, expected);
      }
    }
    EXPECT_EQ(order, (std::vector<long>{2, 3, 4}));
    EXPECT_EQ(queue.Enqueue(Request("checkout 101"), error), 5);  // ids go on
    ASSERT_EQ(queue.Fetch()->id, 5);
    store.Post(Finished(2, "checkin", "102", "unconfirmed"));
    store.Post(Finished(5, "checkout", "101", "confirmed"));
    queue.Finish(5, true);
    EXPECT_EQ(queue.Guest("101").first, "");
  }
  Store store(Options(path, &told));
  RequestQueue queue(&store);
  EXPECT_EQ(queue.Guest("101").first, "");
  EXPECT_EQ(queue.Guest("102").first, "Ivo");
  Reader reader(path);
  EXPECT_EQ(reader.Column("SELECT id || ' ' || ifnull(outcome, '-') FROM requests ORDER BY id"),
            (std::vector<std::string>{"1 confirmed", "2 unanswered", "3 not-sent-at-stop", "4 not-sent-at-stop",
                                      "5 confirmed"}));
}

TEST(StoreTest, AnUnknownCodeIsTheRequestsOutcome) {
  TempDir dir;
  Told told;
  Store store(Options(dir.File("s.db"), &told));
  std::string error;
  FrontOfficeRequest odd = Request("enable 101");
  odd.code = "99";
  ASSERT_EQ(store.AddRequests({odd}, error), std::vector<long>{1});
  StoreRecord reported(RecordKind::RequestError);
  reported.Text("code", "0003").Integer("id", 1);
  store.Post(reported);
  store.Post(Finished(1, "enable", "101", "unconfirmed"));
  Reader reader(dir.File("s.db"));
  EXPECT_EQ(reader.Value("SELECT outcome || ' ' || error_code FROM requests"), "unknown-code 0003");
}

TEST(StoreTest, ARequestTheStoreCannotCommitIsNotQueued) {
  test::FaultyVfs vfs;
  TempDir dir;
  Told told;
  Store store(Options(dir.File("s.db"), &told, test::FaultyVfs::Name()));
  RequestQueue queue(&store);
  vfs.FailAt(1, SQLITE_FULL, true);
  std::string error;
  EXPECT_FALSE(queue.Enqueue(Request("checkin 101 Ana"), error));
  EXPECT_EQ(error, "database or disk is full");
  EXPECT_TRUE(queue.Unfinished().empty());
  EXPECT_EQ(queue.Guest("101").first, "");
  vfs.Clear();
  EXPECT_EQ(queue.Enqueue(Request("checkin 101 Ana"), error), 1);
}

std::string Captured(int (*command)(int, char**), std::vector<std::string> args, int& status) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  status = command(static_cast<int>(argv.size()), argv.data());
  std::string err = testing::internal::GetCapturedStderr();
  return testing::internal::GetCapturedStdout() + err;
}

TEST(StoreTest, ExportGivesTheCallsAndStatusesBetweenTwoMoments) {
  TempDir dir;
  Told told;
  const std::string path = dir.File("s.db");
  {
    Store store(Options(path, &told));
    for (auto [called, at] : {std::pair{"1", "2026-12-23T23:59:59"}, {"2,\"x\"", "2026-12-24T00:00:00"},
                              {"3", "2026-12-24T12:00:00"}, {"4", "2026-12-25T00:00:00"}}) {
      StoreRecord call = Call(called);
      call.SetReceivedAt(at);
      store.Post(call);
    }
    StoreRecord status = RoomStatus("3");
    status.SetReceivedAt("2026-12-24T06:00:00");
    store.Post(status);
  }
  int status = 0;
  std::string csv = Captured(RunExport, {"export", "--store", path, "--from", "2026-12-24", "--to", "2026-12-25",
                                         "--format", "csv"},
                             status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(csv,
            "type,id,receivedAt,code,room,start,startStatus,duration,calledNumber,charge,impulses,duplicate\r\n"
            "call,2,2026-12-24T00:00:00,105,101,2008-03-14T09:05:07,valid,75,\"2,\"\"x\"\"\",12.5,3,false\r\n"
            "call,3,2026-12-24T12:00:00,105,101,2008-03-14T09:05:07,valid,75,3,12.5,3,false\r\n");
  std::string jsonl = Captured(RunExport, {"export", "--store", path, "--from", "2026-12-24T00:00:01", "--to",
                                           "2026-12-24 23:00", "--kind", "all"},
                               status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(jsonl,
            "{\"type\":\"room-status\",\"id\":1,\"receivedAt\":\"2026-12-24T06:00:00\",\"code\":\"21\",\"time\":"
            "\"2026-12-24T10:00:00\",\"timeStatus\":\"valid\",\"room\":\"101\",\"employer\":\"7\",\"status\":\"3\"}\n"
            "{\"type\":\"call\",\"id\":3,\"receivedAt\":\"2026-12-24T12:00:00\",\"code\":105,\"room\":\"101\","
            "\"start\":\"2008-03-14T09:05:07\",\"startStatus\":\"valid\",\"duration\":75,\"calledNumber\":\"3\","
            "\"charge\":12.5,\"impulses\":3,\"duplicate\":false}\n");
  struct Bad {
    std::vector<std::string> args;
    const char* says;
  } bad[] = {
      {{"export", "--store", path, "--from", "24.12.2026"}, "bad --from"},
      {{"export", "--store", path, "--format", "xml"}, "--format is jsonl or csv"},
      {{"export", "--store", path, "--kind", "all", "--format", "csv"}, "one kind of row"},
      {{"export", "--store", path, "--kind", "guests"}, "--kind is calls"},
      {{"export", "--store"}, "--store needs a value"},
  };
  for (const Bad& b : bad) {
    std::string out = Captured(RunExport, b.args, status);
    EXPECT_EQ(status, 2) << b.says;
    EXPECT_NE(out.find(b.says), std::string::npos) << out;
  }
  std::string missing = Captured(RunExport, {"export", "--store", dir.File("none.db")}, status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(missing.find("cannot open the store"), std::string::npos) << missing;
}

// The fault of the previous release: after a full disk cut a line short
// and the host started again, the next record was glued onto the fragment.
TEST(RecordSinkTest, ARecordAfterAFragmentStartsALineOfItsOwn) {
  TempDir dir;
  const std::string path = dir.File("records.json");
  {
    std::ofstream out(path);
    out << "{\"type\":\"call\",\"room\":\"1";
  }
  {
    RecordSink sink(path, false);
    ASSERT_TRUE(sink.Append(Call("5").JsonLine()));
    ASSERT_TRUE(sink.Append(Call("6").JsonLine()));
  }
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "{\"type\":\"call\",\"room\":\"1");
  EXPECT_EQ(lines[1] + "\n", Call("5").JsonLine());
  EXPECT_EQ(lines[2] + "\n", Call("6").JsonLine());
}

}  // namespace
}  // namespace kelvaro::host
