// The real machine's side of the seam: the executable's path, read once per
// process, names this test program for every caller and every thread, and
// the trace directory is that path cut at the platform's separator.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/Seam.h"
#include "platform/TraceDirectory.h"

namespace kelvaro::platform {
namespace {

TEST(Seam, RealMachineNamesThisExecutableForEveryCallerAndThread) {
  UseRealMachine();
  const std::string expected = CurrentSeam().executablePath();
  EXPECT_EQ(std::filesystem::path(expected).stem().string(), "platform_test");
  EXPECT_TRUE(std::filesystem::is_regular_file(expected)) << expected;
  std::error_code error;
  const std::filesystem::path procSelf = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    EXPECT_EQ(expected, procSelf.string());
  }
  // Cut at the last separator, which the path has on every platform.
  const std::string directory = HostExecutableDirectory();
  EXPECT_EQ(directory + kPathSeparator + std::filesystem::path(expected).filename().string(), expected);

  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (std::string& path : seen) threads.emplace_back([&path] { path = CurrentSeam().executablePath(); });
  for (std::thread& thread : threads) thread.join();
  for (const std::string& path : seen) EXPECT_EQ(path, expected);
  EXPECT_EQ(CurrentSeam().executablePath(), expected);
}

}  // namespace
}  // namespace kelvaro::platform
