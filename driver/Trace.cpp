#include "driver/Trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "driver/EventLog.h"
#include "platform/DateTimeValue.h"
#include "platform/TraceDirectory.h"

namespace kelvaro {
namespace {

const char kTraceFailure[] = "Nije uspjelo zapisivanje u TRACE datoteku";

// "00 " to "FF ": the dump of each byte value, padded to four bytes so that
// one four-byte copy writes it.
struct HexDumpTable {
  char entries[256][4];
};

constexpr HexDumpTable MakeHexDumpTable() {
  constexpr char kDigits[] = "0123456789ABCDEF";
  HexDumpTable table{};
  for (int byte = 0; byte < 256; ++byte) {
    table.entries[byte][0] = kDigits[byte >> 4];
    table.entries[byte][1] = kDigits[byte & 0x0F];
    table.entries[byte][2] = ' ';
    table.entries[byte][3] = ' ';
  }
  return table;
}

constexpr HexDumpTable kHexDump = MakeHexDumpTable();

// Written through a pointer into room made once (a push_back per digit cost
// more than the system calls of the whole line); each byte's copy spills
// one byte that the next one overwrites, and the last spill is cut off.
// Four bytes a round, so that the loop's own counting is shared by four.
void AppendHexDump(std::string& line, std::string_view bytes) {
  const size_t at = line.size();
  line.resize(at + bytes.size() * 3 + 1);
  char* out = line.data() + at;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = in + bytes.size();
  for (; end - in >= 4; in += 4, out += 12) {
    std::memcpy(out, kHexDump.entries[in[0]], 4);
    std::memcpy(out + 3, kHexDump.entries[in[1]], 4);
    std::memcpy(out + 6, kHexDump.entries[in[2]], 4);
    std::memcpy(out + 9, kHexDump.entries[in[3]], 4);
  }
  for (; in != end; ++in, out += 3) std::memcpy(out, kHexDump.entries[*in], 4);
  line.resize(at + bytes.size() * 3);
}

// The room a line is built in, kept from one line to the next of a thread,
// so that the line of a message costs no allocation (lines of a few KiB
// were the dearest allocations of a message's handling).  More room than
// this, left by the line of a very long message, is given back after it.
constexpr size_t kKeptLineRoom = size_t{64} << 10;
thread_local std::string keptLineRoom;

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t written = ::write(fd, data, length);
    if (written < 0) return false;
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

void WriteTrace(const HostContext& context, int direction, std::string_view text) {
  // One reading of the clock names the file, stamps the line and dates a
  // failure report, so a line written at midnight cannot straddle two files.
  // It is broken down once for both formats; an invalid reading writes
  // neither date nor time.
  const DateTime now = platform::CurrentLocalTime();
  platform::CivilTime civil;
  const bool dated = platform::BreakDown(now, &civil);
  // An empty directory (no separator in the executable's path, or no path
  // at all) means the working directory, not the root of the file system.
  std::string fileName = platform::HostExecutableDirectory();
  const std::string_view interfaceName = context.interfaceName ? context.interfaceName : "";
  fileName.reserve(fileName.size() + interfaceName.size() + 40);
  if (!fileName.empty()) fileName += platform::kPathSeparator;
  if (dated) platform::AppendDateTime(fileName, civil, "%Y%m%d");
  fileName += '-';
  fileName += interfaceName;
  fileName += '-';
  fileName += std::to_string(context.interfaceNumber);
  fileName += ".trace";

  // O_APPEND: every write lands at the end of the file as it is then, even
  // when another process has written since the open.
  int fd = ::open(fileName.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    LogEvent(context, now, kTraceFailure);
    return;
  }

  const bool dumped = direction == TraceReceived || direction == TraceSent;
  // Taken out while in use: a line written meanwhile (there is none now)
  // would simply make its own room.
  std::string line = std::move(keptLineRoom);
  line.clear();
  line.reserve(16 + text.size() + (dumped ? text.size() * 3 + 4 : 0));
  if (dated) platform::AppendDateTime(line, civil, "%H:%M:%S");
  switch (direction) {
    case TraceReceived: line += " RX: "; break;
    case TraceSent: line += " TX: "; break;
    default: line += ' '; break;
  }
  line.append(text);
  if (dumped) {
    line += " (";
    AppendHexDump(line, text);
    line += ')';
  }

  // The line and its CR LF go out as two writes, as readers of these files
  // have always seen them.  The seek is not needed for the position any
  // more, but it keeps refusing what is not a file (a pipe or a terminal
  // where the trace belongs), which is reported like a failed write.
  bool ok = ::lseek(fd, 0, SEEK_END) >= 0 && WriteAll(fd, line.data(), line.size()) && WriteAll(fd, "\r\n", 2);
  ::close(fd);
  if (line.capacity() <= kKeptLineRoom) keptLineRoom = std::move(line);
  if (!ok) LogEvent(context, now, kTraceFailure);
}

}  // namespace kelvaro
