#include "driver/Trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "driver/EventLog.h"
#include "platform/DateTimeValue.h"
#include "platform/TraceDirectory.h"

namespace kelvaro {
namespace {

const char kTraceFailure[] = "Nije uspjelo zapisivanje u TRACE datoteku";

void AppendHexDump(std::string& line, std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  line.reserve(line.size() + bytes.size() * 3 + 3);
  for (unsigned char byte : bytes) {
    line.push_back(kDigits[byte >> 4]);
    line.push_back(kDigits[byte & 0x0F]);
    line.push_back(' ');
  }
}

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
  const DateTime now = platform::CurrentLocalTime();
  // An empty directory (no separator in the executable's path, or no path
  // at all) means the working directory, not the root of the file system.
  std::string fileName = platform::HostExecutableDirectory();
  if (!fileName.empty()) fileName += platform::kPathSeparator;
  fileName += platform::FormatDateTime(now, "%Y%m%d") + "-" +
              (context.interfaceName ? context.interfaceName : "") + "-" +
              std::to_string(context.interfaceNumber) + ".trace";

  int fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    LogEvent(context, now, kTraceFailure);
    return;
  }

  std::string line = platform::FormatDateTime(now, "%H:%M:%S");
  switch (direction) {
    case TraceReceived: line += " RX: "; break;
    case TraceSent: line += " TX: "; break;
    default: line += ' '; break;
  }
  line.append(text);
  if (direction == TraceReceived || direction == TraceSent) {
    line += " (";
    AppendHexDump(line, text);
    line += ')';
  }

  // The line and its CR LF go out as two writes, as readers of these files
  // have always seen them; seeking to the end before each keeps appending
  // right when another process has written meanwhile.
  bool ok = ::lseek(fd, 0, SEEK_END) >= 0 && WriteAll(fd, line.data(), line.size()) &&
            ::lseek(fd, 0, SEEK_END) >= 0 && WriteAll(fd, "\r\n", 2);
  if (!ok) LogEvent(context, now, kTraceFailure);
  ::close(fd);
}

}  // namespace kelvaro
