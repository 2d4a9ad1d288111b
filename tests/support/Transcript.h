// Transcripts of what a scripted run made the driver do, compared across
// platforms: every build writes its own into the test's working directory,
// and a build run with KELVARO_NATIVE_TRANSCRIPTS naming the folder where
// the native Linux build wrote its transcripts (scripts/test does so for
// the Windows builds) must match them byte for byte.  The driver's
// traffic, host calls and trace lines are the same on every platform; only
// the trace file's path differs, and it is in no transcript.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace kelvaro::testing {

// text with its line breaks and backslashes written as escapes, so that a
// transcript has one line per item whatever the item holds.
inline std::string EscapedLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  out += '\n';
  return out;
}

// Writes text as the transcript `name` in the working directory and, when
// KELVARO_NATIVE_TRANSCRIPTS is set, expects it to equal the native build's.
inline void CheckTranscript(const std::string& name, const std::string& text) {
  {
    std::ofstream file(name, std::ios::binary | std::ios::trunc);
    file << text;
    EXPECT_TRUE(file.good()) << "could not write the transcript " << name;
  }
  const char* native = std::getenv("KELVARO_NATIVE_TRANSCRIPTS");
  if (native == nullptr || *native == '\0') return;
  std::ifstream file(std::string(native) + "/" + name, std::ios::binary);
  ASSERT_TRUE(file.good()) << "no transcript " << name << " in " << native << " (run the native build's tests first)";
  std::stringstream content;
  content << file.rdbuf();
  const std::string expected = content.str();
  if (expected == text) return;
  // Report the first line where they part.
  std::istringstream want(expected), got(text);
  std::string wantLine, gotLine;
  for (size_t line = 1;; ++line) {
    const bool moreWanted = static_cast<bool>(std::getline(want, wantLine));
    const bool moreGot = static_cast<bool>(std::getline(got, gotLine));
    if (moreWanted && moreGot && wantLine == gotLine) continue;
    ADD_FAILURE() << name << " differs from the native build's at line " << line
                  << "\n  native: " << (moreWanted ? wantLine : "<end>") << "\n  here:   " << (moreGot ? gotLine : "<end>");
    return;
  }
}

}  // namespace kelvaro::testing
