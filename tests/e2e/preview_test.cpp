// zt-preview against zt over the same random trees of text-like files: its
// diff, applied with GNU patch to a copy of the tree, gives exactly the bytes
// zt writes, file by file, and its counts are zt's. The preview itself
// leaves the tree as it was, down to the nanoseconds of its time stamps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "expected_lines.h"
#include "oracles.h"
#include "test_support.h"

namespace zt::test {
namespace {

// `SetUp` checks that this path can be executed before a test of the fixture relies on it.
const char* const kPatch = "/usr/bin/patch";

// Joins with exactly one slash, so `dir` must come without a trailing one.
std::string under(const std::string& dir, const std::string& name) {
  std::string path = dir;
  path += '/';
  path += name;
  return path;
}

// Everything under a directory that a run could change: each file's bytes,
// inode and time stamps, each directory's names and time stamps.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> all;
  // The inode gives away a file replaced by a rename, even with equal bytes. The change time gives
  // away a rewrite whose modification time was set back. The access time is left out because
  // merely reading may move it.
  auto stamp = [](const struct stat& st) {
    std::ostringstream s;
    s << st.st_ino << ' ' << st.st_mode << ' ' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec
      << ' ' << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec;
    return s.str();
  };
  // A lambda cannot call itself by name, so it receives itself as `self`. `rel` is the path below
  // the root, empty for the root itself.
  auto walk = [&](auto& self, const std::string& rel) -> void {
    const std::string path = rel.empty() ? root : root + "/" + rel;
    struct stat st;
    // Throws instead of skipping: an entry that vanished between listing and lstat would otherwise
    // drop out of the comparison unnoticed.
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
    if (!S_ISDIR(st.st_mode)) {
      all[rel] = stamp(st) + '\n' + read_file(path);
      return;
    }
    std::string names;
    for (const auto& n : list_dir(path)) names += n + '/';
    // The slash at the end keeps directory keys apart from file keys; the root gets the key "/".
    // Slashes also separate the names, as no file name can contain one.
    all[rel + "/"] = stamp(st) + ' ' + names;
    for (const auto& n : list_dir(path)) self(self, rel.empty() ? n : under(rel, n));
  };
  walk(walk, "");
  return all;
}

// Text-like files: few distinct bytes, line ends, carriage returns, tabs,
// 0xFF, lines long and short, sometimes no line end at the end.
class TextGenerator {
 public:
  explicit TextGenerator(uint32_t seed) : rng_(seed) {}

  // A number from 0 to n - 1, or 0 without a draw when `n` is 0. The plain remainder is used
  // because std::mt19937 yields the same sequence with every standard library, whereas the
  // library's distributions may differ, and a failing round has to be repeatable.
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }

  // A byte listed more than once is drawn more often: in "xy\n\n\n" three of five draws are line
  // ends, giving many empty lines. "abc" has no line end, so such a file starts out as one
  // unfinished line.
  std::string alphabet() {
    static const char* const kAlphabets[] = {"ab \n",    "a\r\n", "ab\t\xff\n",
                                             "xy\n\n\n", "abc",   "aaab\n"};
    return kAlphabets[below(std::size(kAlphabets))];
  }

  // `alpha` must not be empty, or the result would consist of NUL bytes.
  std::string text(size_t n, const std::string& alpha) {
    std::string s(n, '\0');
    for (auto& c : s) c = alpha[below(alpha.size())];
    return s;
  }

  std::string needle(const std::string& alpha) {
    // One to four bytes in three cases out of four, otherwise up to twelve. The leading 1
    // guarantees a first and last byte for the two lines below; in a one-byte needle both are the
    // same byte.
    std::string s = text(1 + below(below(4) == 0 ? 12 : 4), alpha);
    if (below(4) == 0) s.back() = '\n';   // ends a line
    if (below(6) == 0) s.front() = '\n';  // starts with a line end
    return s;
  }

  // Empty, the deletion byte, or bytes that add or remove line ends.
  std::string replacement(const std::string& needle, const std::string& alpha) {
    switch (below(6)) {
      case 0: return "";
      case 1: return "\x04";
      // Stands for deletion and is kept as this single byte, which `arguments` recognises later.
      case 2: return needle + needle;
      // The result contains the needle again, so a command that searched its own output would give
      // other counts.
      case 3: return text(1 + below(3), "XY");
      case 4: return text(1 + below(6), alpha + "Z\n");
      default: return "Z\n" + text(below(3), "\r\n");
    }
  }

  void plant(std::string& file, const std::string& needle) {
    // Also keeps the unsigned subtractions below from wrapping round when the file is shorter than
    // the needle.
    if (file.size() < needle.size()) return;
    // Up to five copies are written over existing bytes, so the size stays as chosen for the block
    // boundaries. Copies may overlap and spoil each other, so no count is kept. The + 1 makes the
    // last position possible: 10 bytes with a needle of 3 allow starts 0 to 7.
    for (size_t k = below(6); k > 0; --k)
      file.replace(below(file.size() - needle.size() + 1), needle.size(), needle);
    // Matches that touch the end or the start of the file are made likely on purpose, as random
    // positions would seldom give them.
    if (below(3) == 0) file.replace(file.size() - needle.size(), needle.size(), needle);
    if (below(3) == 0) file.replace(0, needle.size(), needle);
  }

 private:
  std::mt19937 rng_;
};

struct Tree {
  // Raw bytes, not yet in the form the command line takes; `arguments` converts them.
  std::string needle;
  std::string replacement;                   // "\x04" deletes
  std::map<std::string, std::string> files;  // path under the root: bytes
};

Tree random_tree(TextGenerator& gen, const std::vector<size_t>& sizes) {
  Tree t;
  const std::string alpha = gen.alphabet();
  t.needle = gen.needle(alpha);
  t.replacement = gen.replacement(t.needle, alpha);
  for (size_t i = 0; i < sizes.size(); ++i) {
    // About a third of the files draw an alphabet of their own, which may lack the needle's bytes,
    // so trees also contain files that stay unchanged.
    std::string f = gen.text(sizes[i], gen.below(3) == 0 ? gen.alphabet() : alpha);
    if (gen.below(4) != 0) gen.plant(f, t.needle);
    char name[32];
    // Each third file goes into "sub": indexes 0, 1, 2 give "f00.txt", "f01.txt", "sub/f02.txt".
    // The two patterns in `arguments` depend on this layout.
    std::snprintf(name, sizeof name, "%sf%02zu.txt", i % 3 == 2 ? "sub/" : "", i);
    t.files[name] = std::move(f);
  }
  return t;
}

// The parent of `root` must exist, since mkdir makes one level at a time.
void write_tree(const std::string& root, const Tree& t) {
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/sub").c_str(), 0755);
  for (const auto& [name, bytes] : t.files) write_file(under(root, name), bytes);
}

struct Counts {
  uint64_t files = 0;
  uint64_t occurrences = 0;
  bool operator==(const Counts& o) const {
    return files == o.files && occurrences == o.occurrences;
  }
};

// zt's header lines ("... >> 3 TIMES"), one per changed file.
Counts zt_counts(const std::string& out) {
  // Searched for at the end of a line, since the text before it varies. The optional S accepts the
  // singular form for one occurrence.
  static const std::regex count(R"(>> (\d+) TIMES?$)");
  Counts c;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, count)) {
      ++c.files;
      c.occurrences += std::stoull(m[1]);
    }
  }
  return c;
}

// The preview's counts on standard error: one line for each pattern, then
// the total, which is their sum, and nothing else.
Counts preview_counts(const std::string& err) {
  static const std::regex line(R"(^Pattern < .* >: (\d+) files?, (\d+) occurrences?$)");
  static const std::regex total(R"(^Total: (\d+) files?, (\d+) occurrences?$)");
  Counts c;
  Counts sum;
  bool at_total = false;
  std::istringstream in(err);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!at_total && std::regex_match(l, m, line)) {
      c.files += std::stoull(m[1]);
      c.occurrences += std::stoull(m[2]);
    } else if (!at_total && std::regex_match(l, m, total)) {
      at_total = true;
      sum = Counts{std::stoull(m[1]), std::stoull(m[2])};
    } else {
      ADD_FAILURE() << "not a count in its place on standard error: " << l;
    }
  }
  EXPECT_TRUE(at_total) << "no total line";
  EXPECT_TRUE(sum == c) << "the total is not the sum of the patterns";
  return c;
}

// Applies the diff to the tree at `root` with GNU patch, strictly: no fuzz,
// no offset, nothing said but the files it patches.
void apply(const std::string& diff, const std::string& root, const std::string& scratch) {
  const std::string file = scratch + "/preview.diff";
  // The preview's output goes in complete, pattern lines included, because patch skips text around
  // the diffs. The file lies outside `root`, so the tree gains no entry.
  write_file(file, diff);
  ProcessOptions o;
  o.cwd = root;
  ProcessResult r =
      run_process({kPatch, "-p1", "--fuzz=0", "--batch", "--no-backup-if-mismatch", "-i", file}, o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The exit status alone is not enough: patch also returns 0 when it applied a hunk at an offset,
  // but then it prints a line about it, which fails here.
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);)
    ASSERT_EQ(l.rfind("patching file ", 0), 0u) << "patch said: " << l;
}

struct Runs {
  int preview_status = -1;
  std::string preview_out;
  std::string preview_err;
  std::string zt_out;
};

// Previews the tree in `original`, patches `copy` with the diff, runs zt on
// `original`, then compares: the same bytes everywhere, the same counts,
// which it adds to `seen`.
void check_tree(const Tree& t, const std::string& scratch, const std::function<Runs()>& run,
                Counts& seen) {
  const std::string original = scratch + "/original", copy = scratch + "/copy";
  Runs r = run();
  if (::testing::Test::HasFatalFailure()) return;
  const Counts zt = zt_counts(r.zt_out);
  ASSERT_EQ(preview_counts(r.preview_err), zt) << r.preview_err << "\n--- zt:\n" << r.zt_out;
  ASSERT_EQ(r.preview_status, zt.files > 0 ? 0 : 1);
  seen.files += zt.files;
  seen.occurrences += zt.occurrences;
  if (zt.files > 0) apply(r.preview_out, copy, scratch);
  if (::testing::Test::HasFatalFailure()) return;
  for (const auto& [name, bytes] : t.files) {
    const std::string want = read_file(under(original, name));
    ASSERT_TRUE(read_file(under(copy, name)) == want)
        << name << ": the patched copy differs from what zt wrote (" << bytes.size()
        << " bytes before)\n"
        << r.preview_out.substr(0, 4000);
  }
}

std::vector<std::string> arguments(const Tree& t) {
  // The deletion byte is passed on as it is, because it is an instruction to the command; other
  // replacements are text and go through `as_argument`.
  return {as_argument(t.needle),
          t.replacement == "\x04" ? t.replacement : as_argument(t.replacement), "*.txt",
          "sub/*.txt"};
}

class PreviewAgainstZt : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing patch fails the test rather than skipping it, and a fatal failure in `SetUp` keeps
    // the test body from running.
    if (::access(kPatch, X_OK) != 0) FAIL() << "GNU patch is needed: apt-get install patch";
  }
};

TEST_F(PreviewAgainstZt, TheBuiltCommandsOverRandomTrees) {
  TextGenerator gen(0x9e71);
  Counts seen;
  for (int round = 0; round < 40; ++round) {
    std::vector<size_t> sizes = {0,
                                 1 + gen.below(8),
                                 gen.below(300),
                                 gen.below(5000),
                                 gen.below(70000),
                                 4096 + gen.below(3)};
    if (round % 8 == 0) sizes.push_back(kBlockSize + gen.below(kBlockSize));  // across the block
    const Tree t = random_tree(gen, sizes);
    TempDir scratch;
    write_tree(scratch / "original", t);
    write_tree(scratch / "copy", t);
    SCOPED_TRACE("round " + std::to_string(round) + ": " + as_argument(t.needle) + " by " +
                 as_argument(t.replacement));
    check_tree(
        t, scratch.path(),
        [&] {
          Runs r;
          const auto before = snapshot(scratch / "original");
          ProcessResult p = run_zt_preview(arguments(t), scratch / "original");
          EXPECT_TRUE(snapshot(scratch / "original") == before) << "the preview changed the tree";
          ProcessResult z = run_zt(arguments(t), scratch / "original");
          EXPECT_EQ(z.status, 0) << z.out;
          r.preview_status = p.status;
          r.preview_out = p.out;
          r.preview_err = p.err;
          r.zt_out = z.out;
          return r;
        },
        seen);
    if (HasFatalFailure()) return;
  }
  std::printf("preview against zt: %llu changed files, %llu occurrences\n",
              static_cast<unsigned long long>(seen.files),
              static_cast<unsigned long long>(seen.occurrences));
}

TEST_F(PreviewAgainstZt, InProcessWithSmallBlocks) {
  // 4 KiB blocks: every pass of the preview and zt's copy cross many block
  // boundaries, and lines far longer than every buffer.
  TextGenerator gen(0x9e72);
  Counts seen;
  for (int round = 0; round < 120; ++round) {
    const std::vector<size_t> sizes = {gen.below(100), 4095 + gen.below(3), 8192 + gen.below(3),
                                       gen.below(20000), size_t{3} * 4096 + gen.below(9000)};
    const Tree t = random_tree(gen, sizes);
    TempDir scratch;
    write_tree(scratch / "original", t);
    write_tree(scratch / "copy", t);
    SCOPED_TRACE("round " + std::to_string(round) + ": " + as_argument(t.needle) + " by " +
                 as_argument(t.replacement));
    check_tree(
        t, scratch.path(),
        [&] {
          Runs r;
          platform::FaultyPlatform preview, zt;
          r.preview_status = preview_in(scratch / "original", preview, arguments(t), 4096);
          EXPECT_EQ(run_in(scratch / "original", zt, arguments(t), 4096).status, 0) << zt.out;
          r.preview_out = preview.out;
          r.preview_err = preview.err;
          r.zt_out = zt.out;
          return r;
        },
        seen);
    if (HasFatalFailure()) return;
  }
  std::printf("preview against zt, 4 KiB blocks: %llu changed files, %llu occurrences\n",
              static_cast<unsigned long long>(seen.files),
              static_cast<unsigned long long>(seen.occurrences));
}

TEST(PreviewCommand, StatusesAndStandardError) {
  TempDir dir;
  write_file(dir / "a.txt", "one two\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"two", "2", "*.txt"},
       0,
       preview::names("a.txt") + "@@ -1 +1 @@\n-one two\n+one 2\n",
       preview::pattern("*.TXT", 1, 1) + preview::total(1, 1)},
      {{"three", "3", "*.txt"}, 1, "", preview::pattern("*.TXT", 0, 0) + preview::total(0, 0)},
      {{"two", "2", "none.*"}, 1, "", preview::no_match("NONE.*") + preview::total(0, 0)},
      {{"two", "2"}, 2, "", preview::kUsage},
      {{"--help", "2"}, 2, "", preview::kUsage},
      {{"\\x0g", "2", "a.txt"}, 2, "", line::bad_hex("0g") + "\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = run_zt_preview(c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(read_file(dir / "a.txt"), "one two\n");
}

TEST(PreviewCommand, ADiffThatCannotBeWrittenIsAnError) {
  TempDir dir;
  write_file(dir / "a.txt", "one two\n");
  ProcessOptions o;
  o.cwd = dir.path();
  // On Linux, writes to /dev/full fail for lack of space. The binary is passed as $0, so its path
  // needs no quoting inside the script, and exec lets the preview replace the shell, so the status
  // is its own. Standard error is not redirected and can be checked.
  ProcessResult r =
      run_process({"/bin/sh", "-c", "exec \"$0\" two 2 a.txt >/dev/full", zt_preview_binary()}, o);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, preview::cannot_show("No space left on device"));
}

}  // namespace
}  // namespace zt::test
