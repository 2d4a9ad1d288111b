// kelvaro-host import: a file is taken whole or not at all, each record
// keeps its time of receipt, and neither the same file again nor a file
// that overlaps what the store holds adds a record twice.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "store/Export.h"
#include "store/Import.h"
#include "store/Store.h"
#include "PostingFixtures.h"
#include "StoreFixtures.h"

namespace kelvaro::host {
namespace {

using fixtures::CallRecord;
using fixtures::Captured;
using fixtures::QuietOptions;
using fixtures::Reader;
using fixtures::TempDir;

// Lines as the previous release's --records wrote them.
const char kCall[] =
    "{\"type\":\"call\",\"code\":105,\"room\":\"101\",\"start\":\"2008-03-14T09:05:07\",\"startStatus\":\"valid\","
    "\"duration\":75,\"calledNumber\":\"0981\",\"charge\":12.5,\"impulses\":3,\"duplicate\":false}";
const char kCopy[] =
    "{\"type\":\"call\",\"code\":105,\"room\":\"101\",\"start\":\"2008-03-14T09:05:07\",\"startStatus\":\"valid\","
    "\"duration\":75,\"calledNumber\":\"0981\",\"charge\":12.5,\"impulses\":3,\"duplicate\":true}";
const char kInvalidStart[] =
    "{\"type\":\"call\",\"code\":105,\"room\":\"402\",\"start\":null,\"startStatus\":\"invalid\",\"duration\":null,"
    "\"calledNumber\":\"5\",\"charge\":2,\"impulses\":1,\"duplicate\":false}";
const char kRoomStatus[] =
    "{\"type\":\"room-status\",\"code\":\"21\",\"time\":\"2026-12-22T18:07:41\",\"timeStatus\":\"valid\","
    "\"room\":\"101\",\"employer\":\"7\",\"status\":\"3\"}";
const char kWakeUp[] =
    "{\"type\":\"wakeup-status\",\"code\":\"22\",\"time\":\"2026-12-22T18:07:42\",\"timeStatus\":\"valid\","
    "\"wakeUp\":\"2008-03-15T06:30:00\",\"wakeUpStatus\":\"valid\",\"room\":\"101\",\"text\":"
    "\"NIJE ODGOVORENO \\u0001 \\\"}{\\\"type\\\"\"}";  // braces and quotes inside a text are no second record
const char kRequest[] =
    "{\"type\":\"request\",\"id\":1,\"command\":\"checkin\",\"code\":\"76\",\"room\":\"101\",\"outcome\":"
    "\"confirmed\"}";

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The whole of store exported into file, as an administrator rescuing a
// store does; true when the export succeeded.
bool ExportAll(const std::string& store, const std::string& file) {
  int status = 0;
  WriteFile(file, Captured(RunExport, {"export", "--store", store, "--kind", "all"}, status));
  return status == 0;
}

TEST(ImportTest, ThePreviousReleasesRecordsAreTakenWithTheirOwnTimes) {
  TempDir dir;
  const std::string file = dir.File("records.json");
  WriteFile(file, std::string(kCall) + "\n" + kCopy + "\n\n" + kInvalidStart + "\n" + kRoomStatus + "\n" + kWakeUp +
                      "\n" + kRequest);  // the last line without its line feed
  const std::string path = dir.File("s.db");
  int status = 0;
  const std::string out = Captured(RunImport, {"import", "--store", path, file}, status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, file + ": 5 records, 5 added, 0 already in the store; 1 request lines not imported\n");
  Reader reader(path);
  EXPECT_EQ(reader.Column("SELECT duplicate FROM calls ORDER BY id"), (std::vector<std::string>{"0", "1", "0"}));
  // Billed from the file already: outside the posting queue.
  EXPECT_EQ(reader.Column("SELECT posting_state || ' ' || ifnull(posting_note, '-') FROM calls ORDER BY id"),
            (std::vector<std::string>{"resolved imported", "duplicate -", "resolved imported"}));
  // The file kept no time of receipt: a call's start, a status's time.
  EXPECT_EQ(reader.Value("SELECT received_at FROM calls WHERE id = 1"), "2008-03-14T09:05:07");
  EXPECT_EQ(reader.Value("SELECT ifnull(duration, 'null') || ifnull(start, 'null') || start_status FROM calls "
                         "WHERE id = 3"),
            "nullnullinvalid");
  EXPECT_EQ(reader.Value("SELECT received_at || ' ' || status FROM room_status"), "2026-12-22T18:07:41 3");
  EXPECT_EQ(reader.Value("SELECT text FROM wakeup_status"), "NIJE ODGOVORENO \x01 \"}{\"type\"");
  EXPECT_EQ(reader.Value("SELECT name || ' ' || records || ' ' || added || ' ' || length(sha256) FROM "
                         "imported_files"),
            file + " 5 5 64");
}

// One line the import cannot take, between two good ones: the file is
// refused with that line's number and the reason, and nothing of it is
// written; once the line is mended, the whole file goes in.
TEST(ImportTest, ALineThatIsNoRecordRefusesTheWholeFile) {
  const std::string call = kCall;
  const std::string after = std::to_string(call.size() + 1);  // the column after a whole record
  const std::string afterBlank = std::to_string(call.size() + 2);
  struct Case {
    std::string line;
    std::string says;
  } cases[] = {
      {call + call, "2: two records on one line (the second begins at column " + after + ")"},
      {call + " " + call, "2: two records on one line (the second begins at column " + afterBlank + ")"},
      // A line a full disk cut short, with the next record glued onto it.
      {call.substr(0, 40) + call, "2: two records on one line (the second begins at column 41, the first is cut short"},
      {call.substr(0, 120), "2: the record ends before its closing } (cut short?)"},
      {call + " x", "2: text after the record's closing } at column " + afterBlank},
      {"call 101 12.50", "2: no record: a record is one JSON object"},
      {"{\"type\":\"call\",\"code\":105,\"room\":\"101\",\"start\":null,\"duration\":null,\"calledNumber\":\"1\","
       "\"charge\":\"12.5\",\"impulses\":1}",
       "2: call: \"charge\" must be a number, not \"12.5\""},
      {"{\"type\":\"call\",\"code\":105,\"room\":\"101\",\"start\":null,\"duration\":null,\"calledNumber\":\"1\","
       "\"charge\":12.5}",
       "2: call: no field \"impulses\""},
      {"{\"type\":\"call\",\"code\":105,\"room\":\"101\",\"start\":\"14.03.2008\",\"duration\":1,\"calledNumber\":"
       "\"1\",\"charge\":1,\"impulses\":1}",
       "2: call: \"start\" must be a local time YYYY-MM-DDTHH:MM:SS, not \"14.03.2008\""},
      {"{\"type\":\"call\",\"code\":105,\"room\":\"101\",\"start\":null,\"duration\":1.5,\"calledNumber\":\"1\","
       "\"charge\":1,\"impulses\":1}",
       "2: call: \"duration\" must be a whole number or null, not 1.5"},
      // What the exchange never sends, and the group's centre cannot hold:
      // a row of it would stop the forwarding of everything behind it.
      {"{\"type\":\"call\",\"code\":3000000000,\"room\":\"101\",\"start\":null,\"duration\":1,\"calledNumber\":"
       "\"1\",\"charge\":1,\"impulses\":1}",
       "2: call: \"code\" must be a whole number from -2147483648 to 2147483647, not 3000000000"},
      {"{\"type\":\"room-status\",\"code\":\"1\",\"time\":null,\"room\":\"10\\u00001\",\"employer\":\"7\","
       "\"status\":\"3\"}",
       "2: room-status: \"room\" must be UTF-8 text without a NUL character, not \"10\\u00001\""},
      {"{\"type\":\"call\",\"code\":1,\"room\":\"101\",\"start\":null,\"duration\":1,\"calledNumber\":"
       "\"\\ud800\",\"charge\":1,\"impulses\":1}",
       "2: call: \"calledNumber\" must be UTF-8 text without a NUL character, not \"\\ud800\""},
      {"{\"type\":\"wakeup-status\",\"code\":\"22\",\"time\":null,\"wakeUp\":null,\"room\":\"101\",\"text\":"
       "\"\xC8" "ETVRTAK\"}",  // cp1250, not UTF-8
       "2: wakeup-status: \"text\" must be UTF-8 text without a NUL character, not \"\\xC8ETVRTAK\""},
      {"{\"type\":\"event\",\"text\":\"x\"}", "2: unknown \"type\" \"event\""},
      {"{\"type\":\"room-status\",\"type\":\"call\"}", "2: the field \"type\" twice"},
      {"{\"type\":\"room-status\",\"room\":[1]}", "2: the value of \"room\" is an object or a list"},
      {std::string(70000, ' '), "2: longer than any record (over 64 KiB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    TempDir dir;
    const std::string file = dir.File("f.json");
    WriteFile(file, std::string(kRoomStatus) + "\n" + c.line + "\n" + kCall + "\n");
    const std::string path = dir.File("s.db");
    int status = 0;
    std::string out = Captured(RunImport, {"import", "--store", path, file}, status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out.rfind("kelvaro-host: " + file + ":" + c.says, 0), 0u) << out;
    EXPECT_NE(out.find("nothing of " + file + " was imported"), std::string::npos) << out;
    {
      Reader reader(path);
      EXPECT_EQ(reader.Value("SELECT (SELECT count(*) FROM calls) + (SELECT count(*) FROM room_status) + "
                             "(SELECT count(*) FROM imported_files)"),
                "0");
    }
    WriteFile(file, std::string(kRoomStatus) + "\n" + kCall + "\n");
    out = Captured(RunImport, {"import", "--store", path, file}, status);
    EXPECT_EQ(status, 0) << out;
    Reader reader(path);
    EXPECT_EQ(reader.Value("SELECT (SELECT count(*) FROM calls) || (SELECT count(*) FROM room_status)"), "11");
  }
}

// The way back from a damaged store: an export imported into a new store
// gives the same rows with the same times of receipt and marks; the same
// file again adds nothing and says when it was taken; a file that
// overlaps what the store holds adds only what it lacks.
TEST(ImportTest, AnExportKeepsItsTimesAndNothingIsAddedTwice) {
  TempDir dir;
  const std::string original = dir.File("original.db");
  {
    std::vector<std::string> told;
    Store store(QuietOptions(original, &told));
    const char* at[] = {"2026-12-24T08:00:00", "2026-12-24T08:00:05", "2026-12-24T09:00:00"};
    for (int i = 0; i < 3; ++i) {
      StoreRecord call = CallRecord(i < 2 ? "0981" : "0982");  // the exchange sent the first one twice
      call.SetReceivedAt(at[i]);
      store.Post(call);
    }
    for (const char* status : {"3", "3", "4"}) {  // the same status twice, as a maid pressed it twice
      StoreRecord room(RecordKind::RoomStatus);
      room.Text("code", "21").Text("time", "2026-12-24T10:00:00").Text("timeStatus", "valid");
      room.Text("room", "101").Text("employer", "7").Text("status", status);
      room.SetReceivedAt("2026-12-24T10:00:01");
      store.Post(room);
    }
  }
  const std::string exported = dir.File("export.jsonl");
  ASSERT_TRUE(ExportAll(original, exported));
  int status = 0;

  const std::string rebuilt = dir.File("rebuilt.db");
  std::string out = Captured(RunImport, {"import", "--store", rebuilt, exported}, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, exported + ": 6 records, 6 added, 0 already in the store; 0 request lines not imported\n");
  const char* rows =
      "SELECT group_concat(received_at || ' ' || called_number || ' ' || duplicate, ', ') FROM calls ORDER BY id";
  const char* statuses = "SELECT group_concat(received_at || ' ' || status, ', ') FROM room_status ORDER BY id";
  std::string originalRows, originalStatuses;
  {
    Reader reader(original);
    originalRows = reader.Value(rows);
    originalStatuses = reader.Value(statuses);
  }
  {
    Reader reader(rebuilt);
    EXPECT_EQ(reader.Value(rows), originalRows);
    EXPECT_EQ(reader.Value(statuses), originalStatuses);
  }

  out = Captured(RunImport, {"import", "--store", rebuilt, exported}, status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find(exported + ": already imported at "), std::string::npos) << out;
  EXPECT_NE(out.find("(as " + exported + "): 6 records, 6 of them added then; nothing added now"), std::string::npos)
      << out;

  // The export and one line more: another file, of which only the new line
  // is not in the store yet.  A third copy of the twice-sent call counts as
  // one more copy of it.
  const std::string grown = dir.File("grown.jsonl");
  {
    std::ifstream in(exported);
    WriteFile(grown, std::string(std::istreambuf_iterator<char>(in), {}) + kRoomStatus + "\n" +
                         CallRecord("0981").JsonLine());
  }
  out = Captured(RunImport, {"import", "--store", rebuilt, grown}, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, grown + ": 8 records, 2 added, 6 already in the store; 0 request lines not imported\n");
  Reader reader(rebuilt);
  EXPECT_EQ(reader.Value("SELECT count(*) FROM room_status"), "4");
  EXPECT_EQ(reader.Column("SELECT duplicate FROM calls WHERE called_number = '0981' ORDER BY id"),
            (std::vector<std::string>{"0", "1", "1"}));
  EXPECT_EQ(reader.Value("SELECT count(*) FROM imported_files"), "2");
}

// A store rebuilt from an export (a damaged store's rescue) keeps where
// each call stands in the posting queue and whose it is: a waiting call
// still waits for billing, a posted one keeps its reference, and a late
// call stays the vacant room's, although the new store has no stays to
// tie them by.  A state or tie the store does not know refuses the file.
TEST(ImportTest, AnExportKeepsEachCallsPostingStateAndGuest) {
  using namespace fixtures;
  TempDir dir;
  const std::string original = dir.File("original.db");
  {
    std::vector<std::string> told;
    Store store(QuietOptions(original, &told));
    store.Post(QueuedAt("2026-12-24T08:00:00", 1, "checkin", "201", "Ana", "Horvat"));
    for (const char* number : {"posted", "failed", "resolved", "waiting"})
      store.Post(CallAt("2026-12-24T09:00:00", "201", number));
    store.Post(CallAt("2026-12-24T09:00:00", "201", "waiting"));  // the exchange sent it twice
    store.Post(QueuedAt("2026-12-24T11:00:00", 2, "checkout", "201"));
    store.Post(FinishedAt("2026-12-24T11:00:05", 2, "checkout", "201", "confirmed"));
    store.Post(CallAt("2026-12-24T12:00:00", "201", "late"));
  }
  {
    // As the posting queue leaves them.
    Reader db(original);
    ASSERT_EQ(db.Exec("UPDATE calls SET posting_state = 'posted', posting_reference = 'BILL-1', "
                      "posted_at = '2026-12-24T09:30:00' WHERE called_number = 'posted';"
                      "UPDATE calls SET posting_state = 'failed', posting_reason = 'no such folio' "
                      "WHERE called_number = 'failed';"
                      "UPDATE calls SET posting_state = 'resolved', posting_note = 'paid at the desk' "
                      "WHERE called_number = 'resolved'"),
              SQLITE_OK);
  }
  const std::string exported = dir.File("export.jsonl");
  ASSERT_TRUE(ExportAll(original, exported));
  int status = 0;
  const std::string rebuilt = dir.File("rebuilt.db");
  std::string out = Captured(RunImport, {"import", "--store", rebuilt, exported}, status);
  ASSERT_EQ(status, 0) << out;
  const char* calls =
      "SELECT received_at || ' ' || called_number || ' ' || duplicate || ' ' || posting_state || ' ' || "
      "ifnull(posting_reference, '-') || ' ' || ifnull(posted_at, '-') || ' ' || ifnull(posting_reason, '-') || ' ' "
      "|| ifnull(posting_note, '-') || ' ' || guest || ' ' || ifnull(guest_check_in, '-') || ' ' || "
      "ifnull(guest_first_name || ' ' || guest_second_name, '-') || ' ' || ifnull(guest_left_at, '-') "
      "FROM calls ORDER BY id";
  std::vector<std::string> before;
  {
    Reader reader(original);
    before = reader.Column(calls);
  }
  ASSERT_EQ(before.size(), 6u);
  EXPECT_EQ(before[3], "2026-12-24T09:00:00 waiting 0 waiting - - - - occupied 1 Ana Horvat -");
  EXPECT_EQ(before[5], "2026-12-24T12:00:00 late 0 waiting - - - - vacant 1 Ana Horvat 2026-12-24T11:00:05");
  Reader reader(rebuilt);
  EXPECT_EQ(reader.Column(calls), before);
  EXPECT_EQ(reader.Value("SELECT count(*) FROM stays"), "0");

  // What no store of this release writes, in an otherwise sound export.
  std::string text;
  {
    std::ifstream in(exported);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const struct {
    const char *from, *to, *says;
  } kBad[] = {
      {"\"postingState\":\"waiting\"", "\"postingState\":\"billed\"",
       "\"postingState\" must be one of waiting, posted, failed, resolved, duplicate"},
      {"\"guest\":\"vacant\"", "\"guest\":\"gone\"", "\"guest\" must be one of occupied, vacant, unknown"},
      {"\"guestCheckIn\":1", "\"guestCheckIn\":\"1\"", "\"guestCheckIn\" must be a whole number or null"},
      {"\"postedAt\":\"2026-12-24T09:30:00\"", "\"postedAt\":\"24.12.2026\"",
       "\"postedAt\" must be a local time YYYY-MM-DDTHH:MM:SS"},
  };
  for (const auto& bad : kBad) {
    const std::size_t at = text.rfind(bad.from);
    ASSERT_NE(at, std::string::npos) << bad.from;
    const std::string spoiled = dir.File("spoiled.jsonl"), fresh = dir.File("fresh.db");
    WriteFile(spoiled, std::string(text).replace(at, std::strlen(bad.from), bad.to));
    out = Captured(RunImport, {"import", "--store", fresh, spoiled}, status);
    EXPECT_EQ(status, 1) << bad.to;
    EXPECT_NE(out.find(bad.says), std::string::npos) << out;
    EXPECT_NE(out.find("nothing of " + spoiled + " was imported"), std::string::npos) << out;
    Reader empty(fresh);
    EXPECT_EQ(empty.Value("SELECT (SELECT count(*) FROM calls) + (SELECT count(*) FROM imported_files)"), "0");
  }
}

}  // namespace
}  // namespace kelvaro::host
