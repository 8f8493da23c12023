// Hostile and extreme input, end to end: strings at and over their limit,
// every byte value in strings and in file names, patterns made of nothing
// but wildcards, slashes or dots, and paths at and over the system's limits.
// Each gives a clear line and loses nothing. (Files larger than 4 GiB are in
// scale_test.cpp.)
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "expected_lines.h"
#include "oracles.h"
#include "test_support.h"

namespace zt::test {
namespace {

// The patterns below are typed in lower case; the lines show them upper-cased.
std::string pattern_line(const std::string& typed) { return line::pattern(upper(typed)); }
std::string no_match(const std::string& typed) { return line::no_match(upper(typed)); }
std::string summary(const std::string& o, const std::string& n, int files,
                    const std::string& typed) {
  return line::summary(o, n, files, upper(typed));
}
using line::replacing;
using line::too_long;

TEST(BadStrings, EmptyAndLimitLengthStrings) {
  const std::string a256(256, 'a'), a257(257, 'a');
  const std::string hex256 = as_argument(std::string(256, 'Q')),
                    hex257 = as_argument(std::string(257, 'Q'));
  struct Case {
    const char* what;
    std::string old_arg, new_arg, content;
    int status;
    std::string out;     // what the run prints
    std::string result;  // the file afterwards
  };
  const std::string p = "f.txt";
  const std::vector<Case> cases = {
      {"empty search string matches nothing", "", "x", "abc", 0,
       pattern_line(p) + summary("", "x", 0, p), "abc"},
      {"empty replacement removes", "b", "", "abcb", 0,
       pattern_line(p) + replacing("b", "", p, 2) + summary("b", "", 1, p), "ac"},
      {"both empty", "", "", "abc", 0, pattern_line(p) + summary("", "", 0, p), "abc"},
      {"256-byte search string", a256, "z", "<" + a256 + "a>", 0,
       pattern_line(p) + replacing(a256, "z", p, 1) + summary(a256, "z", 1, p), "<za>"},
      {"256-byte replacement", "m", a256, "mm", 0,
       pattern_line(p) + replacing("m", a256, p, 2) + summary("m", a256, 1, p), a256 + a256},
      {"257-byte search string", a257, "z", a257, 1, too_long("<old string>"), a257},
      {"257-byte replacement", "m", a257, "m", 1, too_long("<new string>"), "m"},
      {"256 escapes", hex256, "z", std::string(257, 'Q'), 0,
       pattern_line(p) + replacing(hex256, "z", p, 1) + summary(hex256, "z", 1, p), "zQ"},
      {"257 escapes", hex257, "z", std::string(257, 'Q'), 1, too_long("<old string>"),
       std::string(257, 'Q')},
      {"257 escapes in the replacement", "Q", hex257, "Q", 1, too_long("<new string>"), "Q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / p, c.content);
    auto r = run_zt({c.old_arg, c.new_arg, p}, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(read_file(dir / p), c.result);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{p});
  }
}

TEST(BadStrings, EveryByteValueAsEscapeAndAsTypedByte) {
  TempDir dir;
  std::string content;
  for (int round = 0; round < 2; ++round)
    for (int b = 0; b < 256; ++b) content += static_cast<char>(b);
  const std::string p = "f.bin";
  int runs = 0;
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    struct Form {
      std::string old_arg, new_arg, new_bytes;
    };
    std::string bracketed(1, '<'), bracketed_hex(1, '<');
    bracketed += byte;
    bracketed += '>';
    bracketed_hex += as_argument(byte, Spelling::hex_lower);
    bracketed_hex += '>';
    std::vector<Form> forms = {{as_argument(byte), bracketed_hex, bracketed}};
    // As typed: every byte but 0 can be an argument's byte (a lone
    // backslash stands for itself).
    if (b != 0) forms.push_back({byte, "#", "#"});
    for (const auto& f : forms) {
      SCOPED_TRACE(b);
      write_file(dir / p, content);
      auto r = run_zt({f.old_arg, f.new_arg, p}, dir.path());
      ++runs;
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, pattern_line(p) + replacing(f.old_arg, f.new_arg, p, 2) +
                           summary(f.old_arg, f.new_arg, 1, p));
      EXPECT_EQ(read_file(dir / p), replace_all(content, byte, f.new_bytes));
    }
  }
  // A replacement typed as the byte 0x04 deletes.
  write_file(dir / p, content);
  auto r = run_zt({"\\xFF", "\x04", p}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, pattern_line(p) + line::deleting("\\xFF", "f.bin", 2) +
                       line::deleted("\\xFF", 1, "F.BIN"));
  EXPECT_EQ(read_file(dir / p), replace_all(content, "\xFF", ""));
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{p});
  std::printf("%d runs, one for each byte value as an escape and as a typed byte\n", runs + 1);
}

TEST(BadNames, EveryByteValueInFileNames) {
  TempDir dir;
  std::vector<std::string> names;
  for (int b = 1; b < 256; ++b)
    if (b != '/') names.push_back(std::string("n") + static_cast<char>(b));
  std::sort(names.begin(), names.end());
  for (const auto& n : names) write_file(dir / n, "old");

  // All of them at once, in byte order of their names.
  {
    auto r = run_zt({"old", "new", "*"}, dir.path());
    std::string want = pattern_line("*");
    for (const auto& n : names) want += replacing("old", "new", n, 1);
    want += summary("old", "new", static_cast<int>(names.size()), "*");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
    for (const auto& n : names) EXPECT_EQ(read_file(dir / n), "new") << n;
    EXPECT_EQ(list_dir(dir.path()), names);
  }
  // Each name typed as the pattern finds itself alone, beside its other-case
  // twin and, where it holds '*' or '?', beside what those would match.
  for (const auto& n : names) write_file(dir / n, "old");
  for (const auto& pattern : names) {
    SCOPED_TRACE(pattern);
    auto r = run_zt({"old", "new", pattern}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, pattern_line(pattern) + replacing("old", "new", pattern, 1) +
                         summary("old", "new", 1, pattern));
    for (const auto& n : names) EXPECT_EQ(read_file(dir / n), n == pattern ? "new" : "old") << n;
    write_file(dir / pattern, "old");
  }
  // A pattern that names no entry ('?' and each byte) is matched: the one
  // name it spells and its other-case twin.
  for (const auto& name : names) {
    std::string pattern = name;
    pattern[0] = '?';
    SCOPED_TRACE(pattern);
    auto r = run_zt({"old", "new", pattern}, dir.path());
    std::string want = pattern_line(pattern);
    int found = 0;
    for (const auto& n : names)
      if (reference_wildcard_match(pattern, n)) {
        want += replacing("old", "new", n, 1);
        ++found;
      }
    want += summary("old", "new", found, pattern);
    EXPECT_GE(found, 1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
    for (const auto& n : names) {
      bool hit = reference_wildcard_match(pattern, n);
      EXPECT_EQ(read_file(dir / n), hit ? "new" : "old") << n;
      if (hit) write_file(dir / n, "old");
    }
  }
  EXPECT_EQ(list_dir(dir.path()), names);
}

TEST(BadPatterns, WildcardsSlashesAndDots) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  struct Case {
    std::string cwd;  // relative to the scratch directory
    std::string pattern;
    std::string out_files;             // what the run reports, between pattern line and summary
    std::vector<std::string> changed;  // relative to the scratch directory
  };
  const std::string h = replacing("old", "new", "a.txt", 1);
  const std::vector<Case> cases = {
      {"", "*", h, {"a.txt"}},
      // A last component `**` alone takes the whole tree, as `**/*` does;
      // only exactly `**` is special.
      {"", "**", h + replacing("old", "new", "sub/b.txt", 1), {"a.txt", "sub/b.txt"}},
      {"", "***", h, {"a.txt"}},
      {"", "?????", h, {"a.txt"}},
      {"", ".*", replacing("old", "new", ".hidden", 1), {".hidden"}},
      {"sub", "../*.txt", replacing("old", "new", "../a.txt", 1), {"a.txt"}},
      {"", "sub/../a.txt", replacing("old", "new", "sub/../a.txt", 1), {"a.txt"}},
      {"", "./*", replacing("old", "new", "./a.txt", 1), {"a.txt"}},
      // Nothing to find: the names of directories, and no name at all.
      {"", "/", "", {}},
      {"", "//", "", {}},
      {"", "sub/", "", {}},
      {"", "sub//", "", {}},
      {"", "./", "", {}},
      {"", ".", "", {}},
      {"", "..", "", {}},
      {"sub", "..", "", {}},
      {"sub", "../", "", {}},
      {"", "sub", "", {}},
      {"", "?", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    for (const char* n : {"a.txt", ".hidden", "sub/b.txt"}) write_file(dir / n, "old");
    auto r = run_zt({"old", "new", c.pattern}, c.cwd.empty() ? dir.path() : dir / c.cwd);
    EXPECT_EQ(r.status, 0);
    if (c.changed.empty())
      EXPECT_EQ(r.out, no_match(c.pattern));
    else
      EXPECT_EQ(r.out, pattern_line(c.pattern) + c.out_files +
                           summary("old", "new", static_cast<int>(c.changed.size()), c.pattern));
    for (const char* n : {"a.txt", ".hidden", "sub/b.txt"}) {
      bool changed = std::find(c.changed.begin(), c.changed.end(), n) != c.changed.end();
      EXPECT_EQ(read_file(dir / n), changed ? "new" : "old") << n;
    }
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{".hidden", "a.txt", "sub"}));
    EXPECT_EQ(list_dir(dir / "sub"), std::vector<std::string>{"b.txt"});
  }
}

// Directories nested below `root` so that their relative path, trailing '/'
// included, is `length` bytes; made with descriptors, since such paths are
// longer than the system takes whole.
class Deep {
 public:
  Deep(const std::string& root, size_t length, size_t component = 250) {
    top_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int fd = ::dup(top_);
    char letter = 'a';
    while (path_.size() < length) {
      size_t n = std::min(component, length - path_.size() - 1);
      if (n == 0) n = 1;  // cannot happen with the lengths used; keeps the loop finite
      std::string name(n, letter++);
      if (letter > 'z') letter = 'a';
      if (first_.empty()) first_ = name;
      ::mkdirat(fd, name.c_str(), 0755);
      int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
      path_ += name + "/";
    }
    leaf_ = fd;
  }
  ~Deep() {
    ::close(leaf_);
    remove_at(top_, first_);
    ::close(top_);
  }
  const std::string& path() const { return path_; }
  void write(const std::string& name, const std::string& bytes) const {
    int fd = ::openat(leaf_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name.size();
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  std::string read(const std::string& name) const {
    int fd = ::openat(leaf_, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return s;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    DIR* d = ::fdopendir(::dup(leaf_));
    if (d == nullptr) {
      ADD_FAILURE() << "the deepest directory cannot be listed: " << std::strerror(errno);
      return out;
    }
    ::rewinddir(d);
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        out.emplace_back(e->d_name);
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static void remove_at(int parent, const std::string& name) {
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      DIR* d = ::fdopendir(fd);
      std::vector<std::string> entries;
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
          entries.emplace_back(e->d_name);
      for (const auto& e : entries) remove_at(::dirfd(d), e);
      ::closedir(d);
      ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(parent, name.c_str(), 0);
    }
  }
  int top_ = -1, leaf_ = -1;
  std::string path_, first_;
};

TEST(BadPaths, NamesAtTheNameLimit) {
  TempDir dir;
  const std::string longest(255, 'n');
  write_file(dir / longest, "old");
  for (const std::string& pattern : {longest, std::string("*")}) {
    auto r = run_zt({"old", "new", pattern}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, pattern_line(pattern) + replacing("old", "new", longest, 1) +
                         summary("old", "new", 1, pattern));
    EXPECT_EQ(read_file(dir / longest), "new");
    write_file(dir / longest, "old");
  }
  // One byte over the limit: no such file can exist.
  const std::string over(256, 'n');
  auto r = run_zt({"old", "new", over}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, no_match(over));
  EXPECT_EQ(read_file(dir / longest), "old");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{longest});
}

// Every operation on a file is made through its directory's descriptor, so
// a path of any length works where each of its components does: the
// directory's own path, the file's and the work file's may each be longer
// than the system takes in one call.
TEST(BadPaths, PathsNearAndOverThePathLimitWork) {
  struct Case {
    const char* name;
    size_t depth;  // the length of the directory's path
  };
  const Case cases[] = {
      {"well inside the limit", 3800},
      {"the file's path fits, its work file's does not", 4090},
      {"the directory fits, the file's path does not", 4095},
      {"the directory itself is over the limit", 4200},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deep deep(dir.path(), c.depth);
    deep.write("f", "old");
    auto r = run_zt({"old", "new", deep.path() + "f"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out.substr(std::min<size_t>(r.out.size(), 4000));
    EXPECT_EQ(r.out, pattern_line(deep.path() + "f") +
                         replacing("old", "new", deep.path() + "f", 1) +
                         summary("old", "new", 1, deep.path() + "f"));
    EXPECT_EQ(deep.read("f"), "new");
    EXPECT_EQ(deep.names(), std::vector<std::string>{"f"});
  }
}

// A file found by a wildcard whose full path is longer than the system
// takes is changed like any other.
TEST(BadPaths, FileWhosePathIsOverTheLimitIsChanged) {
  TempDir dir;
  Deep deep(dir.path(), 3950);
  const std::string name(200, 'g');
  deep.write(name, "old");
  auto r = run_zt({"old", "new", deep.path() + "*"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out.substr(std::min<size_t>(r.out.size(), 3900));
  EXPECT_EQ(deep.read(name), "new");
  EXPECT_EQ(deep.names(), std::vector<std::string>{name});
}

}  // namespace
}  // namespace zt::test
