/*
 * Reads a trace file into lines and writes them back with one open and close per line.
 */
#include "TraceFloor.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace kelvaro::bench {

bool TraceFloor::Write(const std::string& path) const {
  bool ok = true;
  for (const std::string& line : lines_) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // The old ok is tested last, so later lines are still written after a failure, which stays
    // recorded; a short write counts as one.
    ok = ::lseek(fd, 0, SEEK_END) >= 0 &&
         ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
         ::write(fd, "\r\n", 2) == 2 && ok;
    ::close(fd);
  }
  return ok;
}

std::vector<std::string> ReadTraceLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  size_t from = 0;
  // Bytes after the last CR LF are dropped.
  for (size_t end; (end = all.find("\r\n", from)) != std::string::npos; from = end + 2)
    lines.push_back(all.substr(from, end - from));
  return lines;
}

}  // namespace kelvaro::bench
