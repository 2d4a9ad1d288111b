// The store of kelvaro-host: one record one transaction, duplicates by the
// unique key, nothing lost while the file fails (a fault at every write
// position of a short session), readers and writers beside the host,
// migrations, and requests and guests across a restart.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/Export.h"
#include "store/RecordSink.h"
#include "frontoffice/RequestQueue.h"
#include "store/Schema.h"
#include "store/SpoolFile.h"
#include "store/Store.h"
#include "FaultyVfs.h"
#include "PostingFixtures.h"
#include "StoreFixtures.h"

namespace kelvaro::host {
namespace {

namespace fs = std::filesystem;

using fixtures::Captured;
using fixtures::Reader;
using fixtures::TempDir;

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

// What the group's centre is sent (calls, statuses, requests and their
// outcomes, link changes) is on the device when the store returns: a row
// the forwarder has sent must outlive a power cut, or the centre would
// hold an id that the store gives again to another row (and refuse the
// store as not the one that fed it).
TEST(StoreTest, WhatTheCentreIsSentIsOnTheDeviceWhenTheStoreReturns) {
  test::FaultyVfs vfs;
  TempDir dir;
  Told told;
  Store store(Options(dir.File("s.db"), &told, test::FaultyVfs::Name()));
  StoreRecord link(RecordKind::LinkChange);
  link.Text("state", "down");
  const std::pair<const char*, StoreRecord> sent[] = {
      {"call", Call("1")},
      {"room status", RoomStatus("3")},
      {"request", fixtures::QueuedAt("2026-12-24T10:00:00", 1, "checkin", "101", "Ana", "Horvat")},
      {"request's outcome", fixtures::FinishedAt("2026-12-24T10:00:01", 1, "checkin", "101", "confirmed")},
      {"link change", link},
  };
  for (const auto& [what, record] : sent) {
    const int before = vfs.Syncs();
    store.Post(record);
    EXPECT_GT(vfs.Syncs(), before) << what;
  }
  EXPECT_TRUE(told.lines.empty()) << told.lines.front();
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
            EXPECT_GT(failing.spoolFiled, 0u);
            EXPECT_EQ(failing.spooled, 0u);  // on disk, not in memory
            EXPECT_GT(failing.spoolFileBytes, 0);
            EXPECT_GT(failing.failingSinceUnix, 0);
            EXPECT_FALSE(failing.lastError.empty());
          }
          EXPECT_TRUE(store.Drain());
          const StoreStatus after = store.Status();
          EXPECT_TRUE(after.healthy);
          EXPECT_EQ(after.spoolFiled, 0u);
          EXPECT_EQ(after.spoolFileBytes, -1);  // removed once the store has it all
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

// Only when the spool file cannot be written either do records wait in
// memory, with an ALARM; past the memory's bound each goes to standard
// error in full.
// A full disk is first met by a checkpoint that cuts the log to nothing
// and one more try: a write the space freed lets through never reaches
// the spool.  An I/O error gets no second try.
TEST(StoreTest, AFullDiskIsCheckpointedAndTriedOnceMoreBeforeSpooling) {
  test::FaultyVfs vfs;
  struct Case {
    int code;
    std::size_t spooled;
  } cases[] = {{SQLITE_FULL, 0}, {SQLITE_IOERR_WRITE, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code);
    TempDir dir;
    Told told;
    Store store(Options(dir.File("s.db"), &told, test::FaultyVfs::Name()));
    store.Post(Call("1"));
    vfs.FailAt(1, c.code, false);
    store.Post(Call("2"));
    vfs.Clear();
    EXPECT_EQ(store.Status().spoolFiled, c.spooled);
    EXPECT_EQ(store.Status().healthy, c.spooled == 0);
    EXPECT_TRUE(store.Drain());
    Reader reader(dir.File("s.db"));
    EXPECT_EQ(reader.Column("SELECT called_number FROM calls ORDER BY id"), (std::vector<std::string>{"1", "2"}));
  }
}

TEST(StoreTest, PastTheSpoolsBoundEachRecordGoesToStandardErrorInFull) {
  test::FaultyVfs vfs;
  TempDir dir;
  Told told;
  StoreOptions options = Options(dir.File("s.db"), &told, test::FaultyVfs::Name());
  options.spoolPath = dir.File("no-such-dir/s.db.spool");
  options.spoolCapacity = 2;
  Store store(options);
  vfs.FailAt(1, SQLITE_FULL, true);
  for (const char* called : {"1", "2", "3", "4"}) store.Post(Call(called));
  EXPECT_EQ(store.Status().spooled, 2u);
  EXPECT_EQ(store.Status().spoolFiled, 0u);
  EXPECT_NE(store.Status().spoolFileError.find("No such file or directory"), std::string::npos);
  EXPECT_EQ(store.Status().notStored, 2u);
  ASSERT_EQ(told.lines.size(), 4u);  // the failure, the spool file's alarm, then one alarm per record
  EXPECT_NE(told.lines[1].find("ALARM"), std::string::npos);
  EXPECT_NE(told.lines[1].find("records wait in memory"), std::string::npos) << told.lines[1];
  for (const char* called : {"3", "4"}) {
    const std::string& alarm = told.lines[called[0] == '3' ? 2 : 3];
    EXPECT_NE(alarm.find("ALARM"), std::string::npos);
    EXPECT_NE(alarm.find(Call(called).JsonLine().substr(0, Call(called).JsonLine().size() - 1)), std::string::npos)
        << alarm;
  }
  vfs.Clear();
  EXPECT_TRUE(store.Drain());
  Reader reader(dir.File("s.db"));
  EXPECT_EQ(reader.Column("SELECT called_number FROM calls ORDER BY id"), (std::vector<std::string>{"1", "2"}));
}

// A stop while records wait: they stay in the spool file, the stop says
// how many and where, and the next start replays them.  Only what memory
// held (the spool file failing too) goes to standard error.
TEST(StoreTest, AtExitWhatWaitsStaysInTheSpoolFileForTheNextStart) {
  test::FaultyVfs vfs;
  TempDir dir;
  Told told;
  {
    Store store(Options(dir.File("s.db"), &told, test::FaultyVfs::Name()));
    vfs.FailAt(1, SQLITE_IOERR_WRITE, true);
    store.Post(Call("77"));
    store.Post(Call("78"));
    EXPECT_EQ(store.Close(), 2u);
  }
  vfs.Clear();
  ASSERT_EQ(told.lines.size(), 2u);
  EXPECT_NE(told.lines[1].find("2 records not in the store at exit: 2 in the spool file " + dir.File("s.db.spool")),
            std::string::npos)
      << told.lines[1];
  EXPECT_TRUE(fs::exists(dir.File("s.db.spool")));
  {
    Store store(Options(dir.File("s.db"), &told));
    EXPECT_EQ(store.Status().spoolFiled, 0u);
    EXPECT_EQ(store.Close(), 0u);
  }
  EXPECT_FALSE(fs::exists(dir.File("s.db.spool")));
  Reader reader(dir.File("s.db"));
  EXPECT_EQ(reader.Column("SELECT called_number || ':' || duplicate FROM calls ORDER BY id"),
            (std::vector<std::string>{"77:0", "78:0"}));

  Told lost;
  StoreOptions options = Options(dir.File("t.db"), &lost, test::FaultyVfs::Name());
  options.spoolPath = dir.File("no-such-dir/t.db.spool");
  {
    Store store(options);
    vfs.FailAt(1, SQLITE_IOERR_WRITE, true);
    store.Post(Call("79"));
    EXPECT_EQ(store.Close(), 1u);
  }
  vfs.Clear();
  ASSERT_EQ(lost.lines.size(), 4u);
  EXPECT_NE(lost.lines[2].find("RECORD NOT STORED at exit"), std::string::npos);
  EXPECT_NE(lost.lines[2].find("\"calledNumber\":\"79\""), std::string::npos);
  EXPECT_NE(lost.lines[3].find("1 records not in the store at exit: 1 only in the lines RECORD NOT STORED above"),
            std::string::npos)
      << lost.lines[3];
}

// The line ends of a spool file, after its first line.
std::vector<std::int64_t> LineEnds(const std::string& text) {
  std::vector<std::int64_t> ends;
  for (size_t pos = text.find('\n'); pos != std::string::npos; pos = text.find('\n', pos + 1))
    ends.push_back(static_cast<std::int64_t>(pos + 1));
  ends.erase(ends.begin());
  return ends;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Five calls (called numbers "1" to "5") that the store of dir/s.db could
// not take: they wait in its spool file, the store stopped.
void SpoolFiveCalls(test::FaultyVfs& vfs, const TempDir& dir, Told& told) {
  {
    Store store(Options(dir.File("s.db"), &told, test::FaultyVfs::Name()));
    vfs.FailAt(1, SQLITE_FULL, true);
    for (const char* called : {"1", "2", "3", "4", "5"}) store.Post(Call(called));
    store.Close();
  }
  vfs.Clear();
}

// A crash at any point of the replay: the store has the first k records
// and the mark that says so (one transaction), the spool file is still
// all there.  The next start replays the rest, none twice; a torn last
// line (a crash in mid-append) is cut away, never replayed half.
TEST(StoreTest, TheSpoolFileIsReplayedExactlyOnceWhereverACrashCutsTheReplay) {
  test::FaultyVfs vfs;
  TempDir source;
  Told told;
  SpoolFiveCalls(vfs, source, told);
  const std::string spool = ReadAll(source.File("s.db.spool"));
  const std::string id = spool.substr(16, spool.find('\n') - 16);
  const std::vector<std::int64_t> ends = LineEnds(spool);
  ASSERT_EQ(ends.size(), 5u);
  struct Tail {
    const char* bytes;
    const char* why;
  } tails[] = {{"", "a whole file"},
               {"1a2b3c4d call\t2026-12-25T10:00", "cut in mid-line"},
               {"00000000 call\t2026-12-25T10:00:00\tcode\ti105\n", "a last line whose checksum fails"}};
  for (const Tail& tail : tails) {
    for (size_t k = 0; k <= ends.size(); ++k) {
      SCOPED_TRACE(testing::Message() << tail.why << ", crash after " << k << " records replayed");
      TempDir dir;
      Told seen;
      {
        StoreOptions options = Options(dir.File("s.db"), &seen);
        options.spoolPath = dir.File("elsewhere.spool");
        Store store(options);
        for (size_t i = 0; i < k; ++i) store.Post(Call(std::to_string(i + 1)));
      }
      if (k > 0) {
        Reader mark(dir.File("s.db"));
        ASSERT_EQ(mark.Exec("INSERT INTO spool_replayed VALUES ('" + id + "', " + std::to_string(ends[k - 1]) + ")"),
                  SQLITE_OK);
      }
      {
        std::ofstream out(dir.File("s.db.spool"), std::ios::binary);
        out << spool << tail.bytes;
      }
      {
        Store store(Options(dir.File("s.db"), &seen));
        EXPECT_EQ(store.Status().spoolFiled, 0u);
      }
      EXPECT_FALSE(fs::exists(dir.File("s.db.spool")));
      Reader reader(dir.File("s.db"));
      EXPECT_EQ(reader.Column("SELECT called_number || ':' || duplicate FROM calls ORDER BY id"),
                (std::vector<std::string>{"1:0", "2:0", "3:0", "4:0", "5:0"}));
      EXPECT_EQ(reader.Value("SELECT count(*) FROM spool_replayed"), "0");
      const bool torn = tail.bytes[0] != '\0';
      bool toldTorn = false;
      for (const std::string& line : seen.lines) toldTorn = toldTorn || line.find("torn line") != std::string::npos;
      EXPECT_EQ(toldTorn, torn);
    }
  }
}

// The replay itself cut by a fault at every write position, in batches of
// two: whatever the store committed carries its mark, so the next start
// goes on where the last stopped.
TEST(StoreTest, AReplayCutByAFaultAtEveryWritePositionGoesOnWhereItStopped) {
  test::FaultyVfs vfs;
  TempDir source;
  Told told;
  SpoolFiveCalls(vfs, source, told);
  {
    StoreOptions options = Options(source.File("empty.db"), &told);
    options.spoolPath = source.File("none.spool");
    Store made(options);
  }
  const std::string spool = ReadAll(source.File("s.db.spool")), empty = ReadAll(source.File("empty.db"));
  // n = 0: a clean run, which counts the writes.
  int cleanWrites = 0;
  for (int n = 0; n <= cleanWrites; ++n) {
    SCOPED_TRACE(testing::Message() << "fault at write " << n);
    TempDir dir;
    std::ofstream(dir.File("s.db"), std::ios::binary) << empty;
    std::ofstream(dir.File("s.db.spool"), std::ios::binary) << spool;
    Told seen;
    StoreOptions options = Options(dir.File("s.db"), &seen, test::FaultyVfs::Name());
    options.replayBatch = 2;
    if (n > 0) vfs.FailAt(n, SQLITE_IOERR_WRITE, true);
    const int before = vfs.Writes();
    try {
      Store store(options);  // the replay at start, cut by the fault; then the host dies
      store.Close();
    } catch (const std::runtime_error&) {
    }
    if (n == 0) cleanWrites = vfs.Writes() - before;
    vfs.Clear();
    {
      Store store(Options(dir.File("s.db"), &seen));
    }
    Reader reader(dir.File("s.db"));
    EXPECT_EQ(reader.Value("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(reader.Column("SELECT called_number || ':' || duplicate FROM calls ORDER BY id"),
              (std::vector<std::string>{"1:0", "2:0", "3:0", "4:0", "5:0"}));
    EXPECT_FALSE(fs::exists(dir.File("s.db.spool")));
  }
  EXPECT_GT(cleanWrites, 6);
}

// A second process on the same store (an import, a second host) leaves
// the spool file to the first: two replays of one file would store its
// records twice.
TEST(StoreTest, ASecondStoreOnTheSameFileLeavesTheSpoolFileToTheFirst) {
  test::FaultyVfs vfs;
  TempDir dir;
  Told first, second;
  Store owner(Options(dir.File("s.db"), &first, test::FaultyVfs::Name()));
  vfs.FailAt(1, SQLITE_FULL, true);
  owner.Post(Call("1"));
  vfs.Clear();
  {
    Store other(Options(dir.File("s.db"), &second));
    EXPECT_EQ(other.Status().spoolFiled, 0u);
    ASSERT_FALSE(second.lines.empty());
    EXPECT_NE(second.lines[0].find("is in use by another process"), std::string::npos) << second.lines[0];
  }
  EXPECT_TRUE(fs::exists(dir.File("s.db.spool")));
  EXPECT_TRUE(owner.Drain());
  Reader reader(dir.File("s.db"));
  EXPECT_EQ(reader.Column("SELECT called_number || ':' || duplicate FROM calls"), std::vector<std::string>{"1:0"});
}

TEST(SpoolFileTest, ARecordReadsBackAsItWasWritten) {
  StoreRecord record(RecordKind::Event);
  record.Text("text", "tab\there, line\nfeed, back\\slash \xC4\x8D").TextOrNull("none", "").Integer("n", -42);
  record.Number("charge", 0.1 + 0.2).Bool("yes", true).Bool("no", false);
  record.SetReceivedAt("2026-12-25T10:00:00");
  StoreRecord back(RecordKind::Call);
  ASSERT_TRUE(SpoolFile::Decode(SpoolFile::Encode(record), back));
  EXPECT_EQ(back.Kind(), RecordKind::Event);
  EXPECT_EQ(back.ReceivedAt(), "2026-12-25T10:00:00");
  EXPECT_EQ(back.JsonLine(), record.JsonLine());
  EXPECT_EQ(std::get<double>(*back.Find("charge")), 0.1 + 0.2);
  for (const char* bad : {"", "call", "nothing\t2026-12-25T10:00:00", "call\t2026\tcode", "call\t2026\tcode\tx1",
                          "call\t2026\tcode\ti1x", "call\t2026\ttext\ts\\q"})
    EXPECT_FALSE(SpoolFile::Decode(bad, back)) << bad;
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

// Another program holding the write lock holds up no acknowledgement:
// Post returns within the short busy timeout with the record in the spool
// file, the next records go behind it at once, and the retry thread
// writes them all once the lock is released.  Front-office requests the
// same: committed to the spool file, ids and guests known at once, and
// their later outcome reaches the store after them.
TEST(StoreTest, AWriterHoldingTheLockHoldsUpNeitherRecordsNorRequests) {
  TempDir dir;
  Told told;
  StoreOptions options = Options(dir.File("s.db"), &told);
  options.retryThread = true;
  Store store(options);
  RequestQueue queue(&store);
  std::string error;
  ASSERT_EQ(queue.Enqueue(Request("checkin 100 Eva"), error), 1);
  Reader other(dir.File("s.db"));
  ASSERT_EQ(other.Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  ASSERT_EQ(other.Exec("INSERT INTO event_log (time, source, text) VALUES ('2026-12-25T10:00:00', 'host', 'x')"),
            SQLITE_OK);
  auto timed = [](auto&& what) {
    const auto start = std::chrono::steady_clock::now();
    what();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  EXPECT_LT(timed([&] { store.Post(Call("1")); }), 1000);
  EXPECT_LT(timed([&] { store.Post(Call("2")); }), 100);  // behind the first, not waiting for the lock
  long id = 0;
  EXPECT_LT(timed([&] { id = queue.Enqueue(Request("checkin 101 Ana"), error).value_or(0); }), 1000) << error;
  EXPECT_EQ(id, 2);
  EXPECT_EQ(queue.Guest("101").first, "Ana");
  ASSERT_EQ(queue.Fetch()->id, 1);
  ASSERT_EQ(queue.Fetch()->id, 2);
  store.Post(Finished(2, "checkin", "101", "confirmed"));
  queue.Finish(2, true);
  const StoreStatus waiting = store.Status();
  EXPECT_EQ(waiting.spoolFiled, 4u);
  EXPECT_EQ(waiting.lastError, "database is locked");
  EXPECT_GT(waiting.oldestWaitingUnix, 0);
  ASSERT_EQ(other.Exec("COMMIT"), SQLITE_OK);
  // The back-off's first delay is 100 ms; the wait ends in any case.
  for (int i = 0; i < 1000 && (store.Status().spoolFiled != 0 || !store.Status().healthy); ++i) usleep(10000);
  EXPECT_EQ(store.Status().spoolFiled, 0u);
  EXPECT_TRUE(store.Status().healthy);
  EXPECT_EQ(other.Column("SELECT called_number FROM calls ORDER BY id"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(other.Column("SELECT id || ' ' || command || ' ' || room || ' ' || ifnull(outcome, '-') FROM requests "
                         "ORDER BY id"),
            (std::vector<std::string>{"1 checkin 100 -", "2 checkin 101 confirmed"}));
  EXPECT_EQ(other.Column("SELECT room || ' ' || first_name || ' ' || check_in_request FROM guests ORDER BY room"),
            (std::vector<std::string>{"100 Eva 1", "101 Ana 2"}));
  EXPECT_EQ(queue.Enqueue(Request("enable 101"), error), 3);  // ids go on, the store's own again
}

// A host started while its spool file still holds requests the store has
// not: they are queued again and their guests known, from the file.
TEST(StoreTest, RequestsStillInTheSpoolFileAtStartAreQueuedWithTheirGuests) {
  test::FaultyVfs vfs;
  TempDir before;
  Told told;
  std::string error;
  {
    Store store(Options(before.File("s.db"), &told, test::FaultyVfs::Name()));
    RequestQueue queue(&store);
    vfs.FailAt(1, SQLITE_FULL, true);
    ASSERT_EQ(queue.Enqueue(Request("checkin 101 Ana"), error), 1) << error;
    ASSERT_EQ(queue.Enqueue(Request("checkin 102 Ivo"), error), 2) << error;
    ASSERT_EQ(queue.Fetch()->id, 1);
    store.Post(Finished(1, "checkin", "101", "confirmed"));
    store.Close();
  }
  vfs.Clear();
  // The next start passes its check, and the store fails right after it
  // (a disk with room for the check's small write only): what is known
  // comes from the file.  The first write the replay makes is found by
  // failing each write from the first on, in a copy of the files each time,
  // until the start is no longer refused.
  for (int n = 1; n <= 50; ++n) {
    TempDir dir;
    for (const char* name : {"s.db", "s.db-wal", "s.db.spool"})
      if (fs::exists(before.File(name))) fs::copy_file(before.File(name), dir.File(name));
    vfs.FailAt(n, SQLITE_FULL, true);
    std::optional<Store> store;
    try {
      store.emplace(Options(dir.File("s.db"), &told, test::FaultyVfs::Name()));
    } catch (const std::runtime_error&) {
      vfs.Clear();
      continue;  // the start check met the fault
    }
    RequestQueue queue(&*store);
    EXPECT_EQ(store->Status().spoolFiled, 3u) << "write " << n;
    EXPECT_EQ(queue.Guest("101").first, "Ana");
    EXPECT_EQ(queue.Guest("102").first, "Ivo");
    EXPECT_EQ(queue.Fetch()->id, 2);
    EXPECT_FALSE(queue.Fetch());
    EXPECT_EQ(queue.Enqueue(Request("enable 102"), error), 3) << error;
    vfs.Clear();
    EXPECT_TRUE(store->Drain());
    Reader reader(dir.File("s.db"));
    EXPECT_EQ(reader.Column("SELECT id || ' ' || ifnull(outcome, '-') FROM requests ORDER BY id"),
              (std::vector<std::string>{"1 confirmed", "2 -", "3 -"}));
    return;
  }
  FAIL() << "every start was refused";
}

// While the store fails, a long outage fills the spool file with calls;
// the front office's lookups (a request by id or key, the guests, the
// requests to send) need only its request lines.  Reading every call of
// the file for each of them held up the exchange's acknowledgements for
// as long (the file is read under the queue's lock) and raised the alarm
// of a damaged call line again with every lookup: they read only the
// request lines, and the damage is told once, by the replay.
TEST(StoreTest, LookupsWhileTheSpoolFileHoldsCallsReadOnlyItsRequestLines) {
  TempDir dir;
  Told told;
  const std::string path = dir.File("s.db");
  StoreOptions options = Options(path, &told);
  options.busyTimeoutMs = 10;
  Store store(options);
  Reader locker(path);
  ASSERT_EQ(locker.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
  store.Post(Call("0981-before"));
  std::string error;
  FrontOfficeRequest checkin = Request("checkin 101 Ana");
  checkin.idempotencyKey = "key-1";
  checkin.bodyHash = "hash";
  const std::optional<std::vector<long>> ids = store.AddRequests({checkin, Request("enable 101")}, error);
  ASSERT_TRUE(ids) << error;
  store.Post(Call("0981-damaged"));
  store.Post(Finished((*ids)[0], "checkin", "101", "confirmed"));
  store.Post(Call("0981-after"));
  ASSERT_EQ(store.Status().spoolFiled, 6u);
  {
    // A bit of the call's line turned on the disk.
    std::fstream spool(path + ".spool", std::ios::in | std::ios::out | std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(spool)), {});
    const std::size_t at = text.find("0981-damaged");
    ASSERT_NE(at, std::string::npos);
    spool.seekp(static_cast<std::streamoff>(at));
    spool.put('1');
  }
  told.lines.clear();
  for (int round = 0; round < 3; ++round) {
    const std::optional<StoredRequest> byId = store.FindRequest((*ids)[0]);
    ASSERT_TRUE(byId);
    EXPECT_EQ(byId->outcome, "confirmed");
    const std::optional<StoredRequest> byKey = store.FindRequestByKey("key-1");
    ASSERT_TRUE(byKey);
    EXPECT_EQ(byKey->id, (*ids)[0]);
    const std::vector<StoredGuest> guests = store.Guests();
    ASSERT_EQ(guests.size(), 1u);
    EXPECT_EQ(guests[0].firstName, "Ana");
    const std::vector<FrontOfficeRequest> pending = store.PendingRequests();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].id, (*ids)[1]);
  }
  EXPECT_TRUE(told.lines.empty()) << told.lines[0];
  ASSERT_EQ(locker.Exec("ROLLBACK"), SQLITE_OK);
  EXPECT_TRUE(store.Drain());
  int alarms = 0;
  for (const std::string& line : told.lines) alarms += line.find("no longer reads as written") != std::string::npos;
  EXPECT_EQ(alarms, 1);
  Reader reader(path);
  EXPECT_EQ(reader.Column("SELECT called_number FROM calls ORDER BY id"),
            (std::vector<std::string>{"0981-before", "0981-after"}));
  EXPECT_EQ(reader.Column("SELECT id || ' ' || ifnull(outcome, '-') || ' ' || ifnull(idempotency_key, '-') "
                          "FROM requests ORDER BY id"),
            (std::vector<std::string>{std::to_string((*ids)[0]) + " confirmed key-1",
                                      std::to_string((*ids)[1]) + " - -"}));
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
  ASSERT_EQ(store.Status().spoolFiled, 1u);
  vfs.Clear();
  // The back-off's first delay is 100 ms; the wait ends in any case.
  for (int i = 0; i < 400 && (store.Status().spoolFiled != 0 || !store.Status().healthy); ++i) usleep(10000);
  EXPECT_EQ(store.Status().spoolFiled, 0u);
  EXPECT_TRUE(store.Status().healthy);
}

// A store whose pages turn to garbage while the host runs: the ALARM on
// standard error and to the event log, the records into the spool file,
// and the status says damaged.
TEST(StoreTest, AStoreDamagedWhileRunningRaisesTheAlarmAndSpools) {
  TempDir dir;
  Told told;
  std::vector<std::string> alarms;
  StoreOptions options = Options(dir.File("s.db"), &told);
  options.alarm = [&](const std::string& text) { alarms.push_back(text); };
  Store store(options);
  for (int i = 0; i < 200; ++i) store.Post(Call(std::to_string(i)));
  {
    Reader reader(dir.File("s.db"));
    ASSERT_EQ(reader.Value("PRAGMA wal_checkpoint(TRUNCATE)"), "0");
  }
  // Garbage over every page but the first: the calls' table and its index.
  std::fstream file(dir.File("s.db"), std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  for (std::streamoff at = 4096; at < size; at += 4096) {
    file.seekp(at);
    file << std::string(4096, '\x5A');
  }
  file.close();
  store.Post(Call("after"));
  const StoreStatus status = store.Status();
  EXPECT_TRUE(status.damaged);
  EXPECT_EQ(status.spoolFiled, 1u);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_NE(alarms[0].find("is damaged"), std::string::npos) << alarms[0];
  bool toldAlarm = false;
  for (const std::string& line : told.lines) toldAlarm = toldAlarm || line.find("ALARM: the store") != std::string::npos;
  EXPECT_TRUE(toldAlarm);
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

// Refused, and left exactly as it was: its release may keep it in another
// journal mode, and nothing of this one's is written into it.
TEST(StoreTest, AFileOfANewerReleaseIsRefusedAndLeftAsItIs) {
  TempDir dir;
  const std::string path = dir.File("new.db");
  {
    Reader newer(path);
    ASSERT_EQ(newer.Exec("PRAGMA journal_mode = DELETE; CREATE TABLE calls (id INTEGER PRIMARY KEY, later TEXT); "
                         "INSERT INTO calls (later) VALUES ('x'); PRAGMA user_version = 99"),
              SQLITE_OK);
  }
  auto bytes = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = bytes();
  Told told;
  try {
    Store store(Options(path, &told));
    FAIL() << "a newer file was opened";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("schema version 99"), std::string::npos) << error.what();
  }
  EXPECT_TRUE(bytes() == before) << "the newer file was written";
  EXPECT_FALSE(fs::exists(path + "-wal"));
  EXPECT_FALSE(fs::exists(path + ".spool"));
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

// Neither the store nor the spool file can take it: not queued, and the
// front office is told why.
TEST(StoreTest, ARequestNeitherTheStoreNorTheSpoolFileCanCommitIsNotQueued) {
  test::FaultyVfs vfs;
  TempDir dir;
  Told told;
  StoreOptions options = Options(dir.File("s.db"), &told, test::FaultyVfs::Name());
  options.spoolPath = dir.File("no-such-dir/s.spool");
  Store store(options);
  RequestQueue queue(&store);
  vfs.FailAt(1, SQLITE_FULL, true);
  std::string error;
  EXPECT_FALSE(queue.Enqueue(Request("checkin 101 Ana"), error));
  EXPECT_NE(error.find("database or disk is full; the spool file neither: cannot make the spool file's lock"),
            std::string::npos)
      << error;
  EXPECT_TRUE(queue.Unfinished().empty());
  EXPECT_EQ(queue.Guest("101").first, "");
  vfs.Clear();
  EXPECT_EQ(queue.Enqueue(Request("checkin 101 Ana"), error), 1);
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
            "type,id,receivedAt,code,room,start,startStatus,duration,calledNumber,charge,impulses,duplicate,"
            "postingState,postingReference,postedAt,postingReason,postingNote,guest,guestCheckIn,guestFirstName,"
            "guestSecondName,guestLeftAt\r\n"
            "call,2,2026-12-24T00:00:00,105,101,2008-03-14T09:05:07,valid,75,\"2,\"\"x\"\"\",12.5,3,false,waiting,,,,,"
            "vacant,,,,\r\n"
            "call,3,2026-12-24T12:00:00,105,101,2008-03-14T09:05:07,valid,75,3,12.5,3,false,waiting,,,,,vacant,,,,\r\n");
  std::string jsonl = Captured(RunExport, {"export", "--store", path, "--from", "2026-12-24T00:00:01", "--to",
                                           "2026-12-24 23:00", "--kind", "all"},
                               status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(jsonl,
            "{\"type\":\"room-status\",\"id\":1,\"receivedAt\":\"2026-12-24T06:00:00\",\"code\":\"21\",\"time\":"
            "\"2026-12-24T10:00:00\",\"timeStatus\":\"valid\",\"room\":\"101\",\"employer\":\"7\",\"status\":\"3\"}\n"
            "{\"type\":\"call\",\"id\":3,\"receivedAt\":\"2026-12-24T12:00:00\",\"code\":105,\"room\":\"101\","
            "\"start\":\"2008-03-14T09:05:07\",\"startStatus\":\"valid\",\"duration\":75,\"calledNumber\":\"3\","
            "\"charge\":12.5,\"impulses\":3,\"duplicate\":false,\"postingState\":\"waiting\",\"postingReference\":null,"
            "\"postedAt\":null,\"postingReason\":null,\"postingNote\":null,\"guest\":\"vacant\",\"guestCheckIn\":null,"
            "\"guestFirstName\":null,\"guestSecondName\":null,\"guestLeftAt\":null}\n");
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
