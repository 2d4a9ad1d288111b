// A host for benchmarks: it feeds ReadByte from a prepared byte stream,
// optionally answering "no byte now" after every byte, and does as little
// as possible elsewhere, so that the figures are the driver's.  The trace
// files go to a fresh directory (under the system's temporary directory, or
// under the one given), removed at the end.
#pragma once

#include <cstddef>
#include <string>

#include "kelvaro/kelvaro.h"

namespace kelvaro::bench {

class BenchHost {
 public:
  // parent: where the fresh trace directory is made; empty means the
  // system's temporary directory.
  explicit BenchHost(const std::string& parent = std::string());
  ~BenchHost();
  BenchHost(const BenchHost&) = delete;
  BenchHost& operator=(const BenchHost&) = delete;

  // Starts delivering stream from its first byte; with pauses, every byte
  // is followed by one "no byte now".
  void Feed(std::string stream, bool pauses);
  bool Exhausted() const { return next_ >= stream_.size(); }

  // Points the trace at a directory that does not exist: every line then
  // fails at its open and is reported to LogEvent (counted, not kept).
  void DisableTraces() {
    traceDir_ += "/missing";
    executablePath_ = traceDir_ + "/fo-host";
  }

  // Empties the trace directory (a benchmark may write many lines).
  void RemoveTraces() const;

  // Where the trace lines go.
  const std::string& TraceDirectory() const { return traceDir_; }

  HostContext context{};
  size_t events = 0;  // LogEvent calls

 private:
  static int ReadByte(void* handle, unsigned char* out);
  static int SendData(void* handle, const char* bytes, int length);
  static int LogEvent(void* handle, const DateTime* when, const char* text);

  std::string stream_;
  size_t next_ = 0;
  bool pauses_ = false;
  bool pauseNow_ = false;
  std::string traceRoot_;  // the temporary directory, removed at the end
  std::string traceDir_;   // where the trace lines go
  // The seam's executable path, in that directory: a copy of a string made
  // once, as the real machine's seam hands it out.
  std::string executablePath_;
};

}  // namespace kelvaro::bench
