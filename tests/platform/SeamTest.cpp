// The real machine's side of the seam: the executable's path, read once per
// process, is the same for every caller and every thread.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/Seam.h"

namespace kelvaro::platform {
namespace {

TEST(Seam, RealMachineNamesThisExecutableForEveryCallerAndThread) {
  UseRealMachine();
  std::error_code error;
  const std::string expected = std::filesystem::read_symlink("/proc/self/exe", error).string();
  ASSERT_FALSE(error) << error.message();

  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (std::string& path : seen) threads.emplace_back([&path] { path = CurrentSeam().executablePath(); });
  for (std::thread& thread : threads) thread.join();
  for (const std::string& path : seen) EXPECT_EQ(path, expected);
  EXPECT_EQ(CurrentSeam().executablePath(), expected);
}

}  // namespace
}  // namespace kelvaro::platform
