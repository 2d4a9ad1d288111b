// A fresh, empty directory for one test's files, made the same way on every
// platform the tests run on (mkdtemp is POSIX only).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>

namespace kelvaro::testing {

// Makes a new directory "<prefix>-<unique>" under root (the system's
// temporary directory when root is empty) and returns its path, or "" when
// none could be made.  create_directory answers false for a name that
// exists already, so two processes that draw the same name cannot share a
// directory.
inline std::string MakeScratchDirectory(const char* prefix, std::filesystem::path root = {}) {
  std::error_code error;
  if (root.empty()) root = std::filesystem::temp_directory_path(error);
  if (error) return std::string();
  static std::atomic<unsigned> serial{0};
  std::mt19937_64 draw(std::random_device{}() ^
                       static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate =
        root / (std::string(prefix) + "-" + std::to_string(draw() % 1000000000u) + "-" + std::to_string(serial++));
    if (std::filesystem::create_directory(candidate, error)) return candidate.string();
    if (error) return std::string();
  }
  return std::string();
}

}  // namespace kelvaro::testing
