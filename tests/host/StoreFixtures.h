// What the store's tests share: a folder of their own, a connection of the
// test's own (as a front-office reader has), and a store that tells its
// failures to the test instead of standard error.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/Store.h"

namespace kelvaro::host::fixtures {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvaro-store-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }

 private:
  std::string path_;
};

class Reader {
 public:
  explicit Reader(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Reader() { sqlite3_close(db_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // The first column of each row as text ("NULL" for null).
  std::vector<std::string> Column(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db_) << ": " << sql;
    std::vector<std::string> out;
    while (sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(s, 0);
      out.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(s);
    return out;
  }
  std::string Value(const std::string& sql) {
    std::vector<std::string> column = Column(sql);
    return column.empty() ? "" : column[0];
  }
  int Exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

 private:
  sqlite3* db_ = nullptr;
};

inline StoreOptions QuietOptions(const std::string& path, std::vector<std::string>* told,
                                 const char* vfs = nullptr) {
  StoreOptions options;
  options.path = path;
  options.vfs = vfs;
  options.retryThread = false;
  options.errorOut = [told](const std::string& text) { told->push_back(text); };
  return options;
}

// A call of room 101 as the host stores it; the fields the tests vary are
// parameters.
inline StoreRecord CallRecord(const std::string& called, long long impulses = 3, double charge = 12.5) {
  StoreRecord call(RecordKind::Call);
  call.Integer("code", 105).Text("room", "101").Text("start", "2008-03-14T09:05:07").Text("startStatus", "valid");
  call.Integer("duration", 75).Text("calledNumber", called).Number("charge", charge).Integer("impulses", impulses);
  return call;
}

// Runs one of kelvaro-host's commands (argv[0] its name) and gives what it
// wrote to standard output and then to standard error.
inline std::string Captured(int (*command)(int, char**), std::vector<std::string> args, int& status) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  status = command(static_cast<int>(argv.size()), argv.data());
  std::string err = testing::internal::GetCapturedStderr();
  return testing::internal::GetCapturedStdout() + err;
}

}  // namespace kelvaro::host::fixtures
