// The spool on disk: the records the store could not take yet, appended
// in order to a file of their own, each forced to disk before the record
// counts as kept.  The store replays them and, in the same transaction as
// each batch, notes how far it got (table spool_replayed, keyed by the id
// on the file's first line), so that a crash at any moment replays every
// record exactly once.  The file is removed once the store has all of it.
//
// Layout: a first line "kelvaro-spool 1 ID", then one line per record:
// eight hex digits of the CRC-32 of the rest of the line, a blank, the
// record (see SpoolFile.cpp).  A last line without its line feed or with a
// wrong checksum is what a crash in mid-append leaves: it is cut away,
// never replayed half.
//
// Not thread-safe: the store calls it under its queue's lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/StoreRecord.h"

namespace kelvaro::host {

class SpoolFile {
 public:
  // Where a record's line is: from its first byte to just after its line feed.
  struct Span {
    std::int64_t start, end;
  };
  struct Entry {
    StoreRecord record;
    Span span;
  };

  explicit SpoolFile(std::string path) : path_(std::move(path)) {}
  ~SpoolFile();
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  // Makes this process the file's only user for as long as it lives (an
  // flock on PATH.lock): two processes replaying one file would store its
  // records twice.  False with the reason when another process has it;
  // then Load reads nothing and Append fails.
  bool Claim(std::string& error);

  const std::string& Path() const { return path_; }
  // The id of the file now open; "" when there is none.
  const std::string& Id() const { return id_; }
  bool Open() const { return fd_ >= 0; }
  std::int64_t Size() const { return size_; }

  // Opens a file an earlier run left and reads its records after offset
  // through (through(id) gives it, 0 for none yet).  A torn last line is
  // cut away and told in notes; a damaged line in the middle is told and
  // skipped.  True with nothing read when there is no file; false with
  // the reason when the file cannot be read.
  template <typename Through>
  bool Load(Through through, std::vector<Entry>& out, std::vector<std::string>& notes, std::string& error) {
    if (lockFd_ < 0) return true;
    std::string text;
    if (!ReadExisting(text, error)) return false;
    if (id_.empty()) return true;
    return Parse(text, through(id_), out, notes, error);
  }

  // Appends records as one write (the file and its first line are made
  // when there is none), forced to disk when sync; where each line is in
  // spans.  All or none: on failure the file is cut back to where it was,
  // and the reason is in error.
  bool Append(const std::vector<const StoreRecord*>& records, bool sync, std::vector<Span>& spans,
              std::string& error);

  // Reads back the records of spans (in order, within the file, as Append
  // or Load gave them) with one read for each run of adjacent lines;
  // sound[i] false for a line that no longer reads as it was written.  False with the reason when the file
  // cannot be read.
  bool Read(const std::vector<Span>& spans, std::vector<StoreRecord>& out, std::vector<bool>& sound,
            std::string& error);

  // Removes the file once the store has every record in it; the next
  // record starts a new file with a new id.
  bool Remove(std::string& error);

  // The line of a record and back (without the checksum); for the tests.
  static std::string Encode(const StoreRecord& record);
  static bool Decode(std::string_view line, StoreRecord& out);

 private:
  bool ReadExisting(std::string& text, std::string& error);
  bool Parse(const std::string& text, std::int64_t through, std::vector<Entry>& out,
             std::vector<std::string>& notes, std::string& error);
  bool Create(std::string& error);

  std::string path_;
  std::string id_;
  int fd_ = -1;
  int lockFd_ = -1;    // PATH.lock, flocked while this process uses the file
  std::string claimError_;
  bool claimAgain_ = true;  // the claim failed for want of the folder, not for another process
  std::int64_t size_ = 0;
  bool torn_ = false;  // a failed append left part of a line that could not be cut away
};

}  // namespace kelvaro::host
