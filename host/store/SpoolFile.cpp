/*
 * Keeps store records as checksummed lines in an append-only file, so that they can be read back
 * after a crash. Append claims the lock if need be, makes the file on first use and returns each
 * line's byte span, which Read later turns back into a record. For a file that is already there,
 * ReadExisting loads it and checks the header, and Parse walks the lines behind it. They share
 * fd_, size_ (where the next line starts) and torn_ without a mutex, so calls must not overlap;
 * the lock file keeps other processes out.
 */
#include "store/SpoolFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace kelvaro::host {
namespace {

// The header line is this text, then the file's id up to the line feed. ReadExisting refuses a
// file that starts otherwise, so a change here shuts out the files already written.
constexpr std::string_view kMagic = "kelvaro-spool 1 ";

// Decode looks a line's type up in this list: a kind missing here could be written by Encode but
// its line would be refused when read back.
const RecordKind kKinds[] = {RecordKind::Call,         RecordKind::RoomStatus,    RecordKind::WakeUpStatus,
                             RecordKind::Request,      RecordKind::RequestError,  RecordKind::RequestUnsent,
                             RecordKind::Event,        RecordKind::LinkChange,    RecordKind::RequestQueued};

// The common reflected CRC-32, with a table built once on first use. Lines already on disk are
// checked against it, so its result must stay the same for the same bytes.
std::uint32_t Crc32(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Fills from the last digit backwards and keeps leading zeros: 0x1a gives 0000001a. The fixed
// width lets readers find the body at offset 9.
std::string Hex8(std::uint32_t value) {
  static const char digits[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i, value >>= 4) out[static_cast<size_t>(i)] = digits[value & 0xF];
  return out;
}

// Tabs and line feeds separate the parts of a line, so a value that holds
// them (an event's text may) has them escaped.
void Escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
}

// Undoes Escaped and refuses what it cannot have written: a backslash at the very end, or one
// before an unknown letter. On false, out may hold a part of the value.
bool Unescaped(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      default: return false;
    }
  }
  return true;
}

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Carries on after a short write or a signal. A false return may leave some of the bytes in the
// file, which the caller has to clean up.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of nothing sets no errno, and the callers build their message from it.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A new or removed name is durable only once its directory is synced.
void SyncDirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // A bare name belongs to the current directory, and "/x" to the root, where the part before the
  // slash would be empty.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

SpoolFile::~SpoolFile() {
  if (fd_ >= 0) ::close(fd_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

// The lock is on a file of its own because Remove unlinks the spool file and Create makes another:
// a lock on the spool file itself would stay with the old one. It is held for as long as lockFd_
// is open, and LOCK_NB makes a taken lock an immediate refusal instead of a wait.
bool SpoolFile::Claim(std::string& error) {
  const std::string lock = path_ + ".lock";
  lockFd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (lockFd_ >= 0 && ::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) return true;
  error = lockFd_ < 0 ? ErrnoText(("cannot make the spool file's lock " + lock).c_str())
          : errno == EWOULDBLOCK ? "the spool file " + path_ + " is in use by another process (a host on the same store)"
                                 : ErrnoText(("cannot lock " + lock).c_str());
  // A lock held elsewhere is final for this object; any other failure, such as a missing folder,
  // lets Append try again.
  claimAgain_ = lockFd_ < 0 || errno != EWOULDBLOCK;
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
  claimError_ = error;
  return false;
}

// A record's line: its type, when the host got it, then for each field its
// name and its value with a letter for its type (n null, i integer,
// d number, s text, b true or false), all separated by tabs.  Numbers are
// written so that they read back to the same double.
std::string SpoolFile::Encode(const StoreRecord& record) {
  std::string out = RecordTypeName(record.Kind());
  out += '\t';
  out += record.ReceivedAt();
  for (const StoreRecord::Field& field : record.Fields()) {
    out += '\t';
    Escaped(out, field.name);
    out += '\t';
    // Room enough for both kinds: a long long takes at most 20 characters, and the shortest form
    // of a double at most 24, as in -1.7976931348623157e+308.
    char number[32];
    if (std::holds_alternative<std::monostate>(field.value)) {
      out += 'n';
    } else if (auto* i = std::get_if<long long>(&field.value)) {
      out += 'i';
      out.append(number, std::to_chars(number, number + sizeof number, *i).ptr);
    } else if (auto* d = std::get_if<double>(&field.value)) {
      out += 'd';
      out.append(number, std::to_chars(number, number + sizeof number, *d).ptr);
    } else if (auto* s = std::get_if<std::string>(&field.value)) {
      out += 's';
      Escaped(out, *s);
    } else {
      out += std::get<bool>(field.value) ? "b1" : "b0";
    }
  }
  return out;
}

bool SpoolFile::Decode(std::string_view line, StoreRecord& out) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t tab = line.find('\t', start);
    parts.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  // The type and the time, then pairs of name and value: a record with three fields has 8 parts,
  // and an odd count means a part was lost.
  if (parts.size() < 2 || parts.size() % 2 != 0) return false;
  const RecordKind* kind = nullptr;
  for (const RecordKind& k : kKinds)
    if (parts[0] == RecordTypeName(k)) kind = &k;
  if (kind == nullptr) return false;
  StoreRecord record(*kind);
  record.SetReceivedAt(std::string(parts[1]));
  std::string name, text;
  for (size_t i = 2; i < parts.size(); i += 2) {
    const std::string_view value = parts[i + 1];
    if (!Unescaped(parts[i], name) || value.empty()) return false;
    const std::string_view rest = value.substr(1);
    switch (value[0]) {
      case 'n':
        if (!rest.empty()) return false;
        record.TextOrNull(name, "");
        break;
      case 'i': {
        long long n = 0;
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
        // The number must fill the whole value: "12x" stops at the x and is refused.
        if (ec != std::errc() || end != rest.data() + rest.size()) return false;
        record.Integer(name, n);
        break;
      }
      case 'd': {
        double d = 0;
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), d);
        if (ec != std::errc() || end != rest.data() + rest.size()) return false;
        record.Number(name, d);
        break;
      }
      case 's':
        if (!Unescaped(rest, text)) return false;
        record.Text(name, text);
        break;
      case 'b':
        if (rest != "0" && rest != "1") return false;
        record.Bool(name, rest == "1");
        break;
      default: return false;
    }
  }
  // Set only once every field has been read, so a refused line leaves out untouched.
  out = std::move(record);
  return true;
}

bool SpoolFile::ReadExisting(std::string& text, std::string& error) {
  fd_ = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd_ < 0) {
    // No file is no error: fd_ stays -1 and the first Append makes one.
    if (errno == ENOENT) return true;
    error = ErrnoText(("cannot open the spool file " + path_).c_str());
    return false;
  }
  char buffer[65536];
  for (;;) {
    // Reads at the length gathered so far, so text must come in empty.
    const ssize_t n = ::pread(fd_, buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = ErrnoText(("cannot read the spool file " + path_).c_str());
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  size_ = static_cast<std::int64_t>(text.size());
  const size_t newline = text.find('\n');
  // True for an empty file as well as for one that ends within the magic.
  if (newline == std::string::npos && std::string_view(kMagic).substr(0, text.size()) == text) {
    // Cut short while it was made: it never held a record.
    ::close(fd_);
    fd_ = -1;
    size_ = 0;
    ::unlink(path_.c_str());
    SyncDirectoryOf(path_);
    return true;
  }
  // The last test refuses an empty id. A match of the magic, which holds no line feed, also puts
  // the newline behind it, so the id's length below cannot wrap.
  if (newline == std::string::npos || text.compare(0, kMagic.size(), kMagic) != 0 ||
      newline == kMagic.size()) {
    error = "the spool file " + path_ + " is not one of kelvaro-host's; move it away";
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  id_ = text.substr(kMagic.size(), newline - kMagic.size());
  return true;
}

bool SpoolFile::Parse(const std::string& text, std::int64_t through, std::vector<Entry>& out,
                      std::vector<std::string>& notes, std::string& error) {
  size_t pos = text.find('\n') + 1;
  while (pos < text.size()) {
    const size_t newline = text.find('\n', pos);
    const bool last = newline == std::string::npos || newline + 1 == text.size();
    const std::string_view line(text.data() + pos, (newline == std::string::npos ? text.size() : newline) - pos);
    const std::int64_t end = newline == std::string::npos ? static_cast<std::int64_t>(text.size())
                                                          : static_cast<std::int64_t>(newline + 1);
    StoreRecord record(RecordKind::Event);
    // A sound line is 8 hex digits, a space and a body of at least one byte whose checksum agrees
    // and which decodes. Without its line feed even a matching line counts as unsound.
    const bool sound = newline != std::string::npos && line.size() > 9 && line[8] == ' ' &&
                       Hex8(Crc32(line.substr(9))) == line.substr(0, 8) && Decode(line.substr(9), record);
    if (!sound && last) {
      // What a crash in mid-append leaves: never acknowledged, cut away.
      if (::ftruncate(fd_, static_cast<off_t>(pos)) != 0 || ::fdatasync(fd_) != 0) {
        error = ErrnoText(("cannot cut the torn last line of the spool file " + path_).c_str());
        return false;
      }
      size_ = static_cast<std::int64_t>(pos);
      notes.push_back("the spool file " + path_ + " ended in a torn line (" + std::to_string(line.size()) +
                      " bytes at offset " + std::to_string(pos) + "), cut away: a record never acknowledged");
      break;
    }
    if (!sound) {
      notes.push_back("ALARM: the spool file " + path_ + " has a damaged line at offset " + std::to_string(pos) +
                      ", skipped: " + std::string(line.substr(0, 200)));
    } else if (end > through) {
      // The offset through lies just after the last record applied: with through at 200, a line
      // ending at 200 is passed over and the next one is kept.
      out.push_back(Entry{std::move(record), Span{static_cast<std::int64_t>(pos), end}});
    }
    pos = static_cast<size_t>(end);
  }
  return true;
}

bool SpoolFile::Create(std::string& error) {
  unsigned char random[8] = {};
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    error = ErrnoText("no random id for the spool file");
    return false;
  }
  std::string id;
  // Each byte gives the last two of its eight digits, so the id is 16 hex digits long.
  for (unsigned char b : random) id += Hex8(b).substr(6);
  // Guests' calls are personal data, as in the store.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0640);
  if (fd_ < 0) {
    error = ErrnoText(("cannot make the spool file " + path_).c_str());
    return false;
  }
  const std::string header = std::string(kMagic) + id + "\n";
  // The header is synced whatever Append was asked, and a file without a whole header is removed
  // again.
  if (!WriteAll(fd_, header) || ::fdatasync(fd_) != 0) {
    error = ErrnoText(("cannot write the spool file " + path_).c_str());
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
    return false;
  }
  SyncDirectoryOf(path_);
  id_ = id;
  size_ = static_cast<std::int64_t>(header.size());
  return true;
}

bool SpoolFile::Append(const std::vector<const StoreRecord*>& records, bool sync, std::vector<Span>& spans,
                       std::string& error) {
  // A folder that was missing at start may be there now; a file another
  // process uses stays its.
  if (lockFd_ < 0 && (!claimAgain_ || !Claim(error))) {
    error = claimError_;
    return false;
  }
  if (fd_ < 0 && !Create(error)) return false;
  // After a part line that could not be cut away, a line feed of its own,
  // so that the next record does not join it.
  std::string lines = torn_ ? "\n" : "";
  spans.clear();
  for (const StoreRecord* record : records) {
    const std::string body = Encode(*record);
    // Offsets count from the file's start and include a leading line feed, if any. Behind a new
    // file's 33-byte header, a body of 40 bytes makes a line of 50 and the span 33 to 83; the next
    // starts at 83.
    const std::int64_t start = size_ + static_cast<std::int64_t>(lines.size());
    lines += Hex8(Crc32(body));
    lines += ' ';
    lines += body;
    lines += '\n';
    spans.push_back(Span{start, size_ + static_cast<std::int64_t>(lines.size())});
  }
  // The batch goes out as one buffer with at most one sync, so its records succeed or fail
  // together.
  if (WriteAll(fd_, lines) && (!sync || ::fdatasync(fd_) == 0)) {
    size_ += static_cast<std::int64_t>(lines.size());
    torn_ = false;
    return true;
  }
  // Taken before the calls below can change errno.
  error = ErrnoText(("cannot write the spool file " + path_).c_str());
  // Nothing half: what went in is cut away again.  Should the cut fail
  // too, the part left fails its checksum and is skipped at replay; it was
  // never acknowledged.
  if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
    struct stat now {};
    // The file is opened with O_APPEND, so the next write lands at its real end; size_ must follow
    // it or the next spans would be off.
    if (::fstat(fd_, &now) == 0) size_ = static_cast<std::int64_t>(now.st_size);
    torn_ = true;
  }
  return false;
}

bool SpoolFile::Read(const std::vector<Span>& spans, std::vector<StoreRecord>& out, std::vector<bool>& sound,
                     std::string& error) {
  out.clear();
  sound.clear();
  // One read for each run of lines that follow each other: a batch of the
  // replay is one, the requests' lines among many calls are one each,
  // without the calls between them.
  std::string bytes;
  for (std::size_t first = 0; first < spans.size();) {
    std::size_t last = first;
    while (last + 1 < spans.size() && spans[last + 1].start == spans[last].end) ++last;
    // Spans 33-83, 83-120 and 200-260 take two reads: 87 bytes from 33, then 60 from 200.
    const std::int64_t from = spans[first].start, to = spans[last].end;
    bytes.assign(static_cast<size_t>(to - from), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n =
          ::pread(fd_, bytes.data() + got, bytes.size() - got, static_cast<off_t>(from) + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n == 0 ? "the spool file " + path_ + " is shorter than it was written"
                       : ErrnoText(("cannot read the spool file " + path_).c_str());
        return false;
      }
      got += static_cast<size_t>(n);
    }
    for (std::size_t i = first; i <= last; ++i) {
      const Span& span = spans[i];
      // The span's last byte is the line feed, which the checksum does not cover.
      const std::string_view line(bytes.data() + (span.start - from), static_cast<size_t>(span.end - span.start - 1));
      StoreRecord record(RecordKind::Event);
      const bool ok = line.size() > 9 && line[8] == ' ' && Hex8(Crc32(line.substr(9))) == line.substr(0, 8) &&
                      Decode(line.substr(9), record);
      // A damaged line still gets an entry, an empty event marked false in sound, so that out[i]
      // and sound[i] both belong to spans[i].
      out.push_back(std::move(record));
      sound.push_back(ok);
    }
    first = last + 1;
  }
  return true;
}

// Forgets the file but keeps the lock, so the next Append makes a new file with a new id. Spans
// handed out earlier mean nothing after this. A file already gone counts as removed.
bool SpoolFile::Remove(std::string& error) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  id_.clear();
  size_ = 0;
  torn_ = false;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    error = ErrnoText(("cannot remove the spool file " + path_).c_str());
    return false;
  }
  SyncDirectoryOf(path_);
  return true;
}

}  // namespace kelvaro::host
