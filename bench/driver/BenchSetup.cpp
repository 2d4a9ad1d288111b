/*
 * Finds two paths for the benchmarks, giving an empty string when there is none.
 */
#include "BenchSetup.h"

#include <filesystem>

namespace kelvaro::bench {

std::string TmpfsParent() {
  std::error_code ignored;
  return std::filesystem::is_directory("/dev/shm", ignored) ? "/dev/shm" : std::string();
}

std::string TraceFileIn(const std::string& dir) {
  std::error_code ignored;
  // An unopenable folder gives an empty range; among several traces, which comes first is
  // unspecified.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
    if (entry.path().extension() == ".trace") return entry.path().string();
  return std::string();
}

}  // namespace kelvaro::bench
