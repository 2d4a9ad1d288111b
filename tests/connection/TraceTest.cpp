// The trace file: one CR LF terminated line per call in a file named after
// the local date, beside the host's executable; failures go to the host's
// event log and never to the caller.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "connection/Trace.h"
#include "platform/TraceDirectory.h"
#include "support/FakeHost.h"

namespace kelvaro {
namespace {

using testing::FakeHost;

TEST(Trace, LineFormsByDirection) {
  struct Case {
    int direction;
    std::string text;
    std::string line;
    const char* why;
  };
  // The NUL case passes its length, 30, because a plain literal would end at the NUL after 14
  // bytes: 13 for "09:05:07 RX: ", 3 for the text, 1 blank, 11 for the dump and 2 for CR LF.
  const Case cases[] = {
      {TracePlain, "Pokretanje komunikacije", "09:05:07 Pokretanje komunikacije\r\n", "plain"},
      {3, "x", "09:05:07 x\r\n", "unknown directions are plain"},
      {-1, "x", "09:05:07 x\r\n", "negative directions are plain"},
      {TraceReceived, "<A\x9A", "09:05:07 RX: <A\x9A (3C 41 9A )\r\n", "dump of unsigned bytes, trailing blank"},
      {TraceSent, "ab\n", "09:05:07 TX: ab\n (61 62 0A )\r\n", "a line feed in the text breaks the line"},
      {TraceReceived, "", "09:05:07 RX:  ()\r\n", "empty RX text"},
      {TraceReceived, std::string("a\0b", 3), std::string("09:05:07 RX: a\0b (61 00 62 )\r\n", 30),
       "a NUL byte is written and dumped too"},
  };
  for (const auto& c : cases) {
    // A new host for each case keeps the earlier lines out, so the whole file can be compared with
    // one line.
    FakeHost host;
    WriteTrace(host.context, c.direction, c.text);
    EXPECT_EQ(host.ReadTrace(), c.line) << c.why;
    EXPECT_EQ(host.Count("LogEvent"), 0) << c.why;
  }
}

// The dump is written several bytes at a time: every length around that
// step, and every byte value, must come out as one "XX " each; so must a
// line too long for the room a line usually gets.
TEST(Trace, DumpOfEveryLengthAndByteValue) {
  // Eight descending runs of 256 values give 2048 bytes, the longest length tried below.
  std::string all;
  for (int round = 0; round < 8; ++round)
    for (int byte = 255; byte >= 0; --byte) all += static_cast<char>(byte);
  for (size_t length : {1, 2, 3, 4, 5, 7, 8, 9, 256, 1019, 1020, 2048}) {
    // Taking the tail means every text ends in byte 00: length 3 gives 02 01 00, and from 256 on
    // every byte value occurs.
    const std::string text = all.substr(all.size() - length);
    std::string dump;
    // Unsigned matters here: a negative char would be sign-extended and print as FFFFFFXX,
    // overrunning the two digits, blank and NUL that hex has room for.
    for (unsigned char byte : text) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02X ", byte);
      dump += hex;
    }
    FakeHost host;
    WriteTrace(host.context, TraceSent, text);
    EXPECT_EQ(host.ReadTrace(), "09:05:07 TX: " + text + " (" + dump + ")\r\n") << length;
  }
}

TEST(Trace, AppendsToAnExistingFileAndNamesItAfterTheInterface) {
  FakeHost host;
  host.context.interfaceName = "PBX";
  host.context.interfaceNumber = 1;
  {
    // The inner scope closes the stream, so its line is on disk before the first append. Binary
    // mode keeps CR LF as written.
    std::ofstream existing(host.TracePath(), std::ios::binary);
    existing << "earlier\r\n";
  }
  WriteTrace(host.context, TracePlain, "one");
  WriteTrace(host.context, TracePlain, "two");
  EXPECT_EQ(host.ReadTrace(), "earlier\r\n09:05:07 one\r\n09:05:07 two\r\n");

  host.context.interfaceName = "SIP";
  // A negative number keeps its sign after the separating dash, hence the two dashes in "SIP--12"
  // below.
  host.context.interfaceNumber = -12;
  WriteTrace(host.context, TracePlain, "x");
  std::ifstream other(host.PathIn("20080314-SIP--12.trace"));
  EXPECT_TRUE(other.good());
}

TEST(Trace, FirstLineAfterMidnightStartsTheNextDaysFile) {
  FakeHost host;
  // The file is chosen from the host's clock at each call, so one second's step from 23:59:59 to
  // 00:00:00 is enough to change it.
  host.localTime = {2008, 3, 14, 23, 59, 59};
  WriteTrace(host.context, TracePlain, "before");
  host.localTime = {2008, 3, 15, 0, 0, 0};
  WriteTrace(host.context, TracePlain, "after");
  EXPECT_EQ(host.ReadTrace("20080314"), "23:59:59 before\r\n");
  EXPECT_EQ(host.ReadTrace("20080315"), "00:00:00 after\r\n");
}

TEST(Trace, UnwritableDirectoryIsReportedOnEveryCallWithTheLinesTime) {
  FakeHost host;
  // The directory is never created, so opening the file fails on both calls.
  host.executablePath = host.PathIn("missing-dir") + platform::kPathSeparator + "fo-host";
  WriteTrace(host.context, TracePlain, "one");
  // Moving the clock from second 7 to 9 shows that the second event carries the time of its own
  // call, not that of the first failure.
  host.localTime.second = 9;
  WriteTrace(host.context, TraceSent, "two");
  // This has to be an ASSERT: the next check indexes the second LogEvent call, which must exist.
  ASSERT_EQ(host.Events(), (std::vector<std::string>{"Nije uspjelo zapisivanje u TRACE datoteku",
                                                     "Nije uspjelo zapisivanje u TRACE datoteku"}));
  EXPECT_EQ(testing::DateText(host.CallsNamed("LogEvent")[1]->dates[0]), "14.03.2008 09:05:09");
}

TEST(Trace, ExecutablePathWithoutSeparatorMeansTheWorkingDirectory) {
  FakeHost host;
  host.executablePath = "fo-host";
  const std::filesystem::path cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is moved only around the one call
  // and put back before the checks.
  std::filesystem::current_path(host.traceDir);
  WriteTrace(host.context, TracePlain, "here");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(host.ReadTrace(), "09:05:07 here\r\n");
  EXPECT_EQ(host.Count("LogEvent"), 0);
}

}  // namespace
}  // namespace kelvaro
