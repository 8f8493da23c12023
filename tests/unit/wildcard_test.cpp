// Names against the last component of a pattern, the split of a pattern
// into its directory and that component, and hidden names (those beginning
// with a dot), which only a pattern beginning with a dot may find.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "oracles.h"
#include "search/wildcard.h"

namespace zt::search {
namespace {

TEST(WildcardMatch, StarQuestionMarkAndLiteralBytes) {
  struct Case {
    std::string pattern;
    std::string name;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"*", "a", true},
      {"*", "abc.txt", true},
      {"*.txt", "a.txt", true},
      {"*.txt", ".txt", true},  // the star takes an empty run
      {"*.txt", "a.txt.bak", false},
      {"*.TXT", "a.txt", true},  // letters compare without regard to case
      {"a.txt", "A.TXT", true},
      {"?", "a", true},
      {"?", "ab", false},
      {"?", "", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"??", "\xc3\xa9", true},  // one byte per '?': a two-byte character takes two
      {"?", "\xc3\xa9", false},
      {"\xc3\xa9", "\xc3\x89", false},  // only ASCII letters fold
      {"*a*b", "xaxxb", true},
      {"*ab", "aab", true},
      {"*ab", "aba", false},
      {"a*a", "a", false},
      {"a*a", "aa", true},
      {"*?", "", false},
      {"**", "", true},
      {"*x*y*z*", "axbyczd", true},
      {"*x*y*z*", "axbzcyd", false},
      {"[a].txt", "[a].txt", true},  // brackets stand for themselves
      {"[a].txt", "a.txt", false},
      {"[ab]*", "a.txt", false},
      {"a\\*", "a\\bc", true},  // a backslash is an ordinary byte, not an escape
      {"a\\*", "a*", false},
      {"with blank", "with blank", true},
      {"with blank", "withblank", false},
      {"line\nfeed", "line\nfeed", true},
      {"line?feed", "line\nfeed", true},
      {"\xff\xfe", "\xff\xfe", true},
      {"\xff\xfe", "\xff\xff", false},
      {"x:y", "x:y", true},
      {"abc", "ab", false},
      {"ab", "abc", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildcard_match(c.pattern, c.name), c.matches)
        << "pattern '" << c.pattern << "' name '" << c.name << "'";
}

TEST(WildcardMatch, AgreesWithAPlainRecursiveMatcher) {
  std::mt19937 rng(99);
  const std::string pattern_bytes = "aAb*?.";
  const std::string name_bytes = "aAbB.";
  long cases = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string p(rng() % 8, ' '), n(rng() % 10, ' ');
    for (auto& c : p) c = pattern_bytes[rng() % pattern_bytes.size()];
    for (auto& c : n) c = name_bytes[rng() % name_bytes.size()];
    ASSERT_EQ(wildcard_match(p, n), test::reference_wildcard_match(p, n))
        << "pattern '" << p << "' name '" << n << "'";
    ++cases;
  }
  std::printf("wildcard: %ld random cases\n", cases);
}

TEST(SplitPattern, DirectoryAsTypedUpToTheLastSlash) {
  struct Case {
    std::string pattern, directory, name;
  };
  const std::vector<Case> cases = {
      {"*.txt", "", "*.txt"},
      {"sub/*.txt", "sub/", "*.txt"},
      {"Sub/Deeper/a?.TXT", "Sub/Deeper/", "a?.TXT"},
      {"/abs/dir/x", "/abs/dir/", "x"},
      {"/x", "/", "x"},
      {"../x/*.txt", "../x/", "*.txt"},
      {"dir/", "dir/", ""},
      {"dir", "", "dir"},
      {"a\\b\\c.txt", "", "a\\b\\c.txt"},  // a backslash is no separator here
      {"c:x.txt", "", "c:x.txt"},          // nor is a colon a drive
      {"a//b", "a//", "b"},
  };
  for (const auto& c : cases) {
    PatternParts parts = split_pattern(c.pattern);
    EXPECT_EQ(parts.directory, c.directory) << c.pattern;
    EXPECT_EQ(parts.name, c.name) << c.pattern;
  }
}

TEST(HiddenNames, OnlyAPatternThatBeginsWithADotFindsThem) {
  struct Case {
    std::string pattern, name;
    bool may_find;
  };
  const std::vector<Case> cases = {
      {"*", ".hidden", false}, {"?hidden", ".hidden", false}, {"*hidden", ".hidden", false},
      {".*", ".hidden", true}, {".hidden", ".hidden", true},  {".?idden", ".hidden", true},
      {"*", "visible", true},  {".*", "visible", true},  // the wildcard match decides then
  };
  for (const auto& c : cases)
    EXPECT_EQ(pattern_may_find(c.pattern, c.name), c.may_find)
        << "pattern '" << c.pattern << "' name '" << c.name << "'";
  // '.*' itself still has to match: it does not find a visible name.
  EXPECT_FALSE(wildcard_match(".*", "visible"));
}

TEST(UpperAscii, RaisesOnlyTheLettersAToZ) {
  EXPECT_EQ(upper_ascii("sub/*.txt"), "SUB/*.TXT");
  EXPECT_EQ(upper_ascii("az{}`@[]"), "AZ{}`@[]");
  EXPECT_EQ(upper_ascii("\xe4\xc3\xa9\xff"), "\xe4\xc3\xa9\xff");
  EXPECT_EQ(upper_ascii(std::string("a\0b", 3)), std::string("A\0B", 3));
}

}  // namespace
}  // namespace zt::search
