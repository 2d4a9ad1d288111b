// What the trace file alone costs: for each line the driver wrote, the
// bare system calls that writing a line needs (open, seek to the end, the
// line, CR LF, close) and nothing else.  No program that keeps this trace
// can be faster, so the driver's rate is measured against it.
#pragma once

#include <string>
#include <vector>

namespace kelvaro::bench {

class TraceFloor {
 public:
  // Takes the lines of a trace file the driver wrote (each without its
  // CR LF), to be written again with the same bytes and lengths.
  explicit TraceFloor(std::vector<std::string> lines) : lines_(std::move(lines)) {}

  // Appends every line to path, one open, seek, two writes and close each.
  // Returns false when a call failed.
  bool Write(const std::string& path) const;

  size_t Lines() const { return lines_.size(); }

 private:
  std::vector<std::string> lines_;
};

// The lines of a trace file, split at CR LF (a line's own line feeds stay
// in it); empty when the file cannot be read.
std::vector<std::string> ReadTraceLines(const std::string& path);

}  // namespace kelvaro::bench
