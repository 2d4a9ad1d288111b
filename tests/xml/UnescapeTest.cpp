#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "xml/Unescape.h"

namespace kelvaro {
namespace {

TEST(Unescape, ReferencesOfTable) {
  const struct {
    const char* source;
    const char* result;
  } cases[] = {
      {"a&lt;b&amp;c&gt;&apos;&quot;", "a<b&c>'\""},
      {"&#65;&#x42;", "AB"},
      {"&#x9a;&#232;", "\x9A\xE8"},      // cp1250 bytes above 0x7F
      {"&#255;&#256;", "\xFF&#256;"},    // one byte a character
      {"&#X41;", "&#X41;"},              // upper-case X is no hex prefix
      {"&#12345678;", "&#12345678;"},    // ';' too far behind the prefix
      {"&#1234567;", "&#1234567;"},      // in reach, but no byte for 54,919
      {"&#0000065;", "A"},               // seven digits are in reach
      {"&#0;", "&#0;"},
      {"&#65536;", "&#65536;"},          // low 16 bits are 0
      {"&#65601;", "A"},                 // low 16 bits are 65
      {"&#65", "&#65"},                  // no ';'
      {"&#;", "&#;"},
      {"&# 65;&#+66;", "AB"},            // strtol's blanks and sign
      {"&#-65;", "&#-65;"},
      {"&#65x;", "A"},                   // conversion stops at the first non-digit
      {"&#x0x43;", "C"},                 // strtol's own 0x in base 16
      {"&lt", "&lt"},                    // at the very end, no ';'
      {"&nbsp;", "&nbsp;"},
      {"&", "&"},
      {"a & b &amp", "a & b &amp"},
      {"&&amp;", "&&"},
      {"no references", "no references"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(UnescapeText(c.source, -1), c.result);
  }
}

TEST(Unescape, LengthBoundsTheSource) {
  EXPECT_EQ(UnescapeText("&lt;", 0), "");
  EXPECT_EQ(UnescapeText("&lt;", 3), "&lt") << "the ';' lies outside";
  EXPECT_EQ(UnescapeText("&#65;", 4), "&#65");
  EXPECT_EQ(UnescapeText("a&amp;b", 6), "a&");
  EXPECT_EQ(UnescapeText("&#x", 3), "&#x");
  EXPECT_EQ(UnescapeText(nullptr, -1), "");
  // Bytes past the length are never looked at, even a ';' right behind.
  const char unterminated[] = {'&', '#', '6', '5'};
  EXPECT_EQ(UnescapeText(unterminated, 4), "&#65");
}

TEST(Unescape, ProcessLocaleDoesNotChangeTheResult) {
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, "C.UTF-8");
  EXPECT_EQ(UnescapeText("&#232;&#x9A;", -1), "\xE8\x9A");
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
}  // namespace kelvaro
