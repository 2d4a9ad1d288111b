// The store as the host finds it at start: a file of the previous schema
// version brought up to date (the unique key over every field of a call),
// and a file the host cannot keep refused before a record comes, with what
// is wrong and what to do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "FaultyVfs.h"
#include "store/Schema.h"
#include "store/Store.h"
#include "PostingFixtures.h"
#include "StoreFixtures.h"

namespace kelvaro::host {
namespace {

using fixtures::CallRecord;
using fixtures::QuietOptions;
using fixtures::Reader;
using fixtures::TempDir;

// Rows of a store of schema version 2, whose key left out the impulses and
// the start's status.  Each row: its impulses, its mark, and what the mark
// must be under the new key.
TEST(StoreMigrationTest, DuplicatesTheFinerKeyNoLongerPairsBecomeOriginals) {
  TempDir dir;
  const std::string path = dir.File("v2.db");
  struct Row {
    const char* called;
    const char* start;  // NULL: the driver marked it invalid
    int impulses;
    int before, after;
    const char* why;
  } rows[] = {
      {"0981", "'2008-03-14T09:05:07'", 3, 0, 0, "the original"},
      {"0981", "'2008-03-14T09:05:07'", 3, 1, 1, "a real copy of it stays a duplicate"},
      {"0981", "'2008-03-14T09:05:07'", 4, 1, 0, "another call that differs in its impulses alone"},
      {"0981", "'2008-03-14T09:05:07'", 4, 1, 1, "a copy of that one pairs with it"},
      {"0981", "'2008-03-14T09:05:07'", 5, 1, 0, "a third call, its own original"},
      {"0982", "NULL", 1, 0, 0, "an invalid start: an original"},
      {"0982", "NULL", 1, 1, 1, "a copy of it, the NULL start paired"},
  };
  {
    Reader old(path);
    ASSERT_EQ(old.Exec("PRAGMA journal_mode = WAL"), SQLITE_OK);
    ASSERT_EQ(old.Exec(SchemaStep(1)), SQLITE_OK);
    ASSERT_EQ(old.Exec(SchemaStep(2)), SQLITE_OK);
    ASSERT_EQ(old.Exec("PRAGMA user_version = 2"), SQLITE_OK);
    for (const Row& row : rows) {
      std::ostringstream sql;
      sql << "INSERT INTO calls (received_at, code, room, start, start_status, duration, called_number, charge, "
             "impulses, duplicate) VALUES ('2026-01-01T00:00:00', 105, '101', "
          << row.start << ", " << (std::string(row.start) == "NULL" ? "'invalid'" : "'valid'") << ", "
          << (std::string(row.start) == "NULL" ? "NULL" : "75") << ", '" << row.called << "', 12.5, " << row.impulses
          << ", " << row.before << ")";
      ASSERT_EQ(old.Exec(sql.str()), SQLITE_OK) << row.why;
    }
  }
  std::vector<std::string> told;
  {
    Store store(QuietOptions(path, &told));
    store.Post(CallRecord("0981", 4));  // a copy of the promoted call
    store.Post(CallRecord("0981", 6));  // a call not seen before
  }
  EXPECT_TRUE(told.empty());
  Reader reader(path);
  EXPECT_EQ(reader.Value("PRAGMA user_version"), std::to_string(CurrentSchemaVersion()));
  EXPECT_EQ(reader.Value("PRAGMA integrity_check"), "ok");
  const std::vector<std::string> marks = reader.Column("SELECT duplicate FROM calls ORDER BY id");
  ASSERT_EQ(marks.size(), std::size(rows) + 2);
  for (std::size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(marks[i], std::to_string(rows[i].after)) << "row " << i + 1 << ": " << rows[i].why;
  EXPECT_EQ(marks[std::size(rows)], "1") << "the copy of the promoted call";
  EXPECT_EQ(marks[std::size(rows) + 1], "0") << "the new call";
  EXPECT_NE(reader.Value("SELECT sql FROM sqlite_master WHERE name = 'calls_once'").find("impulses"),
            std::string::npos);
}

// A store with enough calls for the table and its index to span many pages,
// closed so that everything is in the main file.
void FillStore(const std::string& path, int calls) {
  std::vector<std::string> told;
  Store store(QuietOptions(path, &told));
  std::vector<StoreRecord> records;
  for (int i = 0; i < calls; ++i) records.push_back(CallRecord("09812345" + std::to_string(i)));
  std::string error;
  ASSERT_TRUE(store.WriteAll(records, error)) << error;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Scribble(const std::string& path, long page) {
  const long pageSize = 4096;
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string garbage(pageSize, 'Z');
  ASSERT_EQ(pwrite(fd, garbage.data(), garbage.size(), (page - 1) * pageSize), pageSize);
  ::close(fd);
}

std::string Refusal(const StoreOptions& options) {
  try {
    Store store(options);
  } catch (const std::runtime_error& refused) {
    return refused.what();
  }
  return "(started)";
}

// Garbage over one page, as a failing disk or a stray write leaves it: the
// store refuses to start, says that the file is damaged and what to keep,
// and writes nothing into it.
TEST(StoreStartCheckTest, ADamagedStoreIsRefusedAndLeftAsItIs) {
  struct Case {
    const char* page;  // which page gets the garbage, as a query of dbstat
    const char* says;
    bool withLog = false;  // committed transactions still in the -wal, as a crash leaves them
  } cases[] = {
      {"SELECT pageno FROM dbstat WHERE name = 'calls' AND pagetype = 'leaf' LIMIT 1 OFFSET 5",
       "damaged (PRAGMA quick_check"},
      {"SELECT pageno FROM dbstat WHERE name = 'calls' AND pagetype = 'leaf' LIMIT 1 OFFSET 5",
       "damaged (PRAGMA quick_check", true},
      {"SELECT rootpage FROM sqlite_master WHERE name = 'calls_once'", "damaged (PRAGMA quick_check"},
      {"SELECT pageno FROM dbstat WHERE name = 'calls_once' AND pagetype = 'leaf' LIMIT 1 OFFSET 2",
       "damaged (PRAGMA quick_check"},
      {"SELECT 1", "no SQLite database, or its first page is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    TempDir dir;
    const std::string path = dir.File("s.db");
    FillStore(path, 3000);
    long page = 0;
    {
      Reader reader(path);
      page = std::stol(reader.Value(c.page));
    }
    if (c.withLog) {
      // A call committed into the log only: no checkpoint, none at close.
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      ASSERT_EQ(sqlite3_exec(db,
                             "PRAGMA wal_autocheckpoint = 0; INSERT INTO calls (received_at, code, room, start, "
                             "start_status, duration, called_number, charge, impulses) VALUES "
                             "('2026-12-24T10:00:00', 105, '999', NULL, 'invalid', NULL, 'in the log', 1, 1)",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(db);
      ASSERT_GT(FileBytes(path + "-wal").size(), 0u);
    }
    Scribble(path, page);
    const std::string before = FileBytes(path), logBefore = FileBytes(path + "-wal");
    std::vector<std::string> told;
    const std::string said = Refusal(QuietOptions(path, &told));
    EXPECT_NE(said.find("cannot use the store " + path + ": it is"), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(said.find("keep the file with its -wal file and the spool"), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), std::string::npos) << "one line: " << said;
    EXPECT_TRUE(FileBytes(path) == before) << "the damaged file was written";
    EXPECT_TRUE(FileBytes(path + "-wal") == logBefore) << "the log was folded into the file or changed";
  }
}

TEST(StoreStartCheckTest, AStoreThatTakesNoWriteIsRefusedWithTheReason) {
  test::FaultyVfs vfs;
  struct Case {
    const char* what;
    std::function<void(const std::string& path, StoreOptions& options)> arrange;
    const char* says;
  } cases[] = {
      {"the disk is full",
       [&](const std::string&, StoreOptions& options) {
         options.vfs = test::FaultyVfs::Name();
         vfs.FailAt(1, SQLITE_FULL, true);
       },
       "its file system is full (database or disk is full): free space there"},
      {"the device fails",
       [&](const std::string&, StoreOptions& options) {
         options.vfs = test::FaultyVfs::Name();
         vfs.FailAt(1, SQLITE_IOERR_WRITE, true);
       },
       "it cannot be written (disk I/O error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("s.db");
    FillStore(path, 10);
    std::vector<std::string> told;
    StoreOptions options = QuietOptions(path, &told);
    c.arrange(path, options);
    const std::string said = Refusal(options);
    vfs.Clear();
    EXPECT_NE(said.find("cannot use the store " + path + ": " + c.says), std::string::npos) << said;
    Reader reader(path);
    EXPECT_EQ(reader.Value("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(reader.Value("SELECT count(*) FROM calls"), "10");
  }
}

// Another program's write lock held past the busy timeout: the host says
// who is in the way instead of starting on a store it cannot write.
TEST(StoreStartCheckTest, AWriteLockHeldElsewhereIsNamed) {
  TempDir dir;
  const std::string path = dir.File("s.db");
  FillStore(path, 1);
  Reader other(path);
  ASSERT_EQ(other.Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  std::vector<std::string> told;
  StoreOptions options = QuietOptions(path, &told);
  options.busyTimeoutMs = 50;
  const std::string said = Refusal(options);
  EXPECT_NE(said.find("another program holds its write lock"), std::string::npos) << said;
  other.Exec("ROLLBACK");
  EXPECT_EQ(Refusal(options), "(started)");
}

// SQLite opens a file this user may not write read-only, without a word.
// Root writes anything, so the store is opened by a child that has become
// nobody (or by this user, when it is not root).
TEST(StoreStartCheckTest, AFileThisUserMayNotWriteIsRefused) {
  // In a folder this user may not write SQLite fails at once; in one it
  // may, SQLite opens the file read-only and every write fails later.
  for (mode_t folderMode : {0755, 0777}) {
    SCOPED_TRACE(testing::Message() << "folder mode " << std::oct << folderMode);
    TempDir dir;
    const std::string path = dir.File("s.db");
    FillStore(path, 3);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.Path().c_str(), folderMode), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(out[0]);
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
      std::vector<std::string> told;
      const std::string said = Refusal(QuietOptions(path, &told));
      ssize_t ignored = write(out[1], said.data(), said.size());
      (void)ignored;
      _exit(0);
    }
    close(out[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot become nobody here";
    EXPECT_NE(said.find("cannot use the store " + path + ": it is read-only for this user (uid "), std::string::npos)
        << said;
    EXPECT_NE(said.find("give the host's user write access to the file and to its folder"), std::string::npos)
        << said;
    Reader reader(path);
    EXPECT_EQ(reader.Value("SELECT count(*) FROM calls"), "3");
  }
}

// A file as a release of schema version `version` left it: its steps, and
// the rows such a release wrote (the columns of that version only): a
// guest checked in and out, one in now, calls before, during and after,
// a copy the exchange sent twice, the event log.
void MakeFileOfVersion(const std::string& path, int version) {
  Reader old(path);
  ASSERT_EQ(old.Exec("PRAGMA journal_mode = WAL"), SQLITE_OK);
  for (int n = 1; n <= version; ++n) ASSERT_EQ(old.Exec(SchemaStep(n)), SQLITE_OK) << n;
  ASSERT_EQ(old.Exec("PRAGMA user_version = " + std::to_string(version)), SQLITE_OK);
  ASSERT_EQ(old.Exec(R"sql(
INSERT INTO requests (id, queued_at, command, code, room, first_name, second_name, outcome, finished_at) VALUES
  (1, '2026-01-01T10:00:00', 'checkin', '76', '101', 'Ana', 'Horvat', 'confirmed', '2026-01-01T10:00:01'),
  (2, '2026-01-02T10:00:00', 'checkout', '77', '101', '', '', 'confirmed', '2026-01-02T10:00:01'),
  (3, '2026-01-03T10:00:00', 'checkin', '76', '102', 'Ivo', 'Kovač', 'confirmed', '2026-01-03T10:00:01');
INSERT INTO guests (room, first_name, second_name, check_in_request, checked_in_at) VALUES
  ('102', 'Ivo', 'Kovač', 3, '2026-01-03T10:00:00');
INSERT INTO calls (received_at, code, room, start, start_status, duration, called_number, charge, impulses, duplicate)
VALUES
  ('2026-01-01T09:00:00', 105, '101', '2026-01-01T08:59:00', 'valid', 60, 'before', 1.5, 1, 0),
  ('2026-01-01T11:00:00', 105, '101', '2026-01-01T10:59:00', 'valid', 60, 'ana', 1.5, 1, 0),
  ('2026-01-01T11:00:05', 105, '101', '2026-01-01T10:59:00', 'valid', 60, 'ana', 1.5, 1, 1),
  ('2026-01-02T10:00:01', 105, '101', '2026-01-02T09:59:00', 'valid', 60, 'at-checkout', 1.5, 1, 0),
  ('2026-01-03T11:00:00', 105, '102', NULL, 'invalid', NULL, 'ivo', 2, 1, 0);
INSERT INTO event_log (time, source, text) VALUES ('2026-01-01T00:00:00', 'host', 'old');
INSERT INTO link_changes (time, state) VALUES ('2026-01-01T00:00:00', 'up');
)sql"),
            SQLITE_OK);
}

// Every row of the file above, and the tie and posting state each of its
// calls must have after the upgrade.
std::vector<std::string> UpgradedRows(Reader& reader) {
  std::vector<std::string> rows = reader.Column(
      "SELECT called_number || ' ' || duplicate || ' ' || posting_state || ' ' || guest || ' ' || "
      "ifnull(guest_check_in, '-') || ' ' || ifnull(guest_left_at, '-') FROM calls WHERE called_number <> 'new' "
      "ORDER BY id");
  for (const char* sql : {"SELECT count(*) || ' requests' FROM requests", "SELECT count(*) || ' guests' FROM guests",
                          "SELECT count(*) || ' events' FROM event_log", "SELECT count(*) || ' links' FROM link_changes"})
    rows.push_back(reader.Value(sql));
  return rows;
}

const std::vector<std::string> kUpgraded = {
    "before 0 resolved vacant - -",
    "ana 0 resolved occupied 1 -",
    "ana 1 duplicate occupied 1 -",
    "at-checkout 0 resolved vacant 1 2026-01-02T10:00:01",
    "ivo 0 resolved occupied 3 -",
    "3 requests",
    "1 guests",
    "1 events",
    "1 links",
};

// The version before the step that brought in the posting queue and the
// stays, found by what that step creates.
int VersionBeforeThePostingQueue() {
  for (int n = 1; n <= CurrentSchemaVersion(); ++n)
    if (std::string(SchemaStep(n)).find("CREATE TABLE stays") != std::string::npos) return n - 1;
  return 0;
}

TEST(StoreMigrationTest, AFileOfEachEarlierVersionKeepsEveryRowAndEachCallGetsAStateAndATie) {
  ASSERT_GT(VersionBeforeThePostingQueue(), 1);
  for (int version = 1; version <= VersionBeforeThePostingQueue(); ++version) {
    TempDir dir;
    const std::string path = dir.File("old.db");
    MakeFileOfVersion(path, version);
    std::vector<std::string> told;
    {
      Store store(QuietOptions(path, &told));
      store.Post(fixtures::CallAt("2026-01-03T12:00:00", "102", "new"));  // Ivo's, from his stay
    }
    EXPECT_TRUE(told.empty()) << "version " << version << ": " << told[0];
    Reader reader(path);
    EXPECT_EQ(reader.Value("PRAGMA user_version"), std::to_string(CurrentSchemaVersion())) << version;
    EXPECT_EQ(reader.Value("PRAGMA integrity_check"), "ok") << version;
    EXPECT_EQ(UpgradedRows(reader), kUpgraded) << "from version " << version;
    EXPECT_EQ(reader.Value("SELECT posting_state || ' ' || guest || ' ' || guest_check_in FROM calls "
                           "WHERE called_number = 'new'"),
              "waiting occupied 3")
        << version;
  }
}

// A disk that fills at each write in turn while a file of the first
// version is brought up to date: the start is refused with the reason, the
// file is left at a whole step with every row, and the next start, with
// room again, finishes the upgrade as if nothing had happened.
TEST(StoreMigrationTest, AnUpgradeCutByAFullDiskAtEachWriteFinishesAtTheNextStart) {
  TempDir made;
  MakeFileOfVersion(made.File("old.db"), 1);
  test::FaultyVfs vfs;
  bool opened = false;
  for (int n = 1; n <= 400 && !opened; ++n) {
    TempDir dir;
    for (const char* name : {"old.db", "old.db-wal"})
      if (std::filesystem::exists(made.File(name))) std::filesystem::copy_file(made.File(name), dir.File(name));
    const std::string path = dir.File("old.db");
    std::vector<std::string> told;
    vfs.FailAt(n, SQLITE_FULL, true);
    try {
      Store store(QuietOptions(path, &told, test::FaultyVfs::Name()));
      opened = true;
    } catch (const std::runtime_error& refused) {
      EXPECT_NE(std::string(refused.what()).find("cannot "), std::string::npos) << n << ": " << refused.what();
    }
    vfs.Clear();
    {
      Reader between(path);
      const int version = std::stoi(between.Value("PRAGMA user_version"));
      EXPECT_GE(version, 1) << n;
      EXPECT_EQ(between.Value("PRAGMA integrity_check"), "ok") << n;
      EXPECT_EQ(between.Value("SELECT count(*) FROM calls"), "5") << n;
    }
    { Store store(QuietOptions(path, &told)); }
    Reader reader(path);
    EXPECT_EQ(reader.Value("PRAGMA user_version"), std::to_string(CurrentSchemaVersion())) << n;
    EXPECT_EQ(UpgradedRows(reader), kUpgraded) << "write " << n;
  }
  EXPECT_TRUE(opened) << "every start met the full disk";
}

}  // namespace
}  // namespace kelvaro::host
