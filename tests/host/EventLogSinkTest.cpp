// The event log on a file that stops taking bytes (a full disk, here a file
// size limit): told once per failure streak on stderr, counted, and the
// line after the streak does not end up glued to a half-written one.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/EventLogSink.h"

namespace kelvaro::host {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(EventLogSink, AFullFileIsToldOncePerStreakAndTheNextLineStartsOnItsOwn) {
  char pattern[] = "/tmp/kelvaro-log-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string path = dir + "/events.log";
  const std::string errors = dir + "/stderr";

  // Standard error into a file for the test's length.
  const int savedStderr = dup(STDERR_FILENO);
  FILE* captured = fopen(errors.c_str(), "w");
  ASSERT_NE(captured, nullptr);
  dup2(fileno(captured), STDERR_FILENO);
  signal(SIGXFSZ, SIG_IGN);  // past the limit, write() fails with EFBIG instead

  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  EventLogSink::Health failing{};
  {
    EventLogSink log(path);
    log.Host("before");
    struct stat st{};
    stat(path.c_str(), &st);
    rlimit small = saved;
    small.rlim_cur = static_cast<rlim_t>(st.st_size) + 40;  // half of the next line fits
    setrlimit(RLIMIT_FSIZE, &small);
    log.Host("a line long enough to be cut in the middle by the limit");
    log.Host("lost");
    failing = log.Status();
    setrlimit(RLIMIT_FSIZE, &saved);
    log.Host("after");
    EventLogSink::Health mended = log.Status();
    EXPECT_FALSE(mended.failing);
    EXPECT_EQ(mended.lost, 2u);
  }
  fflush(stderr);
  dup2(savedStderr, STDERR_FILENO);
  close(savedStderr);
  fclose(captured);

  EXPECT_TRUE(failing.failing);
  EXPECT_EQ(failing.lost, 2u);
  EXPECT_EQ(failing.lastError, strerror(EFBIG));
  const std::string told = Slurp(errors);
  EXPECT_EQ(Count(told, "kelvaro-host: cannot write the event log " + path + ": "), 1u) << told;
  EXPECT_EQ(Count(told, "kelvaro-host: the event log " + path + " is written again; 2 events were lost"), 1u)
      << told;

  // The fragment stays, but the next event begins a line of its own.
  std::istringstream lines(Slurp(path));
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_NE(all[0].find("[info] host: before"), std::string::npos);
  EXPECT_EQ(all[1].find("after"), std::string::npos) << "the fragment swallowed the next line";
  EXPECT_NE(all[2].find("[info] host: after"), std::string::npos);

  unlink(path.c_str());
  unlink(errors.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace kelvaro::host
