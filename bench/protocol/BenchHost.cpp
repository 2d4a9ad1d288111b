/*
 * Sets up a fresh trace directory, a fixed clock and the basic callbacks, then replays a fed
 * stream. The callbacks are static and find their host through the context's handle, while the
 * seam is shared by the process and refers to this object until the destructor runs.
 */
#include "BenchHost.h"

#include <stdlib.h>

#include <filesystem>

#include "platform/Seam.h"

namespace kelvaro::bench {

BenchHost::BenchHost(const std::string& parent) {
  const std::filesystem::path base = parent.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(parent);
  std::string pattern = (base / "kelvaro-bench-XXXXXX").string();
  traceRoot_ = mkdtemp(pattern.data()) ? pattern : std::string();
  traceDir_ = traceRoot_;
  executablePath_ = traceDir_ + "/fo-host";
  auto& seam = platform::CurrentSeam();
  seam.clockMs = [] { return uint32_t{1000}; };
  seam.localNow = [] { return platform::CivilTime{2008, 3, 14, 9, 5, 7}; };
  // Reads the member at each call, so DisableTraces takes effect after construction too.
  seam.executablePath = [this] { return executablePath_; };

  context.hostHandle = this;
  context.ReadByte = &BenchHost::ReadByte;
  context.SendData = &BenchHost::SendData;
  context.LogEvent = &BenchHost::LogEvent;
  context.interfaceName = "PBX";
  context.interfaceNumber = 1;
}

BenchHost::~BenchHost() {
  // Comes first because the seam's lambda captured this object.
  platform::UseRealMachine();
  std::error_code ignored;
  std::filesystem::remove_all(traceRoot_, ignored);
}

void BenchHost::Feed(std::string stream, bool pauses) {
  stream_ = std::move(stream);
  next_ = 0;
  pauses_ = pauses;
  pauseNow_ = false;
}

void BenchHost::RemoveTraces() const {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(traceDir_, ignored))
    std::filesystem::remove(entry.path(), ignored);
}

int BenchHost::ReadByte(void* handle, unsigned char* out) {
  BenchHost& host = *static_cast<BenchHost*>(handle);
  // With pauses, the stream "ab" gives a, 1, b, 1, and then 1 on every call; out is left untouched
  // whenever 1 is returned.
  if (host.pauseNow_ || host.next_ >= host.stream_.size()) {
    host.pauseNow_ = false;
    return 1;
  }
  *out = static_cast<unsigned char>(host.stream_[host.next_++]);
  host.pauseNow_ = host.pauses_;
  return 0;
}

int BenchHost::SendData(void*, const char*, int) { return 0; }

int BenchHost::LogEvent(void* handle, const DateTime*, const char*) {
  ++static_cast<BenchHost*>(handle)->events;
  return 0;
}

}  // namespace kelvaro::bench
