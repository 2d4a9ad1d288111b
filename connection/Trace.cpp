#include "connection/Trace.h"

#include <cstring>
#include <memory>
#include <string>

#include "connection/EventLog.h"
#include "platform/AppendLine.h"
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

// Writes the dump of bytes at out, which has room for three bytes per byte
// and one more, and returns its end.  Each byte's copy spills one byte that
// the next one overwrites (a push_back per digit had cost more than the
// system calls of the whole line); four bytes a round, so that the loop's
// own counting is shared by four.
char* WriteHexDump(char* out, std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = in + bytes.size();
  for (; end - in >= 4; in += 4, out += 12) {
    std::memcpy(out, kHexDump.entries[in[0]], 4);
    std::memcpy(out + 3, kHexDump.entries[in[1]], 4);
    std::memcpy(out + 6, kHexDump.entries[in[2]], 4);
    std::memcpy(out + 9, kHexDump.entries[in[3]], 4);
  }
  for (; in != end; ++in, out += 3) std::memcpy(out, kHexDump.entries[*in], 4);
  return out;
}

char* WriteText(char* out, std::string_view text) {
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Lines up to this long (those of every message of usual size) are built on
// the stack: the allocation of a line of a few KiB had been the dearest of
// a message's handling.  Longer ones get room on the heap.
constexpr size_t kStackLineRoom = 4096;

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

  const bool dumped = direction == TraceReceived || direction == TraceSent;
  std::string clock;  // "hh:mm:ss", within the string's own room
  if (dated) platform::AppendDateTime(clock, civil, "%H:%M:%S");
  std::string_view marker = " ";
  if (direction == TraceReceived) marker = " RX: ";
  if (direction == TraceSent) marker = " TX: ";
  // The dump's last byte spills one byte past it, hence the one more.
  const size_t room = clock.size() + marker.size() + text.size() + (dumped ? text.size() * 3 + 4 : 0);
  char stackRoom[kStackLineRoom];
  std::unique_ptr<char[]> heapRoom;
  if (room > sizeof stackRoom) heapRoom = std::make_unique_for_overwrite<char[]>(room);
  char* const line = heapRoom ? heapRoom.get() : stackRoom;
  char* end = WriteText(line, clock);
  end = WriteText(end, marker);
  end = WriteText(end, text);
  if (dumped) {
    end = WriteText(end, " (");
    end = WriteHexDump(end, text);
    *end++ = ')';
  }
  const auto length = static_cast<size_t>(end - line);

  // A file that cannot be opened and one that cannot be written are told to
  // the host alike; the line is lost either way.
  if (!platform::AppendLineToFile(fileName.c_str(), std::string_view(line, length)))
    LogEvent(context, now, kTraceFailure);
}

}  // namespace kelvaro
