// A name that exists finds itself alone: when the last component of a
// pattern is, byte for byte, the name of an entry of its directory, the
// pattern finds that entry and no other. Otherwise it is matched as before:
// `*` and `?`, letters without regard to case.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support.h"

namespace zt::test {
namespace {

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The names as find hands them to xargs: each file is replaced once, beside
// another spelling of its name.
TEST(ExactNames, FindAndXargsReplaceEachFileOnce) {
  TempDir dir;
  write_file(dir / "foo.c", "v1x");
  write_file(dir / "FOO.C", "v1x");
  write_file(dir / "other.txt", "no");
  ProcessOptions in_dir;
  in_dir.cwd = dir.path();
  ProcessResult r =
      run_process({"/bin/bash", "-c", "find . -type f -print0 | sort -z | xargs -0 \"$0\" v1x v1xx",
                   zt_binary()},
                  in_dir);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(dir / "foo.c"), "v1xx");
  EXPECT_EQ(read_file(dir / "FOO.C"), "v1xx");
  EXPECT_EQ(count_of(r.out, "\nReplacing << v1x >> with << v1xx >> in << "), 2u) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n\n<< v1x >> replaced with << v1xx >> in << 2 >> files.\n"))
      << r.out;
}

struct Case {
  const char* name;
  std::vector<std::string> files;  // each holds "old"
  std::string pattern;
  std::vector<std::string> changed;
};

class PatternFinds : public ::testing::TestWithParam<Case> {};

TEST_P(PatternFinds, TheEntriesItNames) {
  const Case& c = GetParam();
  TempDir dir;
  for (const auto& f : c.files) {
    if (auto slash = f.find('/'); slash != std::string::npos)
      ::mkdir((dir / f.substr(0, slash)).c_str(), 0755);
    write_file(dir / f, "old");
  }
  ProcessResult r = run_zt({"old", "new", c.pattern}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  for (const auto& f : c.files) {
    bool change = std::find(c.changed.begin(), c.changed.end(), f) != c.changed.end();
    EXPECT_EQ(read_file(dir / f), change ? "new" : "old") << f << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("in << " + std::to_string(c.changed.size()) + " >> files"),
            std::string::npos)
      << r.out;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    ExactNames, PatternFinds,
    ::testing::Values(
        // The exact name, its other spelling beside it.
        Case{"LowerCaseNameBesideUpper", {"foo.c", "FOO.C"}, "foo.c", {"foo.c"}},
        Case{"UpperCaseNameBesideLower", {"foo.c", "FOO.C"}, "FOO.C", {"FOO.C"}},
        // A name holding a wildcard character finds itself, not what it matches.
        Case{"StarInANameThatExists", {"a*.c", "ab.c"}, "a*.c", {"a*.c"}},
        Case{"QuestionMarkInANameThatExists", {"a?.c", "ab.c"}, "a?.c", {"a?.c"}},
        // No entry of that exact name: matched as before.
        Case{"CaseBlindFallBack", {"README.TXT"}, "readme.txt", {"README.TXT"}},
        Case{"WildcardsWithoutAnExactName", {"a*.c", "ab.c", "b.c"}, "a?.C", {"a*.c", "ab.c"}},
        Case{"WildcardsFindBothSpellings", {"foo.c", "FOO.C"}, "*.c", {"FOO.C", "foo.c"}},
        // The exact name in a typed directory.
        Case{"ExactNameInADirectory", {"sub/x.c", "sub/X.C"}, "sub/X.C", {"sub/X.C"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace zt::test
