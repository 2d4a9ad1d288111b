#include "store/Import.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/AlreadyStored.h"
#include "base/FileWrite.h"
#include "store/ImportRecord.h"
#include "base/OleDate.h"
#include "base/Sha256.h"
#include "store/Store.h"

namespace kelvaro::host {
namespace {

const char kDefaultStore[] = "kelvaro-host.db";

// A record's line is a few hundred bytes; a longer one is no record, and
// the bound keeps a file without line feeds from filling the memory.
constexpr std::size_t kMaxLine = 64 * 1024;

void Out(const std::string& text) { WriteFully(1, text + "\n"); }
void Err(const std::string& text) { WriteFully(2, "kelvaro-host: " + text + "\n"); }

int Usage(const std::string& error) {
  Err(error);
  WriteFully(2, "Try 'kelvaro-host --help' for the options.\n");
  return 2;
}

// Hands each line of the file (its line feed taken off; the last line may
// lack one) to each with its number, hashing every byte on the way.  False
// with the reason when the file cannot be read, a line is too long, or
// each says stop.
bool ReadLines(const std::string& path, Sha256& hash,
               const std::function<bool(std::size_t number, std::string_view line)>& each, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot read it: " + std::string(std::strerror(errno));
    return false;
  }
  std::string pending;
  std::size_t number = 0;
  char buffer[64 * 1024];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read it: " + std::string(std::strerror(errno));
      ok = false;
      break;
    }
    if (n == 0) break;
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    hash.Update(chunk);
    std::size_t from = 0;
    for (std::size_t feed; ok && (feed = chunk.find('\n', from)) != std::string_view::npos; from = feed + 1) {
      pending.append(chunk.substr(from, feed - from));
      ++number;
      ok = pending.size() <= kMaxLine && each(number, pending);
      if (pending.size() > kMaxLine) error = std::to_string(number) + ": longer than any record (over 64 KiB)";
      pending.clear();
    }
    if (!ok) break;
    pending.append(chunk.substr(from));
    if (pending.size() > kMaxLine) {
      error = std::to_string(number + 1) + ": longer than any record (over 64 KiB)";
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (ok && !pending.empty()) ok = each(++number, pending);
  return ok;
}

bool BlankLine(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// One file into the store: 0 imported (or imported before), 1 refused.
int ImportFile(Store& store, const std::string& file, const std::string& now) {
  // First the whole file is read and checked, so that a line it cannot
  // take refuses the file before the store's lock is taken.
  Sha256 hash;
  long long records = 0, requests = 0;
  std::string error, reason;
  std::size_t badLine = 0;
  const bool readable = ReadLines(
      file, hash,
      [&](std::size_t number, std::string_view line) {
        if (BlankLine(line)) return true;
        std::optional<StoreRecord> record;
        if (!ReadImportLine(line, now, record, reason)) {
          badLine = number;
          return false;
        }
        ++(record ? records : requests);
        return true;
      },
      error);
  if (!readable) {
    if (badLine > 0) error = std::to_string(badLine) + ": " + reason;
    Err(file + ":" + error + "; nothing of " + file +
        " was imported: mend or remove that line (or put each record on a line of its own) and import it again");
    return 1;
  }
  const std::string sha256 = hash.HexDigest();

  // Then, in one transaction, the file again, record by record, leaving
  // out what the store already held.  The hash of this second reading must
  // be the first one's: a file that changed in between is refused.
  std::optional<ImportedFile> before;
  long long added = 0;
  const bool written = store.WriteAll(
      [&](sqlite3* db, const Store::Writer& write, std::string& why) {
        if (!FindImportedFile(db, sha256, before, why)) return false;
        if (before) return true;
        bool ok = false;
        StoredCopies copies(db, why, ok);
        if (!ok) return false;
        Sha256 again;
        const bool read = ReadLines(
            file, again,
            [&](std::size_t number, std::string_view line) {
              if (BlankLine(line)) return true;
              std::optional<StoreRecord> record;
              if (!ReadImportLine(line, now, record, why)) {
                why = "line " + std::to_string(number) + " changed while the file was imported: " + why;
                return false;
              }
              if (!record) return true;
              bool matched = false;
              if (!copies.Matched(*record, matched, why)) return false;
              if (matched) return true;
              if (!write(*record, why)) return false;
              ++added;
              return true;
            },
            why);
        if (!read) return false;
        if (again.HexDigest() != sha256) {
          why = "the file changed while it was imported";
          return false;
        }
        return MarkImportedFile(db, sha256, ImportedFile{file, now, records, added}, why);
      },
      error);
  if (!written) {
    Err("cannot import " + file + ": " + error + " (nothing of it was imported)");
    return 1;
  }
  if (before) {
    Out(file + ": already imported at " + before->importedAt + " (as " + before->name + "): " +
        std::to_string(before->records) + " records, " + std::to_string(before->added) +
        " of them added then; nothing added now");
    return 0;
  }
  Out(file + ": " + std::to_string(records) + " records, " + std::to_string(added) + " added, " +
      std::to_string(records - added) + " already in the store; " + std::to_string(requests) +
      " request lines not imported");
  return 0;
}

}  // namespace

int RunImport(int argc, char** argv) {
  std::string store = kDefaultStore;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--store") {
      if (i + 1 >= argc) return Usage("--store needs a value");
      store = argv[++i];
    } else if (arg.rfind("--", 0) == 0) {
      return Usage("unknown option " + arg);
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) return Usage("import needs one or more records files");
  int status = 0;
  try {
    StoreOptions options;
    options.path = store;
    options.retryThread = false;
    Store target(options);
    const std::string now = IsoText(LocalNow());
    for (const std::string& file : files) status |= ImportFile(target, file, now);
  } catch (const std::exception& failure) {
    Err(failure.what());
    return 1;
  }
  return status;
}

}  // namespace kelvaro::host
