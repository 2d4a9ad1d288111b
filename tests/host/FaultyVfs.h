// A test VFS in the manner of SQLite's own test_vfs.c: it wraps the
// default VFS and fails, on demand, the Nth write, sync or truncate of any
// file (and, if asked, every one after it), with the code a full disk or a
// failing device gives.
#pragma once

#include <sqlite3.h>

namespace kelvaro::test {

class FaultyVfs {
 public:
  FaultyVfs();  // registered as "faulty", not as the default
  ~FaultyVfs();
  FaultyVfs(const FaultyVfs&) = delete;
  FaultyVfs& operator=(const FaultyVfs&) = delete;

  static const char* Name() { return "faulty"; }

  // From the nth write (1 = the next one) on, writes fail with code; with
  // persist false only that one fails.
  void FailAt(int n, int code, bool persist);
  void Clear();        // no more failures
  int Writes() const;  // writes, syncs and truncates seen so far
  int Failures() const;
};

}  // namespace kelvaro::test
