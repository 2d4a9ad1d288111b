// A test VFS in the manner of SQLite's own test_vfs.c: it wraps the
// default VFS and fails, on demand, the Nth write, sync or truncate of any
// file (and, if asked, every one after it), with the code a full disk or a
// failing device gives; and, apart from that, every read while asked to
// (a device that no longer gives back what it holds).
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
  // While on, every read of any file fails with SQLITE_IOERR_READ.
  void FailReads(bool on);
  void Clear();        // no more failures (of writes or of reads)
  int Writes() const;  // writes, syncs and truncates seen so far
  int Syncs() const;   // of those, the syncs that reached the device
  int Failures() const;
};

}  // namespace kelvaro::test
