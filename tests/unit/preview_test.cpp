// zt-preview in-process on the test double: its diff byte for byte for the
// shapes a change can take, its pattern lines, its diagnostics and exit
// statuses; and that it never makes a call that changes anything.
#include <gtest/gtest.h>
#include <nettle/sha1.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "expected_lines.h"
#include "faulty_platform.h"
#include "oracles.h"
#include "spawn_support.h"
#include "test_support.h"

namespace zt::test {
namespace {

using platform::Call;
namespace pv = preview;

// The calls that create, write, rename, re-time or remove anything.
constexpr Call kChangingCalls[] = {
    Call::create_exclusive, Call::create_unnamed,
    Call::link_unnamed,     Call::write,
    Call::writev,           Call::copy_file_range,
    Call::fchmod,           Call::fchown,
    Call::fdatasync,        Call::link,
    Call::rename,           Call::unlink,
    Call::rename_noreplace, Call::sync_directory,
    Call::set_access_acl,
};

// Lines "from\n" to "to\n", numbered.
std::string numbered(int from, int to) {
  // Both ends are included: numbered(1, 3) gives "1\n2\n3\n". A `from` above `to` gives an empty
  // string.
  std::string s;
  for (int i = from; i <= to; ++i) s += std::to_string(i) + "\n";
  return s;
}

// GoogleTest builds a new fixture for each test, so directory and platform start fresh. Within one
// test `p` keeps its output from run to run, so a test that compares `p.out` again has to clear it
// first.
class Preview : public ::testing::Test {
 protected:
  // Runs the preview in the scratch directory with small blocks, so that the
  // long lines below cross every buffer; checks that it changed nothing.
  int run(const std::vector<std::string>& args, size_t block = 4096) {
    // Counted before the run because the test process has descriptors of its own: only the
    // difference tells whether the preview left one open.
    const size_t descriptors = open_descriptors();
    int status = preview_in(dir.path(), p, args, block);
    // These checks are EXPECTs, so one that fails still lets the status reach the caller, who
    // decides whether 0, 1 or 2 was right.
    for (Call c : kChangingCalls)
      EXPECT_EQ(p.calls(c), 0) << platform::call_name(c) << " called by the preview";
    EXPECT_EQ(p.waits, 0) << "no key wait";
    EXPECT_EQ(open_descriptors(), descriptors) << "every file closed";
    return status;
  }

  TempDir dir;
  platform::FaultyPlatform p;
};

struct DiffCase {
  const char* what;
  std::string content;  // of f.txt
  // Both strings are as typed on the command line: "\\x0a" is the four characters of an escape
  // that the program decodes, while "\x04" is one real byte and, as the new string, means
  // deleting.
  std::string old_arg;
  std::string new_arg;
  std::string hunks;  // the diff after the name lines
  // Occurrences of the old string, not changed lines: "x x x" is one changed line but counts 3.
  uint64_t occurrences;
};

std::vector<DiffCase> diff_cases() {
  // The marker stands directly behind the line it speaks of, so a last line without an end that
  // changes on both sides carries it twice, once after "-" and once after "+".
  const std::string nl = pv::kNoNewline;
  return {
      {"a change in the middle: three lines of context on each side",
       numbered(1, 9) + "ten\n" + numbered(11, 20), "ten", "TEN",
       "@@ -7,7 +7,7 @@\n 7\n 8\n 9\n-ten\n+TEN\n 11\n 12\n 13\n", 1},
      {"changes on the first and the last line: context only where there are lines",
       "ten\n" + numbered(2, 19) + "ten\n", "ten", "TEN",
       "@@ -1,4 +1,4 @@\n-ten\n+TEN\n 2\n 3\n 4\n@@ -17,4 +17,4 @@\n 17\n 18\n 19\n-ten\n+TEN\n",
       2},
      {"changes six untouched lines apart share one hunk",
       numbered(1, 2) + "ten\n" + numbered(4, 9) + "ten\n" + numbered(11, 14), "ten", "TEN",
       "@@ -1,13 +1,13 @@\n 1\n 2\n-ten\n+TEN\n 4\n 5\n 6\n 7\n 8\n 9\n-ten\n+TEN\n 11\n 12\n 13\n",
       2},
      {"seven untouched lines apart: two hunks",
       numbered(1, 2) + "ten\n" + numbered(4, 10) + "ten\n" + numbered(12, 15), "ten", "TEN",
       "@@ -1,6 +1,6 @@\n 1\n 2\n-ten\n+TEN\n 4\n 5\n 6\n"
       "@@ -8,7 +8,7 @@\n 8\n 9\n 10\n-ten\n+TEN\n 12\n 13\n 14\n",
       2},
      {"new bytes that add line ends: the new side counts them, later hunks start lower",
       numbered(1, 2) + "a X b\n" + numbered(4, 12) + "X\n" + numbered(14, 16), "X", "1\\x0a2",
       "@@ -1,6 +1,7 @@\n 1\n 2\n-a X b\n+a 1\n+2 b\n 4\n 5\n 6\n"
       "@@ -10,7 +11,8 @@\n 10\n 11\n 12\n-X\n+1\n+2\n 14\n 15\n 16\n",
       2},
      {"new bytes that remove line ends: the lines join into one", "a\nb\nc\n", "\\x0a", " ",
       "@@ -1,3 +1 @@\n-a\n-b\n-c\n+a b c \n" + nl, 3},
      {"a deleted whole line leaves its neighbours as context", "a\nDEL\nb\n", "DEL\\x0a", "\x04",
       "@@ -1,3 +1,2 @@\n a\n-DEL\n b\n", 1},
      {"every line deleted: the new side is empty", "DEL\n", "DEL\\x0a", "\x04",
       "@@ -1 +0,0 @@\n-DEL\n", 1},
      {"a changed last line without a line end, on both sides", "a\nb", "b", "B",
       "@@ -1,2 +1,2 @@\n a\n-b\n" + nl + "+B\n" + nl, 1},
      {"a line end added at the very end: only the old side has none", "a\nb", "b", "B\\x0a",
       "@@ -1,2 +1,2 @@\n a\n-b\n" + nl + "+B\n", 1},
      {"the last line end replaced: only the new side has none", "a\nb\n", "b\\x0a", "B",
       "@@ -1,2 +1,2 @@\n a\n-b\n+B\n" + nl, 1},
      {"a context line without a line end", "x\ny\nz", "x", "X",
       "@@ -1,3 +1,3 @@\n-x\n+X\n y\n z\n" + nl, 1},
      {"an occurrence that ends a line, new bytes that end none: the next line joins",
       "ab\ncd\nef\n", "b\\x0a", "B", "@@ -1,3 +1,2 @@\n-ab\n-cd\n+aBcd\n ef\n", 1},
      {"an occurrence that ends a line, new bytes that end one too: that line alone", "ab\ncd\n",
       "b\\x0a", "B\\x0a", "@@ -1,2 +1,2 @@\n-ab\n+aB\n cd\n", 1},
      {"several occurrences in one line: one line on each side", "x x x\nend\n", "x", "yy",
       "@@ -1,2 +1,2 @@\n-x x x\n+yy yy yy\n end\n", 3},
      {"a string across a line end touches both lines", "1\na\nb\nc\n", "a\\x0ab", "X",
       "@@ -1,4 +1,3 @@\n 1\n-a\n-b\n+X\n c\n", 1},
      {"a one-byte string that fills a line", "aaaa\nb\n", "a", "cd",
       "@@ -1,2 +1,2 @@\n-aaaa\n+cdcdcdcd\n b\n", 4},
      {"a run of line ends deleted", "a\n\n\nb\n", "\\x0a", "\x04",
       "@@ -1,4 +1 @@\n-a\n-\n-\n-b\n+ab\n" + nl, 4},
      {"carriage returns and 0xFF are bytes of their lines; an empty replacement", "a\r\nb\xff\r\n",
       "\\xff", "", "@@ -1,2 +1,2 @@\n a\r\n-b\xff\r\n+b\r\n", 1},
      {"a zero byte after the first 8 KiB: still a text diff",
       std::string(9000, 'z') + "\n" + std::string(1, '\0') + "x\n", "x", "y",
       "@@ -1,2 +1,2 @@\n " + std::string(9000, 'z') + "\n-" + std::string(1, '\0') + "x\n+" +
           std::string(1, '\0') + "y\n",
       1},
  };
}

TEST_F(Preview, TheDiffOfEachShapeOfChange) {
  for (const DiffCase& c : diff_cases()) {
    SCOPED_TRACE(c.what);
    write_file(dir / "f.txt", c.content);
    p.out.clear();
    p.err.clear();
    EXPECT_EQ(run({c.old_arg, c.new_arg, "f.txt"}), 0);
    EXPECT_EQ(p.out, pv::names("f.txt") + c.hunks);
    EXPECT_EQ(p.err, pv::pattern("F.TXT", 1, c.occurrences) + pv::total(1, c.occurrences));
    EXPECT_EQ(read_file(dir / "f.txt"), c.content) << "the file as it was";
  }
}

TEST_F(Preview, LinesLongerThanEveryBufferAreStreamed) {
  // With 4 KiB blocks: a context line of 20,000 bytes, a changed line of
  // 30,000 with occurrences across the blocks, a line of 9,000.
  const std::string context(20000, 'c');
  std::string changed;
  while (changed.size() < 30000) changed += "ab" + std::string(997, 'd');
  const std::string joined(9000, 'j');
  write_file(dir / "long.txt", context + "\n" + changed + "\n" + joined + "!\ntail\n");
  const Replaced r = naive_replace_all(changed, "ab", "X");
  ASSERT_GT(r.count, 20u);
  ASSERT_EQ(run({"ab", "X", "long.txt"}), 0);
  EXPECT_EQ(p.out, pv::names("long.txt") + "@@ -1,4 +1,4 @@\n " + context + "\n-" + changed +
                       "\n+" + r.bytes + "\n " + joined + "!\n tail\n");
  EXPECT_EQ(p.err, pv::pattern("LONG.TXT", 1, r.count) + pv::total(1, r.count));

  // The changed line's end replaced by bytes that end no line: the next line
  // joins it.
  p.out.clear();
  ASSERT_EQ(run({"d\\x0a", "D", "long.txt"}), 0);
  const std::string old_line = changed;  // ends in 'd'
  const std::string new_line = changed.substr(0, changed.size() - 1) + "D" + joined + "!";
  EXPECT_EQ(p.out, pv::names("long.txt") + "@@ -1,4 +1,3 @@\n " + context + "\n-" + old_line +
                       "\n-" + joined + "!\n+" + new_line + "\n tail\n");
}

// git's object name of a blob, in hex.
std::string object_name(const std::string& content) {
  sha1_ctx ctx;
  sha1_init(&ctx);
  const std::string head = "blob " + std::to_string(content.size()) + std::string(1, '\0');
  sha1_update(&ctx, head.size(), reinterpret_cast<const uint8_t*>(head.data()));
  sha1_update(&ctx, content.size(), reinterpret_cast<const uint8_t*>(content.data()));
  uint8_t d[SHA1_DIGEST_SIZE];
  sha1_digest(&ctx, sizeof d, d);
  char text[2 * SHA1_DIGEST_SIZE + 1];
  for (size_t i = 0; i < sizeof d; ++i) std::snprintf(text + 2 * i, 3, "%02x", d[i]);
  return text;
}

// One binary patch read back from `out` at `*at`: its header up to the
// literal's size, and the literal's lines decoded and inflated. Fails the
// test where a line is not as git reads it.
struct ReadPatch {
  std::string head;  // the diff --git, index, GIT binary patch and literal lines
  std::string bytes;
};

ReadPatch read_patch(const std::string& out, size_t* at) {
  static const std::string kDigits =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+-;<=>?@^_`{|}~";
  ReadPatch r;
  const auto next_line = [&]() {
    const size_t end = out.find('\n', *at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "no line end after " << *at;
      *at = out.size();
      return std::string();
    }
    std::string l = out.substr(*at, end - *at);
    *at = end + 1;
    return l;
  };
  for (int i = 0; i < 4; ++i) r.head += next_line() + "\n";
  std::string deflated;
  for (std::string l = next_line(); !l.empty(); l = next_line()) {
    const char c = l[0];
    const size_t n = c >= 'A' && c <= 'Z' ? size_t(c - 'A' + 1) : size_t(c - 'a' + 27);
    EXPECT_EQ(l.size(), 1 + (n + 3) / 4 * 5) << l;
    std::string group;
    for (size_t i = 1; i + 5 <= l.size(); i += 5) {
      uint64_t v = 0;
      for (size_t j = 0; j < 5; ++j) v = v * 85 + kDigits.find(l[i + j]);
      for (int k = 3; k >= 0; --k) group.push_back(static_cast<char>(v >> (8 * k)));
    }
    deflated += group.substr(0, n);
  }
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(deflated.data());
  z.avail_in = static_cast<uInt>(deflated.size());
  int status = Z_OK;
  while (status == Z_OK) {
    char buffer[4096];
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    r.bytes.append(buffer, sizeof buffer - z.avail_out);
  }
  EXPECT_EQ(status, Z_STREAM_END) << "a whole zlib stream";
  EXPECT_EQ(z.avail_in, 0u) << "nothing after it";
  inflateEnd(&z);
  return r;
}

// The header git writes for a file `quoted` (as the name lines write it,
// without a/ or b/) from `old_content` to `new_content`.
std::string patch_head(const std::string& a, const std::string& b, const std::string& old_content,
                       const std::string& new_content, const char* mode = "100644") {
  return "diff --git " + a + " " + b + "\nindex " + object_name(old_content) + ".." +
         object_name(new_content) + " " + mode + "\nGIT binary patch\nliteral " +
         std::to_string(new_content.size()) + "\n";
}

TEST_F(Preview, BinaryFilesGetGitsBinaryPatch) {
  const std::string a = std::string("\0abc abc", 8) + "\nabc\n";
  write_file(dir / "a.bin", a);
  write_file(dir / "b.bin", std::string("\0 no string here", 16));
  // A name that would print a diff's line of its own is quoted as in a diff.
  const std::string c = std::string("\0abc", 4);
  write_file(dir / "c\n+++ x.bin", c);
  ASSERT_EQ(::chmod((dir / "c\n+++ x.bin").c_str(), 0700), 0);
  // Past the 4 KiB blocks, with a run of the one-byte string across them.
  std::string d = std::string(1, '\0') + std::string(20000, 'c') + "abc";
  for (int i = 0; i < 3000; ++i) d += static_cast<char>(i * 7);
  write_file(dir / "d.bin", d);
  EXPECT_EQ(run({"abc", "x", "./*.bin"}), 0);
  EXPECT_EQ(p.err, pv::pattern("./*.BIN", 3, 5) + pv::total(3, 5));
  struct Want {
    std::string a_name, b_name, old_content, mode;
  };
  const std::vector<Want> wants = {
      {"a/a.bin", "b/a.bin", a, "100644"},
      {"\"a/c\\n+++ x.bin\"", "\"b/c\\n+++ x.bin\"", c, "100755"},
      {"a/d.bin", "b/d.bin", d, "100644"},
  };
  size_t at = 0;
  for (const Want& w : wants) {
    SCOPED_TRACE(w.a_name);
    const std::string new_content = naive_replace_all(w.old_content, "abc", "x").bytes;
    const ReadPatch r = read_patch(p.out, &at);
    EXPECT_EQ(r.head, patch_head(w.a_name, w.b_name, w.old_content, new_content, w.mode.c_str()));
    EXPECT_TRUE(r.bytes == new_content);
  }
  EXPECT_EQ(at, p.out.size()) << "nothing else";

  // A one-byte string: its runs are handed over by their count alone.
  p.out.clear();
  p.err.clear();
  EXPECT_EQ(run({"c", "\x04", "d.bin"}), 0);
  size_t from = 0;
  const ReadPatch r = read_patch(p.out, &from);
  const std::string deleted = naive_replace_all(d, "c", "").bytes;
  EXPECT_EQ(r.head, patch_head("a/d.bin", "b/d.bin", d, deleted));
  EXPECT_TRUE(r.bytes == deleted);
}

TEST_F(Preview, ABinaryFileThatChangesBetweenItsPassesIsSaidToBeIncomplete) {
  // The same size and the same occurrences, another byte: only the object
  // name of the new bytes, hashed again as they are printed, shows it.
  const std::string content = std::string(1, '\0') + "abc and more\n";
  std::string other = content;
  other[8] = 'M';
  int incomplete = 0;
  for (int at_read = 1; at_read <= 12; ++at_read) {
    SCOPED_TRACE(at_read);
    write_file(dir / "a.bin", content);
    platform::FaultyPlatform q;
    q.on(Call::pread, at_read, [this, &other] { write_file(dir / "a.bin", other); });
    const int status = preview_in(dir.path(), q, {"abc", "x", "a.bin"}, 4096);
    size_t at = 0;
    if (status == 0) {
      // Changed before the passes that print it began, or after all: a
      // whole patch of one content.
      const ReadPatch r = read_patch(q.out, &at);
      const bool first = r.bytes == naive_replace_all(content, "abc", "x").bytes;
      const std::string shown = first ? content : other;
      const std::string changed = naive_replace_all(shown, "abc", "x").bytes;
      EXPECT_TRUE(r.bytes == changed);
      EXPECT_EQ(r.head, patch_head("a/a.bin", "b/a.bin", shown, changed));
      continue;
    }
    EXPECT_EQ(status, 2) << q.out << q.err;
    EXPECT_EQ(q.err, pv::changed("a.bin") + pv::pattern("A.BIN", 0, 0) + pv::total(0, 0));
    ++incomplete;
  }
  EXPECT_GE(incomplete, 1) << "a change while the new bytes are printed";
}

TEST_F(Preview, TheHelpAloneGoesToStandardOutput) {
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_EQ(p.out.substr(0, pv::kUsage.size()), pv::kUsage);
  EXPECT_NE(p.out.find("\nExit status: 0 something would change, 1 nothing would, 2 "),
            std::string::npos)
      << p.out;
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.calls(Call::open_directory), 0) << "no pattern";
}

TEST_F(Preview, PatternLines) {
  write_file(dir / "a.txt", "x\n");
  write_file(dir / "b.txt", "y\n");
  write_file(dir / "c.dat", "x x\n");
  ASSERT_EQ(::link((dir / "c.dat").c_str(), (dir / "d.dat").c_str()), 0);
  EXPECT_EQ(run({"x", "X", "*.txt", "*.none", "*.dat", "a.txt", "sub/"}), 0);
  const std::string hunk_a = "@@ -1 +1 @@\n-x\n+X\n";
  const std::string hunk_c = "@@ -1 +1 @@\n-x x\n+X X\n";
  // A hard link is another entry, which zt changes from the old content too.
  EXPECT_EQ(p.out, pv::names("a.txt") + hunk_a + pv::names("c.dat") + hunk_c + pv::names("d.dat") +
                       hunk_c);
  EXPECT_EQ(p.err, pv::pattern("*.TXT", 1, 1) + pv::no_match("*.NONE") +
                       pv::pattern("*.DAT", 2, 4) + pv::pattern("A.TXT", 0, 0, 1) +
                       pv::no_match("SUB/") + pv::total(3, 5));

  // Nothing would change: status 1, the counts all the same.
  p.out.clear();
  p.err.clear();
  EXPECT_EQ(run({"nowhere", "X", "*.txt", "./a.txt"}), 1);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, pv::pattern("*.TXT", 0, 0) + pv::pattern("./A.TXT", 0, 0) + pv::total(0, 0));
}

TEST_F(Preview, AFileWithoutAnOccurrenceIsReadOnceLikeZtReadsIt) {
  std::string text;
  while (text.size() < 50000) text += "no occurrence in this line\n";
  write_file(dir / "big.txt", text);
  // A platform of its own keeps zt's calls apart from the preview's, so the two counts can be
  // compared.
  platform::FaultyPlatform zt_platform;
  ASSERT_EQ(run_in(dir.path(), zt_platform, {"absent", "x", "big.txt"}, 4096).status, 0);
  // With no occurrence the preview ends with 1, where zt itself ends with 0 on the same file.
  EXPECT_EQ(run({"absent", "x", "big.txt"}), 1);
  // The same blocks, once each (zt's serial run reads on, a look ahead reads
  // by offset).
  auto blocks = [](const platform::FaultyPlatform& q) {
    return q.calls(Call::read) + q.calls(Call::pread);
  };
  EXPECT_EQ(blocks(p), blocks(zt_platform));
  // Its full blocks, then the short one that ends at the size fstat gave.
  EXPECT_EQ(blocks(p), static_cast<long>(text.size() / 4096 + 1)) << "read once, to its end";
  EXPECT_EQ(p.calls(Call::open_read), 1);
}

// zt's work and backup names hold its process id; the preview names them
// by a stand-in.
std::string without_process_id(const std::string& zt_out) {
  static const std::regex kGenerated(R"(_[0-9A-V]+\.[A-Z]{3})");
  return std::regex_replace(zt_out, kGenerated, pv::kWorkName);
}

// Three files in the order both take them; the middle one is where zt ends
// its run in each case.
class PreviewStop : public Preview {
 protected:
  void SetUp() override {
    for (int i = 0; i < 40; ++i) middle_ += "line x " + std::to_string(i) + "\n";
    write_file(dir / "a.txt", "x\n");
    write_file(dir / "b.txt", middle_);
    write_file(dir / "c.txt", "x\n");
  }
  std::string middle_;
};

TEST_F(PreviewStop, AtTheFileZtStopsAtWithZtsOwnLine) {
  struct Case {
    const char* what;
    // The fault for each: zt makes its work file where the preview checks
    // that it could.
    Call preview_call;
    Call zt_call;
    int error;
    std::string line;  // zt's, as the preview prints it
  };
  const std::vector<Case> cases = {
      {"it cannot be opened", Call::open_read, Call::open_read, EACCES,
       line::err_open("Permission denied", "b.txt")},
      {"it may not be written", Call::check_writable, Call::check_writable, EACCES,
       line::err_open("Permission denied", "b.txt")},
      {"its file system is read-only", Call::check_writable, Call::check_writable, EROFS,
       line::err_open("unknown error", "b.txt")},
      {"what was opened cannot be looked at", Call::fstat, Call::fstat, EIO,
       line::err_bind("unknown error", "b.txt")},
      {"its first read fails", Call::pread, Call::pread, EIO,
       line::err_read("unknown error", "b.txt")},
      {"no work file may be made beside it", Call::check_creatable, Call::create_unnamed, EACCES,
       line::err_open_work("Permission denied", pv::kWorkName)},
      {"its directory is read-only", Call::check_creatable, Call::create_unnamed, EROFS,
       line::err_open_work("unknown error", pv::kWorkName)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    platform::FaultyPlatform preview;
    platform::FaultyPlatform zt;
    // The directory's check names the directory, the other calls the file.
    const auto arm = [](platform::FaultyPlatform& q, Call call, int error) {
      if (call == Call::check_creatable)
        q.fail(call, 2, error);  // a.txt's is the first
      else if (call == Call::create_unnamed)
        q.fail_at(call, platform::work_file_of("b.txt"), 1, error);
      else
        q.fail_at(call, "b.txt", 1, error);
    };
    arm(preview, c.preview_call, c.error);
    arm(zt, c.zt_call, c.error);
    EXPECT_EQ(preview_in(dir.path(), preview, {"x", "y", "*.txt"}, 4096), 2);
    EXPECT_EQ(preview.out, pv::names("a.txt") + "@@ -1 +1 @@\n-x\n+y\n") << "nothing from b.txt on";
    EXPECT_EQ(preview.err,
              c.line + pv::stop("b.txt") + pv::pattern("*.TXT", 1, 1) + pv::total(1, 1));
    EXPECT_EQ(read_file(dir / "a.txt"), "x\n") << "the preview changed nothing";

    EXPECT_EQ(run_in(dir.path(), zt, {"x", "y", "*.txt"}, 4096).status, 1);
    EXPECT_NE(without_process_id(zt.out).find(c.line), std::string::npos) << "zt printed:\n"
                                                                          << zt.out;
    EXPECT_EQ(read_file(dir / "a.txt"), "y\n");
    EXPECT_EQ(read_file(dir / "b.txt"), middle_);
    EXPECT_EQ(read_file(dir / "c.txt"), "x\n") << "zt ended its run at b.txt";
  }
}

TEST_F(PreviewStop, AtAFileThatASwapInAStickyDirectoryCouldNotRename) {
  // Another user's files in a sticky directory of yet another user: only
  // a.txt is the run's user's own.
  if (::geteuid() != 0) GTEST_SKIP() << "the files of another user need root to make";
  const uid_t user = 4242;
  ASSERT_EQ(::chown((dir / "a.txt").c_str(), user, user), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  const std::string line = line::err_backup("Permission denied", pv::kWorkName);
  platform::FaultyPlatform preview;
  platform::FaultyPlatform zt;
  for (platform::FaultyPlatform* q : {&preview, &zt}) {
    q->euid = user;
    q->sticky_override = false;
  }
  EXPECT_EQ(preview_in(dir.path(), preview, {"x", "y", "*.txt"}, 4096), 2);
  EXPECT_EQ(preview.out, pv::names("a.txt") + "@@ -1 +1 @@\n-x\n+y\n");
  EXPECT_EQ(preview.err, line + pv::stop("b.txt") + pv::pattern("*.TXT", 1, 1) + pv::total(1, 1));

  EXPECT_EQ(run_in(dir.path(), zt, {"x", "y", "*.txt"}, 4096).status, 1);
  EXPECT_NE(without_process_id(zt.out).find(line), std::string::npos) << zt.out;
  EXPECT_EQ(read_file(dir / "a.txt"), "y\n");
  EXPECT_EQ(read_file(dir / "c.txt"), "x\n");
}

// b.txt, moved into a directory whose entries cannot be removed: zt fails it
// before it adds a name there, and the preview stops at it with that line.
TEST_F(PreviewStop, AtAFileInAnAppendOnlyDirectory) {
  ASSERT_EQ(::mkdir((dir / "kept").c_str(), 0755), 0);
  ASSERT_EQ(::rename((dir / "b.txt").c_str(), (dir / "kept/b.txt").c_str()), 0);
  const std::string line = line::err_backup("Permission denied", "kept/" + pv::kWorkName);
  platform::FaultyPlatform preview;
  platform::FaultyPlatform zt;
  for (platform::FaultyPlatform* q : {&preview, &zt}) q->append_only_directories = {"kept/"};
  const std::vector<std::string> args = {"x", "y", "a.txt", "kept/b.txt", "c.txt"};
  EXPECT_EQ(preview_in(dir.path(), preview, args, 4096), 2);
  EXPECT_EQ(preview.out, pv::names("a.txt") + "@@ -1 +1 @@\n-x\n+y\n");
  EXPECT_EQ(preview.err, pv::pattern("A.TXT", 1, 1) + line + pv::stop("kept/b.txt") +
                             pv::pattern("KEPT/B.TXT", 0, 0) + pv::total(1, 1));

  EXPECT_EQ(run_in(dir.path(), zt, args, 4096).status, 1);
  EXPECT_NE(without_process_id(zt.out).find(line), std::string::npos) << zt.out;
  EXPECT_EQ(read_file(dir / "a.txt"), "y\n");
  EXPECT_EQ(list_dir(dir / "kept"), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(read_file(dir / "c.txt"), "x\n");
}

TEST_F(PreviewStop, NotAtAFileWithoutAnOccurrenceInADirectoryWithoutWrite) {
  // zt makes no work file for a file it only reads.
  write_file(dir / "b.txt", "nothing\n");
  p.fail_from(Call::check_creatable, 2, EACCES);
  EXPECT_EQ(run({"x", "y", "*.txt"}), 2);
  EXPECT_EQ(p.out, pv::names("a.txt") + "@@ -1 +1 @@\n-x\n+y\n");
  EXPECT_EQ(p.err, line::err_open_work("Permission denied", pv::kWorkName) + pv::stop("c.txt") +
                       pv::pattern("*.TXT", 1, 1) + pv::total(1, 1));
  EXPECT_EQ(p.calls(Call::check_creatable), 2) << "a.txt and c.txt, not b.txt";
}

TEST_F(PreviewStop, ReadsOfItsOwnThatFailAreDiagnosticsAndTheOtherFilesAreShown) {
  // The scan that finds the occurrence reads once, the binary probe once:
  // the third read is the diff's, which zt does not make.
  p.fail_at(Call::pread, "b.txt", 3, EIO);
  EXPECT_EQ(run({"x", "y", "*.txt"}), 2);
  const std::string diff = "@@ -1 +1 @@\n-x\n+y\n";
  EXPECT_EQ(p.out.substr(0, pv::names("a.txt").size() + diff.size()), pv::names("a.txt") + diff);
  EXPECT_EQ(p.out.substr(p.out.size() - pv::names("c.txt").size() - diff.size()),
            pv::names("c.txt") + diff);
  EXPECT_EQ(p.err, pv::cannot_read("b.txt", "unknown error") + pv::pattern("*.TXT", 2, 2) +
                       pv::total(2, 2));
}

TEST_F(Preview, AFileThatChangesWhileItIsReadIsSaidToBeIncomplete) {
  write_file(dir / "a.txt", "x\ny\nx\n");
  // Cut short right after the scan that found its occurrence.
  p.on(Call::pread, 2, [this] { ASSERT_EQ(::truncate((dir / "a.txt").c_str(), 0), 0); });
  EXPECT_EQ(run({"x", "y", "a.txt"}), 2);
  EXPECT_EQ(p.err, pv::changed("a.txt") + pv::pattern("A.TXT", 0, 0) + pv::total(0, 0));
  EXPECT_EQ(p.out, "");
}

TEST_F(Preview, ABadStringIsRefusedWithZtsTextOnStandardError) {
  write_file(dir / "a.txt", "x\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first two fail in decoding, one on a digit that is not hexadecimal and one on an escape
  // with a single digit; the other two fail on length, once for each string.
  const std::vector<Case> cases = {
      {{"\\xZ1", "y", "a.txt"}, line::bad_hex("Z1") + "\n"},
      {{"x", "\\x4", "a.txt"}, line::bad_hex("4") + "\n"},
      {{std::string(257, 'x'), "y", "a.txt"}, line::too_long("<old string>") + "\n"},
      {{"x", std::string(300, 'y'), "a.txt"}, line::too_long("<new string>") + "\n"},
  };
  for (const Case& c : cases) {
    platform::FaultyPlatform faulty;
    EXPECT_EQ(preview_in(dir.path(), faulty, c.args), 2);
    EXPECT_EQ(faulty.err, c.err);
    EXPECT_EQ(faulty.out, "");
    EXPECT_EQ(faulty.calls(Call::open_read), 0) << "before any file is opened";
  }
}

// git's colours of a plain diff, each whole line at once: what the streamed
// colouring must give, however its pieces fall. Meant for diffs whose lines
// hold no '-' or '+' of their own, so that a line's mark tells its kind.
std::string coloured(const std::string& plain) {
  std::string out;
  for (size_t at = 0; at < plain.size();) {
    const size_t nl = plain.find('\n', at);
    std::string line = plain.substr(at, nl - at);
    at = nl + 1;
    std::string after;  // after the colour's end: a line's last carriage return, a name's tab
    if (!line.empty() && (line.back() == '\r' || (line[0] != ' ' && line.back() == '\t'))) {
      after = line.back();
      line.pop_back();
    }
    if (line.rfind("--- ", 0) == 0 || line.rfind("+++ ", 0) == 0)
      out += "\x1b[1m" + line + "\x1b[m";
    else if (line.rfind("@@ ", 0) == 0)
      out += "\x1b[36m" + line + "\x1b[m";
    else if (line[0] == '-')
      out += "\x1b[31m" + line + "\x1b[m";
    else if (line[0] == '+')
      out += "\x1b[32m+\x1b[m" + (line.size() > 1 ? "\x1b[32m" + line.substr(1) + "\x1b[m" : "");
    else
      out += line + "\x1b[m";
    out += after + "\n";
  }
  return out;
}

// The environment variable set for the scope, as the test double passes the
// real environment on.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    ::setenv(name, value, 1);
  }
  ~ScopedEnvironment() {
    if (had_)
      ::setenv(name_, old_.c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST_F(Preview, AtATerminalTheColoursOfEachWholeLineWhereverTheBlocksEnd) {
  ScopedEnvironment term("TERM", "xterm");
  // Lines far longer than the 4 KiB blocks, carriage returns anywhere in
  // them and at their ends, last lines with and without a line end; strings
  // and replacements that hold either end.
  std::mt19937 rng(0x5eed);
  const auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::string alphabet = "aab \r\r\n";
  const auto text = [&](size_t n) {
    std::string t(n, 'a');
    for (char& c : t) c = alphabet[below(alphabet.size())];
    return t;
  };
  const char* const needles[] = {"b", "b\\x0d", "\\x0d\\x0a", "ab"};
  const char* const replacements[] = {"B", "\\x0d", "X\\x0d\\x0aY", "\x04", "Z\\x0a"};
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string content;
    for (size_t line = below(6) + 1; line > 0; --line)
      content += text(below(3) == 0 ? 4096 * (1 + below(3)) + below(3) : below(40)) + "\n";
    if (below(2) == 0) content.pop_back();
    write_file(dir / "f.txt", content);
    const std::vector<std::string> args = {needles[below(std::size(needles))],
                                           replacements[below(std::size(replacements))], "f.txt"};
    platform::FaultyPlatform plain;
    const int status = preview_in(dir.path(), plain, args, 4096);
    ASSERT_NE(status, 2) << plain.err;
    p.out.clear();
    p.err.clear();
    p.terminal = true;
    ASSERT_EQ(run(args), status);
    EXPECT_EQ(p.out, coloured(plain.out)) << first_difference(p.out, coloured(plain.out));
    EXPECT_EQ(p.err, plain.err) << "no colour on standard error";
  }
}

TEST_F(Preview, FewerThanThreeArgumentsGetTheUsageLine) {
  // The first list is written with its type, from which the compiler takes the type of the other
  // two.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"x"}, {"x", "y"}}) {
    platform::FaultyPlatform faulty;
    // Standing in for a terminal, so that the checks for no banner and no key wait cover an
    // interactive start as well.
    faulty.terminal = true;
    EXPECT_EQ(preview_in(dir.path(), faulty, args), 2);
    EXPECT_EQ(faulty.err, pv::kUsage);
    EXPECT_EQ(faulty.out, "") << "no banner";
    EXPECT_EQ(faulty.waits, 0) << "no key wait";
  }
}

}  // namespace
}  // namespace zt::test
