/*
 * Sits between SQLite and the default VFS: Open places the default VFS's own file object behind a
 * small wrapper, and each file method then forwards to that object. Write, Truncate and Sync first
 * ask Fails, which advances one counter shared by all files and decides from the armed position
 * whether to return an error instead of forwarding. Read has a separate on/off switch. The
 * counters, switches and VFS object have static storage, so FaultyVfs instances hold no state of
 * their own, and a connection takes this path only if it opens with Name() after the constructor
 * has run.
 */
#include "FaultyVfs.h"

#include <atomic>
#include <cstring>

namespace kelvaro::test {
namespace {

struct FaultState {
  // Counts failed attempts too, and is not reset by Clear or by a new FaultyVfs, so tests should
  // compare differences rather than absolute values.
  std::atomic<int> writes{0};
  std::atomic<int> failAt{0};  // 0: none
  std::atomic<int> code{SQLITE_IOERR_WRITE};
  std::atomic<bool> persist{false};
  // Raised only in Fails, so reads refused through failReads are not included.
  std::atomic<int> failures{0};
  std::atomic<bool> failReads{false};
  std::atomic<int> syncs{0};
};

FaultState state;
sqlite3_vfs* real = nullptr;
sqlite3_vfs faulty;

struct FaultyFile {
  sqlite3_file base;
  sqlite3_file* real;  // the wrapped file, right behind this struct
};

sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<FaultyFile*>(file)->real; }

// Counts one write; true when it is to fail.
bool Fails() {
  const int n = ++state.writes;
  const int at = state.failAt.load();
  // With 5 writes counted, FailAt(2, ...) sets at to 7: call 6 passes, call 7 fails, and call 8
  // passes unless persist is set.
  if (at == 0 || n < at || (n > at && !state.persist.load())) return false;
  ++state.failures;
  return true;
}

int Close(sqlite3_file* f) {
  int rc = Real(f)->pMethods->xClose(Real(f));
  f->pMethods = nullptr;
  return rc;
}
int Read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  // Checked before forwarding, so the buffer is left untouched, and neither the write counter nor
  // the failure counter moves.
  if (state.failReads.load()) return SQLITE_IOERR_READ;
  return Real(f)->pMethods->xRead(Real(f), buffer, amount, offset);
}
int Write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  if (Fails()) return state.code.load();
  return Real(f)->pMethods->xWrite(Real(f), buffer, amount, offset);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  // The code given to FailAt applies to Write alone; a failing truncate or sync reports its own
  // SQLite code.
  if (Fails()) return SQLITE_IOERR_TRUNCATE;
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) {
  if (Fails()) return SQLITE_IOERR_FSYNC;
  // Counted after the injected failure is ruled out but before the real sync runs, so a sync the
  // real VFS itself fails is still counted.
  ++state.syncs;
  return Real(f)->pMethods->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
// Shared memory is handed out directly, so what SQLite stores in the mapped WAL index bypasses the
// write counter.
int ShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int deleteFlag) { return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag); }

// No memory-mapped reads: every page comes through Read.
const sqlite3_io_methods kMethods = {
    2,     Close,    Read,      Write,    Truncate,   Sync,      FileSize,   Lock,
    Unlock, CheckReservedLock, FileControl, SectorSize, DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier,
    ShmUnmap, nullptr, nullptr,
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* wrapper = reinterpret_cast<FaultyFile*>(file);
  wrapper->real = reinterpret_cast<sqlite3_file*>(wrapper + 1);
  // Zeroed so that the pMethods test below sees null if the real xOpen returns without setting it.
  std::memset(wrapper->real, 0, static_cast<size_t>(real->szOsFile));
  file->pMethods = nullptr;
  int rc = real->xOpen(real, name, wrapper->real, flags, outFlags);
  // SQLite calls xClose whenever pMethods is set, even after a failed open, so the wrapper mirrors
  // the real file here rather than going by rc.
  if (wrapper->real->pMethods != nullptr) file->pMethods = &kMethods;
  return rc;
}
int Delete(sqlite3_vfs*, const char* name, int syncDir) { return real->xDelete(real, name, syncDir); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return real->xAccess(real, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return real->xFullPathname(real, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return real->xDlOpen(real, name); }
void DlError(sqlite3_vfs*, int n, char* out) { real->xDlError(real, n, out); }
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return real->xDlSym(real, handle, symbol); }
void DlClose(sqlite3_vfs*, void* handle) { real->xDlClose(real, handle); }
int Randomness(sqlite3_vfs*, int n, char* out) { return real->xRandomness(real, n, out); }
int Sleep(sqlite3_vfs*, int micros) { return real->xSleep(real, micros); }
int CurrentTime(sqlite3_vfs*, double* out) { return real->xCurrentTime(real, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return real->xGetLastError(real, n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return real->xCurrentTimeInt64(real, out); }

}  // namespace

FaultyVfs::FaultyVfs() {
  real = sqlite3_vfs_find(nullptr);
  faulty = sqlite3_vfs{};
  faulty.iVersion = 2;
  // SQLite allocates this many bytes per file; a smaller size would let the real VFS write past
  // the end of the block.
  faulty.szOsFile = static_cast<int>(sizeof(FaultyFile)) + real->szOsFile;
  faulty.mxPathname = real->mxPathname;
  faulty.zName = Name();
  faulty.xOpen = Open;
  faulty.xDelete = Delete;
  faulty.xAccess = Access;
  faulty.xFullPathname = FullPathname;
  faulty.xDlOpen = DlOpen;
  faulty.xDlError = DlError;
  faulty.xDlSym = DlSym;
  faulty.xDlClose = DlClose;
  faulty.xRandomness = Randomness;
  faulty.xSleep = Sleep;
  faulty.xCurrentTime = CurrentTime;
  faulty.xGetLastError = GetLastError;
  faulty.xCurrentTimeInt64 = CurrentTimeInt64;
  sqlite3_vfs_register(&faulty, 0);
  Clear();
}

FaultyVfs::~FaultyVfs() { sqlite3_vfs_unregister(&faulty); }

void FaultyVfs::FailAt(int n, int code, bool persist) {
  // code and persist are stored before failAt, so a thread that sees the new position also sees
  // the settings that go with it.
  state.code = code;
  state.persist = persist;
  state.failAt = state.writes.load() + n;
}

void FaultyVfs::FailReads(bool on) { state.failReads = on; }
void FaultyVfs::Clear() {
  // Disarms only: the counters, code and persist keep their values, and a later FailAt counts on
  // from the current total.
  state.failAt = 0;
  state.failReads = false;
}
int FaultyVfs::Writes() const { return state.writes.load(); }
int FaultyVfs::Syncs() const { return state.syncs.load(); }
int FaultyVfs::Failures() const { return state.failures.load(); }

}  // namespace kelvaro::test
