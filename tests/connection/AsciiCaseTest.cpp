/*
 * Runs a table of searches through FindNoCase, comparing each returned index with the expected
 * one, where -1 means not found. The index counts from the beginning of the haystack, not from the
 * start position. Together the rows fix the limits of the folding, which covers ASCII letters
 * only, and the treatment of start positions before, at and beyond the end.
 */
#include "connection/AsciiCase.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace kelvaro {
namespace {

struct FindCase {
  const char* reason;
  // A std::string carries its own length, so a row can hold NUL bytes.
  std::string needle;
  std::string haystack;
  long start;
  long found;
};

// Names the case by its reason in test listings.
void PrintTo(const FindCase& c, std::ostream* out) { *out << c.reason; }

class FindNoCaseTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindNoCaseTest, Finds) {
  const FindCase& c = GetParam();
  EXPECT_EQ(FindNoCase(c.needle, c.haystack, c.start), c.found) << c.reason;
}

// In the last row "<Ms" matches at 0 and then fails on '<' against 'g', so the search has to
// resume and find 3. The literal "\x9A" "a" is split because a hex escape would otherwise take the
// letter as another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindNoCaseTest,
    ::testing::Values(
        FindCase{"small needle, capital haystack", "<msg ", "ab<MSG x", 0, 2},
        FindCase{"mixed case both ways", "</MsG>", "x</mSg>", 0, 1},
        FindCase{"needle beginning with a letter", "msg", "xxMSg", 0, 2},
        FindCase{"start at the match", "<msg ", "ab<MSG x", 2, 2},
        FindCase{"start past the match", "<msg ", "ab<MSG x", 3, -1},
        FindCase{"second occurrence from start", "ab", "abxab", 1, 3},
        FindCase{"match at the very end", "</Msg>", "...</MSG>", 0, 3},
        FindCase{"match cut off by the end", "</Msg>", "...</MSG", 0, -1},
        FindCase{"start at the end", "a", "abc", 3, -1},
        FindCase{"start beyond the end", "a", "abc", 4, -1},
        FindCase{"empty needle at the end", "", "abc", 3, 3},
        FindCase{"empty needle beyond the end", "", "abc", 4, -1},
        FindCase{"negative start counts as 0", "b", "abc", -5, 1},
        FindCase{"needle longer than haystack", "abcd", "abc", 0, -1},
        FindCase{"cp1250 letters are not folded", "\xE8", "\xC8", 0, -1},
        FindCase{"bytes above 0x7F match exactly", "\x9A" "a", "x\x9A" "A", 0, 1},
        FindCase{"only A-Z fold: '[' is not '{'", "[", "{", 0, -1},
        FindCase{"NUL bytes are ordinary", std::string("\0<M", 3), std::string("x\0<m", 4), 0, 1},
        FindCase{"partial match then the real one", "<Msg ", "<Ms<Msg ", 0, 3}));

}  // namespace
}  // namespace kelvaro
