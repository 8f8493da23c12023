// Helpers of the tests of a `**` walk run as a process: small trees made
// from a list of entries, what a run changed under a directory, the paths
// zt and zt-preview name, and one check that runs both over a tree and
// compares what they reach with what the test expects.
#pragma once

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "expected_lines.h"
#include "test_support.h"

namespace zt::test::walk {

// `dir`/`name`.
inline std::string in(const std::string& dir, const std::string& name) {
  std::string path = dir;
  path += '/';
  path += name;
  return path;
}

// What the tree's files hold, and what the runs put in its place.
inline const std::string kOld = "old";
inline const std::string kNew = "new";
inline const std::string kContent = "one old line\n";

// Makes the entries under `root`: "d/" a directory, "l -> target" a
// symbolic link, anything else a file holding kContent; the directories
// above each entry are made as needed.
inline void make_tree(const std::string& root, const std::vector<std::string>& entries) {
  auto make_parents = [&](const std::string& rel) {
    for (size_t s = rel.find('/'); s != std::string::npos; s = rel.find('/', s + 1))
      ::mkdir(in(root, rel.substr(0, s)).c_str(), 0755);
  };
  for (const std::string& e : entries) {
    const size_t arrow = e.find(" -> ");
    if (arrow != std::string::npos) {
      const std::string name = e.substr(0, arrow);
      make_parents(name);
      ASSERT_EQ(::symlink(e.substr(arrow + 4).c_str(), in(root, name).c_str()), 0) << e;
    } else if (e.ends_with("/")) {
      make_parents(e);
    } else {
      make_parents(e);
      write_file(in(root, e), kContent);
    }
  }
}

// Every entry under `root`, links not followed: a file's bytes (a large
// one's size and inode), a link's target, a directory as "<dir>". A run that leaves a work file
// behind, or touches a file it must not, shows here.
inline std::map<std::string, std::string> snapshot(const std::string& root,
                                                   const std::string& rel = "") {
  std::map<std::string, std::string> all;
  const std::string dir = rel.empty() ? root : in(root, rel);
  for (const std::string& n : list_dir(dir)) {
    const std::string r = rel.empty() ? n : in(rel, n);
    const std::string path = in(root, r);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_size > (1 << 20)) {
      // A large file a test made to slow a run down: its size and inode.
      all[r] =
          "<" + std::to_string(st.st_size) + " bytes, inode " + std::to_string(st.st_ino) + ">";
    } else if (S_ISREG(st.st_mode)) {
      all[r] = read_file(path);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t len = ::readlink(path.c_str(), target, sizeof target);
      all[r] = "-> " + std::string(target, len > 0 ? static_cast<size_t>(len) : 0);
    } else if (S_ISDIR(st.st_mode)) {
      all[r] = "<dir>";
      // A directory the test made unreadable is shown as such.
      if (::access(path.c_str(), R_OK | X_OK) == 0 || ::geteuid() == 0)
        for (auto& [k, v] : snapshot(root, r)) all[k] = v;
    } else {
      all[r] = "<other>";
    }
  }
  return all;
}

// A path as both commands may print it: without a leading "./".
inline std::string normal(std::string path) {
  while (path.starts_with("./")) path.erase(0, 2);
  return path;
}

// The paths of the files zt says it changed, in the order it printed them.
inline std::vector<std::string> changed_paths(const std::string& out, const std::string& old_arg,
                                              const std::string& new_arg) {
  std::vector<std::string> paths;
  const std::string head = "\nReplacing << " + old_arg + " >> with << " + new_arg + " >> in << ";
  for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    const size_t from = at + head.size();
    const size_t end = out.find(" >> ", from);
    if (end == std::string::npos) break;
    paths.push_back(out.substr(from, end - from));
  }
  return paths;
}

// A name of a diff's "+++" line: "b/PATH", or in double quotes with the
// escapes git uses for bytes that need them.
inline std::string unquote_diff_name(const std::string& text) {
  if (text.empty() || text[0] != '"') return text;
  std::string out;
  for (size_t i = 1; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c >= '0' && c <= '7' && i + 2 < text.size()) {
      out += static_cast<char>(std::strtol(text.substr(i, 3).c_str(), nullptr, 8));
      i += 2;
    } else {
      const std::string from = "abtnvfr", to = "\a\b\t\n\v\f\r";
      const size_t k = from.find(c);
      out += k == std::string::npos ? c : to[k];
    }
  }
  return out;
}

// The paths zt-preview shows a diff for, in its order, each without its
// "b/" and a leading "./".
inline std::vector<std::string> preview_paths(const std::string& out) {
  std::vector<std::string> paths;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = std::min(out.find('\n', at), out.size());
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("+++ ")) continue;
    std::string name = unquote_diff_name(line.substr(4));
    // The name ends at a tab where a time stamp follows it.
    if (const size_t tab = name.find('\t'); tab != std::string::npos) name.erase(tab);
    if (name.starts_with("b/")) name.erase(0, 2);
    paths.push_back(normal(name));
  }
  return paths;
}

// The number of files the preview's tally line gives for its pattern, from
// whichever stream holds it; nullopt when neither does.
inline std::optional<long> preview_file_tally(const std::string& out, const std::string& err) {
  static const std::regex tally(R"(: (\d+) files?, (\d+) occurrences?)");
  for (const std::string* s : {&out, &err}) {
    std::smatch m;
    if (std::regex_search(*s, m, tally)) return std::stol(m[1]);
  }
  return std::nullopt;
}

// What zt prints for one pattern that changes each of `paths` once.
inline std::string one_pattern_output(const std::string& pattern,
                                      const std::vector<std::string>& paths) {
  const std::string shown = upper(pattern);
  if (paths.empty()) return line::no_match(shown);
  std::string out = line::pattern(shown);
  for (const std::string& p : paths) out += line::replacing(kOld, kNew, p, 1);
  return out + line::summary(kOld, kNew, static_cast<long>(paths.size()), shown);
}

inline std::vector<std::string> normal_all(std::vector<std::string> paths) {
  for (std::string& p : paths) p = normal(p);
  return paths;
}

// Runs zt-preview and then zt with `pattern` in `cwd`, everything the test
// made lying under `root`. The preview must show exactly the files in
// `want` (paths as zt prints them, in its order) and change nothing; zt
// must print exactly the lines for them, end with 0, and change those files
// and nothing else under `root`. The changed files get their old bytes back
// after, so that the next case finds the tree as it was. `around`, where
// given, is called right before each command with nullptr and right after
// it with its name.
inline void expect_reaches(const std::string& root, const std::string& cwd,
                           const std::string& pattern, const std::vector<std::string>& want,
                           const ProcessOptions& options = {},
                           const std::function<void(const char*)>& around = {}) {
  const auto ran = [&](const char* program) {
    if (around) around(program);
  };
  SCOPED_TRACE("pattern " + pattern);
  const std::map<std::string, std::string> before = snapshot(root);

  ran(nullptr);
  const ProcessResult preview = run_zt_preview({kOld, kNew, pattern}, cwd, options);
  ran("zt-preview");
  EXPECT_EQ(preview.status, want.empty() ? 1 : 0) << preview.out << preview.err;
  EXPECT_EQ(preview_paths(preview.out), normal_all(want)) << preview.out;
  if (!want.empty()) {
    EXPECT_EQ(preview_file_tally(preview.out, preview.err), static_cast<long>(want.size()))
        << preview.out << preview.err;
  }
  EXPECT_EQ(snapshot(root), before) << "zt-preview changed the tree";

  ran(nullptr);
  const ProcessResult r = run_zt({kOld, kNew, pattern}, cwd, options);
  ran("zt");
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, one_pattern_output(pattern, want));

  // The files named are changed, with cwd's path from root before them;
  // nothing else is, and nothing is left beside them.
  std::map<std::string, std::string> expected = before;
  std::string prefix = cwd.substr(std::min(cwd.size(), root.size()));
  while (prefix.starts_with("/")) prefix.erase(0, 1);
  if (!prefix.empty()) prefix += "/";
  for (const std::string& p : want) {
    auto it = expected.find(prefix + normal(p));
    if (it == expected.end()) {
      ADD_FAILURE() << "the test expects a file " << prefix + normal(p) << " that it did not make";
      continue;
    }
    it->second = replace_all(it->second, kOld, kNew);
  }
  EXPECT_EQ(snapshot(root), expected);
  for (const auto& [rel, bytes] : before) {
    auto now = expected.find(rel);
    if (now != expected.end() && now->second != bytes) write_file(in(root, rel), bytes);
  }
}

// Whether anything opened or listed one of some directories while a
// command ran: for expect_reaches' `around`.
class EnteredWatch {
 public:
  explicit EnteredWatch(const std::vector<std::string>& dirs) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (const std::string& d : dirs) {
      const int w = fd_ < 0 ? -1 : ::inotify_add_watch(fd_, d.c_str(), IN_OPEN | IN_ACCESS);
      if (w < 0) ADD_FAILURE() << "cannot watch " << d;
      names_[w] = d;
    }
  }
  ~EnteredWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  EnteredWatch(const EnteredWatch&) = delete;
  EnteredWatch& operator=(const EnteredWatch&) = delete;

  std::function<void(const char*)> around() {
    return [this](const char* ran) {
      const std::vector<std::string> seen = entered();
      if (ran != nullptr) {
        EXPECT_EQ(seen, std::vector<std::string>{}) << ran << " opened these";
      }
    };
  }

 private:
  // The directories with an event since the last call.
  std::vector<std::string> entered() const {
    std::vector<std::string> seen;
    alignas(struct inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(p);
        const auto it = names_.find(e->wd);
        if (it != names_.end() && std::find(seen.begin(), seen.end(), it->second) == seen.end())
          seen.push_back(it->second);
        p += sizeof *e + e->len;
      }
    }
    return seen;
  }

  int fd_ = -1;
  std::map<int, std::string> names_;
};

}  // namespace zt::test::walk
