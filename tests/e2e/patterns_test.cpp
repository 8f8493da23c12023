// Which files a pattern reaches, run through the built command: letter case,
// directories as typed, hidden names, entries that are not ordinary files,
// names with wildcard, blank, line-feed and non-UTF-8 bytes, patterns given
// twice, and a file that may not be written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "expected_lines.h"
#include "test_support.h"

namespace zt::test {
namespace {

// The runs below replace "x" by "y"; patterns are given as shown.
using line::no_match;
using line::pattern;
// The strings are fixed to "x" and "y", so a test that replaces anything else calls
// line::replacing directly. The count defaults to 1 because the files here mostly hold a single
// "x".
std::string replacing(const std::string& path, int n = 1) {
  return line::replacing("x", "y", path, static_cast<uint64_t>(n));
}
// `shown` goes out as given, so the caller passes the pattern already upper-cased.
std::string summary_one(int n, const std::string& shown) {
  return line::summary("x", "y", n, shown);
}
// The closing line of a run with several patterns, where `n` adds up the changed files of each of
// them.
std::string summary_total(int n) { return line::total("x", "y", n); }

// The bytes of every ordinary file under `dir`, by relative path.
std::map<std::string, std::string> snapshot(const std::string& dir,
                                            const std::string& prefix = "") {
  std::map<std::string, std::string> all;
  // The path to open and the key of the map are kept apart: this one leads to the entry, while
  // `prefix` grows with the depth and gives keys such as "in/dir.txt/inner.txt".
  const std::string in_dir = dir + "/";
  for (const auto& n : list_dir(dir)) {
    struct stat st;
    std::string path = in_dir + n;
    // lstat looks at a link itself. With stat, a link to a directory would be walked like a
    // directory and its files listed twice, and a dangling link would drop out of the map.
    if (::lstat(path.c_str(), &st) != 0) continue;
    // Reading is kept to ordinary files, since opening a FIFO that has no writer would block the
    // test. FIFOs, devices and empty directories therefore leave no key.
    if (S_ISREG(st.st_mode)) all[prefix + n] = read_file(path);
    if (S_ISDIR(st.st_mode))
      for (auto& [k, v] : snapshot(path, prefix + n + "/")) all[k] = v;
    // A link gets a fixed mark instead of its target, enough to show when a run has put an
    // ordinary file in its place.
    if (S_ISLNK(st.st_mode)) all[prefix + n] = "-> link";
  }
  return all;
}

// A fatal assertion needs a void function and leaves only this helper, so the calling test goes on
// after a failure. mkdir makes one level, so a parent has to be made before its child.
void make_dir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

TEST(PatternsProcess, LowerCasePatternFindsNamesOfAnyCaseAndIsShownUpperCased) {
  TempDir dir;
  for (const char* n : {"A.TXT", "a.txt", "b.Txt", "c.dat"}) write_file(dir / n, "x");
  // Two patterns make the run end in a total instead of a summary for one pattern. The first
  // changes three files and the second none, hence 3 + 0 = 3, though the second still prints its
  // pattern line.
  auto r = run_zt({"x", "y", "*.txt", "a.txt"}, dir.path());
  EXPECT_EQ(r.status, 0);
  // Byte order of the names; a second pattern meets the changed files again,
  // which no longer hold the string.
  EXPECT_EQ(r.out, pattern("*.TXT") + replacing("A.TXT") + replacing("a.txt") + replacing("b.Txt") +
                       pattern("A.TXT") + summary_total(3));
  EXPECT_EQ(snapshot(dir.path()),
            (std::map<std::string, std::string>{
                {"A.TXT", "y"}, {"a.txt", "y"}, {"b.Txt", "y"}, {"c.dat", "x"}}));
}

TEST(PatternsProcess, DirectoryPartIsUsedAsTyped) {
  TempDir dir;
  make_dir(dir / "Sub");
  make_dir(dir / "Sub/Deeper");
  write_file(dir / "Sub/f.txt", "x");
  write_file(dir / "Sub/Deeper/g.TXT", "x");
  write_file(dir / "top.txt", "x");
  struct Case {
    std::string pattern;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"Sub/*.txt", pattern("SUB/*.TXT") + replacing("Sub/f.txt") + summary_one(1, "SUB/*.TXT")},
      {"Sub/Deeper/*.txt", pattern("SUB/DEEPER/*.TXT") + replacing("Sub/Deeper/g.TXT") +
                               summary_one(1, "SUB/DEEPER/*.TXT")},
      // File names are case-sensitive here: 'sub' is no directory.
      {"sub/*.txt", no_match("SUB/*.TXT")},
      {"SUB/*.txt", no_match("SUB/*.TXT")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Both files are set back before each case, because a run turns their "x" into "y". The last
    // two cases match nothing, so the snapshot after the loop must find "x" in both again.
    write_file(dir / "Sub/f.txt", "x");
    write_file(dir / "Sub/Deeper/g.TXT", "x");
    auto r = run_zt({"x", "y", c.pattern}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
  // Nothing left behind in either directory; the top file never reached.
  EXPECT_EQ(snapshot(dir.path()),
            (std::map<std::string, std::string>{
                {"Sub/f.txt", "x"}, {"Sub/Deeper/g.TXT", "x"}, {"top.txt", "x"}}));
}

TEST(PatternsProcess, AbsoluteAndRelativeDirectories) {
  TempDir dir;
  make_dir(dir / "x");
  make_dir(dir / "y");
  write_file(dir / "x/a.txt", "x");
  // The run starts in the empty directory y and reaches its sibling. The directory x shares its
  // name with the string replaced, yet its name stays as it is in the path and on disk.
  auto rel = run_zt({"x", "y", "../x/*.txt"}, dir / "y");
  EXPECT_EQ(rel.status, 0);
  EXPECT_EQ(rel.out,
            pattern("../X/*.TXT") + replacing("../x/a.txt") + summary_one(1, "../X/*.TXT"));
  EXPECT_EQ(read_file(dir / "x/a.txt"), "y");

  write_file(dir / "x/a.txt", "x");
  // The temporary directory becomes part of the pattern, so the pattern line shows that whole path
  // upper-cased, while the line of the file keeps the path's own case.
  const std::string abs = dir / "x/*.txt";
  auto r = run_zt({"x", "y", abs}, dir / "y");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, pattern(upper(abs)) + replacing(dir / "x/a.txt") + summary_one(1, upper(abs)));
  EXPECT_EQ(read_file(dir / "x/a.txt"), "y");
  EXPECT_EQ(list_dir(dir / "x"), std::vector<std::string>{"a.txt"});
  // The working directory was empty at the start, so a file left there by either run would show up
  // here.
  EXPECT_EQ(list_dir(dir / "y"), std::vector<std::string>{});
}

TEST(PatternsProcess, HiddenFilesOnlyForAPatternThatBeginsWithADot) {
  struct Case {
    std::string pattern;
    std::vector<std::string> reached;
  };
  // An empty `reached` stands for a pattern that must match nothing, although ".hid" would fit
  // "*hid" and "?hid" if the leading dot were an ordinary character.
  const std::vector<Case> cases = {
      {"*", {"vis"}},   {"*hid", {}},       {"?hid", {}},
      {".*", {".hid"}}, {".hid", {".hid"}}, {".?id", {".hid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    TempDir dir;
    write_file(dir / ".hid", "x");
    write_file(dir / "vis", "x");
    auto r = run_zt({"x", "y", c.pattern}, dir.path());
    EXPECT_EQ(r.status, 0);
    // A pattern without a match prints a single line in place of the pattern line, and no summary
    // follows it. For ".?id" the output is instead the line for ".?ID", one for ".hid" and a
    // summary of 1.
    std::string want = c.reached.empty() ? no_match(upper(c.pattern)) : pattern(upper(c.pattern));
    for (const auto& n : c.reached) want += replacing(n);
    if (!c.reached.empty())
      want += summary_one(static_cast<int>(c.reached.size()), upper(c.pattern));
    EXPECT_EQ(r.out, want);
    for (const char* n : {".hid", "vis"}) {
      bool reached = std::find(c.reached.begin(), c.reached.end(), n) != c.reached.end();
      EXPECT_EQ(read_file(dir / n), reached ? "y" : "x") << n;
    }
  }
}

TEST(PatternsProcess, EntriesThatAreNoOrdinaryFilesArePassedOver) {
  TempDir dir;
  make_dir(dir / "in");
  make_dir(dir / "out");
  // The target of two of the links holds the string as well, so following either link would change
  // this file and show in the snapshot.
  write_file(dir / "out/t.txt", "x");
  write_file(dir / "in/r.txt", "x");
  ASSERT_EQ(::symlink("../out/t.txt", (dir / "in/link_to_file.txt").c_str()), 0);
  ASSERT_EQ(::symlink("../out", (dir / "in/link_to_dir.txt").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", (dir / "in/link_to_dev.txt").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (dir / "in/dangling.txt").c_str()), 0);
  make_dir(dir / "in/dir.txt");
  // The directory's own name fits "*.txt". This file inside it would change if the run went into a
  // matching directory.
  write_file(dir / "in/dir.txt/inner.txt", "x");
  ASSERT_EQ(::mkfifo((dir / "in/fifo.txt").c_str(), 0644), 0);
  // Making a device node usually takes privileges, so a failure here is remembered and not
  // reported as a failed test. The checks that depend on the node consult `device`.
  bool device = ::mknod((dir / "in/device.txt").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  if (!device) std::printf("no device node could be made here; the link to /dev/null stands in\n");

  auto before = snapshot(dir.path());
  auto r = run_zt({"x", "y", "in/*.txt"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, pattern("IN/*.TXT") + replacing("in/r.txt") + summary_one(1, "IN/*.TXT"));
  auto after = snapshot(dir.path());
  // The one change allowed is written into the earlier snapshot, and the maps are then compared
  // whole. Any other file altered, added or lost, or a link turned into a file, breaks the
  // equality.
  before["in/r.txt"] = "y";
  EXPECT_EQ(after, before);

  // Named one by one, none of them is found.
  for (const char* n : {"in/link_to_file.txt", "in/link_to_dir.txt", "in/link_to_dev.txt",
                        "in/dangling.txt", "in/dir.txt", "in/fifo.txt", "in/device.txt"}) {
    if (std::string(n) == "in/device.txt" && !device) continue;
    auto one = run_zt({"x", "y", n}, dir.path());
    EXPECT_EQ(one.status, 0) << n;
    EXPECT_EQ(one.out, no_match(upper(n)));
  }
  EXPECT_EQ(snapshot(dir.path()), before);
  // The snapshot has no keys for the FIFO and the device, so the entries are counted too: r.txt,
  // four links, dir.txt and the FIFO make 7, and the device node makes 8.
  EXPECT_EQ(list_dir(dir / "in").size(), device ? 8u : 7u);
}

TEST(PatternsProcess, DirectoryNamedAsAPatternFindsNothingButItsStarReachesItsFiles) {
  TempDir dir;
  make_dir(dir / "d");
  write_file(dir / "d/a.txt", "x");
  // "d" names an entry that is no ordinary file, and "d/" has nothing after the slash to match a
  // name with. Both must end in the no-match line, with the file inside untouched.
  for (const char* p : {"d", "d/"}) {
    auto r = run_zt({"x", "y", p}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, no_match(upper(p)));
    EXPECT_EQ(read_file(dir / "d/a.txt"), "x");
  }
  auto r = run_zt({"x", "y", "d/*"}, dir.path());
  EXPECT_EQ(r.out, pattern("D/*") + replacing("d/a.txt") + summary_one(1, "D/*"));
  EXPECT_EQ(read_file(dir / "d/a.txt"), "y");
  EXPECT_EQ(list_dir(dir / "d"), std::vector<std::string>{"a.txt"});
}

TEST(PatternsProcess, ReadOnlyFileEndsTheRunAtItsOpenForAnOrdinaryUser) {
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  TempDir dir;
  // The command runs as another user, who needs to search this directory and to write in it. The
  // mode of b.txt is then the one obstacle left.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  write_file(dir / "a.txt", "x", 0666);
  write_file(dir / "b.txt", "x", 0444);
  write_file(dir / "c.txt", "x", 0666);
  ProcessOptions o;
  o.cwd = dir.path();
  // The superuser can write to a file whatever its mode bits say, so the run gives up its user,
  // group and supplementary groups first. Otherwise 0444 would stop nothing.
  auto r = run_process({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                        zt_binary(), "x", "y", "*.txt"},
                       o);
  EXPECT_EQ(r.status, 1) << r.err;
  // In byte order a.txt is done before the error, and c.txt is not reached after it. The summary
  // still comes and counts the one file already changed, while the exit status is 1.
  EXPECT_EQ(r.out, pattern("*.TXT") + replacing("a.txt") +
                       line::err_open("Permission denied", "b.txt") + summary_one(1, "*.TXT"));
  EXPECT_EQ(snapshot(dir.path()),
            (std::map<std::string, std::string>{{"a.txt", "y"}, {"b.txt", "x"}, {"c.txt", "x"}}));
  struct stat st;
  ASSERT_EQ(::stat((dir / "b.txt").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits, which must be the same after the
  // failed open.
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

TEST(PatternsProcess, NamesWithOddBytesFindThemselves) {
  struct Case {
    std::string pattern;
    std::vector<std::string> reached;  // in byte order
  };
  // Names come with near misses beside them: were the brackets of "[a].txt" taken as a set of
  // characters, the pattern would reach "a.txt" instead, and "q?" as a wildcard would also reach
  // "qz".
  const std::vector<std::string> names = {
      "[a].txt",      "a.txt",         "a*b",         "axb",        "q?",
      "qz",           "with blank",    "withblank",   "line\nfeed", "linexfeed",
      "\xff\xfe.bin", "\xc3\xa9t\xe9", "back\\slash", "colon:x"};
  const std::vector<Case> cases = {
      {"[a].txt", {"[a].txt"}},
      // A name that exists finds itself alone, wildcards and all; where no
      // entry has that name, the wildcards match as ever.
      {"a*b", {"a*b"}},
      {"a?b", {"a*b", "axb"}},
      {"q?", {"q?"}},
      {"q*", {"q?", "qz"}},
      {"with blank", {"with blank"}},
      {"line\nfeed", {"line\nfeed"}},
      {"\xff\xfe.bin", {"\xff\xfe.bin"}},
      {"\xc3\xa9t\xe9", {"\xc3\xa9t\xe9"}},
      {"back\\slash", {"back\\slash"}},
      {"colon:x", {"colon:x"}},
      {"[*", {"[a].txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    TempDir dir;
    // Every case starts with the full set of names, each file holding the string, so a name
    // matched by mistake shows both in the output and in its content.
    for (const auto& n : names) write_file(dir / n, "x");
    auto r = run_zt({"x", "y", c.pattern}, dir.path());
    EXPECT_EQ(r.status, 0);
    std::string want = pattern(upper(c.pattern));
    for (const auto& n : c.reached) want += replacing(n);
    // Each case reaches at least one file, so the pattern line and the summary are expected
    // without a branch for no match.
    want += summary_one(static_cast<int>(c.reached.size()), upper(c.pattern));
    EXPECT_EQ(r.out, want);
    for (const auto& n : names) {
      bool reached = std::find(c.reached.begin(), c.reached.end(), n) != c.reached.end();
      EXPECT_EQ(read_file(dir / n), reached ? "y" : "x") << n;
    }
    EXPECT_EQ(list_dir(dir.path()).size(), names.size());
  }
}

TEST(PatternsProcess, EntriesComeInByteOrderOfTheirNames) {
  TempDir dir;
  // Created out of order; bytes from 0x80 up sort after every ASCII byte.
  // Names alike in their first eight bytes are told apart by what follows,
  // and a name comes before every longer one it begins.
  const std::vector<std::string> order = {
      "Z",         "[a]",       "a",          "abcdefgh",  "abcdefgh0",
      "abcdefghZ", "abcdefgha", "abcdefghab", "abcdefghb", "abcdefgh\xc3\xa9",
      "b b",       "\xc3\xa9",  "\xff"};
  for (auto it = order.rbegin(); it != order.rend(); ++it) write_file(dir / *it, "x");
  auto r = run_zt({"x", "y", "*"}, dir.path());
  EXPECT_EQ(r.status, 0);
  std::string want = pattern("*");
  // The comparison of the whole output is what checks the order. "abcdefghZ" precedes "abcdefgha"
  // because 0x5A is below 0x61, and bytes have to compare as unsigned, or the name starting with
  // 0xC3 would come before "Z".
  for (const auto& n : order) want += replacing(n);
  EXPECT_EQ(r.out, want + summary_one(static_cast<int>(order.size()), "*"));
}

TEST(PatternsProcess, PatternGivenTwiceProcessesTheChangedFileAgain) {
  TempDir dir;
  write_file(dir / "a.txt", "x-x");
  auto r = run_zt({"x", "xx", "a.txt", "a.txt"}, dir.path());
  EXPECT_EQ(r.status, 0);
  // The new string contains the old one, so the counts grow: "x-x" has 2 and becomes "xx-xx",
  // which has 4 and becomes "xxxx-xxxx". The total is 2 because the same file counts once for each
  // pattern that changed it.
  EXPECT_EQ(r.out, line::pattern("A.TXT") + line::replacing("x", "xx", "a.txt", 2) +
                       line::pattern("A.TXT") + line::replacing("x", "xx", "a.txt", 4) +
                       line::total("x", "xx", 2));
  EXPECT_EQ(read_file(dir / "a.txt"), "xxxx-xxxx");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.txt"});
}

TEST(PatternsProcess, FileNamedByTwoPatternsIsProcessedForEach) {
  TempDir dir;
  write_file(dir / "a.txt", "ab");
  write_file(dir / "b.txt", "ab");
  auto r = run_zt({"b", "bb", "a.txt", "*.txt"}, dir.path());
  EXPECT_EQ(r.status, 0);
  // a.txt goes from "ab" to "abb" under its own name, then to "abbbb" with 2 replacements under
  // the star, where b.txt changes once. That makes 1 + 2 = 3 changed files in the total, though
  // only two exist.
  EXPECT_EQ(r.out, line::pattern("A.TXT") + line::replacing("b", "bb", "a.txt", 1) +
                       line::pattern("*.TXT") + line::replacing("b", "bb", "a.txt", 2) +
                       line::replacing("b", "bb", "b.txt", 1) + line::total("b", "bb", 3));
  EXPECT_EQ(read_file(dir / "a.txt"), "abbbb");
  EXPECT_EQ(read_file(dir / "b.txt"), "abb");
}

}  // namespace
}  // namespace zt::test
