// What git's ignore rules cost a `**` walk: the walk zt makes (each directory
// opened from its parent's descriptor, listed with getdents64, its files
// before its subdirectories, byte order, no hidden names, no links),
// counting the regular files named *.c or *.h, with
//   none      no rules
//   libgit2   libgit2 judging each entry (git_ignore_path_is_ignored)
//   matcher   the project's matcher (src/ignore/gitignore.h), the walk
//             reading each .gitignore it lists
//   reads     the same with no entry judged: what loading, reading and
//             parsing the files cost
// and, as references that are not the walk: `status`, libgit2's own walk
// (git_status_list_new, untracked files, recursing), and `load`, finding the
// work tree and reading the rules and the configuration (two `git config`).
//
//   bench/ignore_cost.sh                   builds this into bench/work/
//   ignore_cost DIR [--reps N] [--modes none,libgit2,...] [--judge-all]
//   ignore_cost DIR --list MODE            the files found, one per line
// DIR is the typed directory: the top of a work tree or one inside it.
//
// The modes run one after another in each round, the order rotated every
// round, after one warm-up round; the median of the rounds is printed.
// --judge-all: every regular file is judged, not only the names the pattern
// takes (*.c, *.h). One thread. Never part of the tests.
#include <dirent.h>
#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/ignore/posix_tree_access.h"
#include "ignore/gitignore.h"

namespace {

struct Entry {
  std::string name;
  unsigned char type;
};

struct linux_dirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

bool judge_all = false;

// The directory's entries but the hidden ones, each with its type; whether it
// holds a .gitignore.
bool list(int fd, std::vector<Entry>& out, bool& has_gitignore) {
  alignas(8) static char buf[1 << 16];
  has_gitignore = false;
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) break;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const linux_dirent64*>(buf + off);
      off += d->d_reclen;
      if (d->d_name[0] == '.') {
        if (std::strcmp(d->d_name, ".gitignore") == 0) has_gitignore = true;
        continue;
      }
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      out.push_back({d->d_name, type});
    }
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return true;
}

bool wanted(std::string_view name) {
  return name.size() > 2 && name[name.size() - 2] == '.' &&
         (name.back() == 'c' || name.back() == 'h');
}

std::string joined(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (!p.empty()) p.push_back('/');
  p.append(name);
  return p;
}

struct NoRules {
  void enter(int, const std::string&, bool) {}
  void leave() {}
  bool excluded(const std::string&, std::string_view, bool) { return false; }
};

// The typed directory relative to the top of the work tree ("" for the top).
std::string typed_prefix;

struct Libgit2Rules {
  git_repository* repo;
  void enter(int, const std::string&, bool) {}
  void leave() {}
  bool excluded(const std::string& dir, std::string_view name, bool) {
    int ignored = 0;
    const std::string path = joined(typed_prefix, joined(dir, name));
    if (git_ignore_path_is_ignored(&ignored, repo, path.c_str()) != 0) {
      std::fprintf(stderr, "libgit2: %s\n", git_error_last()->message);
      std::exit(1);
    }
    return ignored != 0;
  }
};

struct MatcherRules {
  zt::engine::IgnoreRules rules;
  bool judge = true;  // false: the files read and the rules parsed, no entry judged
  std::size_t depth = 0;
  void enter(int fd, const std::string& dir, bool has_gitignore) {
    // The top's rules were pushed when they were loaded.
    if (depth++ == 0) return;
    std::string content;
    if (has_gitignore) {
      zt::ignore_tools::PosixTreeAccess fs;
      content = fs.read_file(fd, ".gitignore", true).value_or("");
    }
    rules.push(dir, content);
  }
  void leave() {
    if (--depth > 0) rules.pop();
  }
  bool excluded(const std::string&, std::string_view name, bool is_dir) {
    return judge && rules.excluded_by_stack(name, is_dir);
  }
};

struct Found {
  std::size_t files = 0;
  std::vector<std::string>* names = nullptr;
};

template <class Rules>
void walk(int fd, std::string& dir, Rules& rules, Found& found) {
  std::vector<Entry> entries;
  bool has_gitignore = false;
  if (!list(fd, entries, has_gitignore)) return;
  rules.enter(fd, dir, has_gitignore);
  for (const Entry& e : entries) {
    if (e.type != DT_REG) continue;
    const bool take = wanted(e.name);
    if (!take && !judge_all) continue;
    if (rules.excluded(dir, e.name, false) || !take) continue;
    ++found.files;
    if (found.names != nullptr) found.names->push_back(joined(dir, e.name));
  }
  const std::size_t base = dir.size();
  for (const Entry& e : entries) {
    if (e.type != DT_DIR || rules.excluded(dir, e.name, true)) continue;
    const int sub = openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    if (!dir.empty()) dir.push_back('/');
    dir.append(e.name);
    walk(sub, dir, rules, found);
    dir.resize(base);
    close(sub);
  }
  rules.leave();
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

MatcherRules load_matcher(int top) {
  zt::ignore_tools::PosixTreeAccess fs;
  std::optional<zt::engine::WorkTree> tree = zt::engine::find_work_tree(fs, top);
  if (!tree) {
    std::fprintf(stderr, "not in a work tree\n");
    std::exit(1);
  }
  MatcherRules m{zt::engine::load_ignore_rules(fs, *tree)};
  fs.close_directory(tree->top);
  return m;
}

// One run of `mode` from `root`: the files found, and the seconds taken.
double run(const std::string& mode, const char* root, Found& found, git_repository* repo) {
  const auto t0 = std::chrono::steady_clock::now();
  const int fd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string dir;
  if (mode == "none") {
    NoRules r;
    walk(fd, dir, r, found);
  } else if (mode == "libgit2") {
    Libgit2Rules r{repo};
    walk(fd, dir, r, found);
  } else if (mode == "matcher") {
    MatcherRules r = load_matcher(fd);
    walk(fd, dir, r, found);
  } else if (mode == "reads") {
    MatcherRules r = load_matcher(fd);
    r.judge = false;
    walk(fd, dir, r, found);
  } else if (mode == "load") {
    MatcherRules r = load_matcher(fd);
    found.files = r.rules.depth();
  } else if (mode == "status") {
    git_status_options opts = GIT_STATUS_OPTIONS_INIT;
    opts.show = GIT_STATUS_SHOW_WORKDIR_ONLY;
    opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
    git_status_list* st = nullptr;
    if (git_status_list_new(&st, repo, &opts) != 0) std::exit(1);
    for (std::size_t i = 0; i < git_status_list_entrycount(st); ++i) {
      const char* p = git_status_byindex(st, i)->index_to_workdir->new_file.path;
      const std::string path = p;
      if (wanted(path) && path[0] != '.' && path.find("/.") == std::string::npos) {
        ++found.files;
        if (found.names != nullptr) found.names->push_back(path);
      }
    }
    git_status_list_free(st);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    std::exit(2);
  }
  close(fd);
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: ignore_cost DIR [--reps N] [--modes A,B] [--judge-all] [--list MODE]\n");
    return 2;
  }
  const char* root = argv[1];
  int reps = 9;
  std::vector<std::string> modes = {"none", "libgit2", "matcher"};
  std::string list_mode;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc)
      reps = std::atoi(argv[++i]);
    else if (a == "--judge-all")
      judge_all = true;
    else if (a == "--list" && i + 1 < argc)
      list_mode = argv[++i];
    else if (a == "--modes" && i + 1 < argc) {
      modes.clear();
      std::string s = argv[++i];
      for (std::size_t p = 0; p <= s.size();) {
        const std::size_t c = std::min(s.find(',', p), s.size());
        modes.push_back(s.substr(p, c - p));
        p = c + 1;
      }
    }
  }
  git_libgit2_init();
  git_repository* repo = nullptr;
  if (git_repository_open_ext(&repo, root, 0, nullptr) != 0) {
    std::fprintf(stderr, "libgit2: %s\n", git_error_last()->message);
    return 1;
  }
  if (const char* workdir = git_repository_workdir(repo)) {
    char* real = realpath(root, nullptr);
    const std::string typed = std::string(real) + "/";
    std::free(real);
    typed_prefix = typed.substr(std::min(typed.size(), std::strlen(workdir)));
    if (!typed_prefix.empty()) typed_prefix.pop_back();
  }
  if (!list_mode.empty()) {
    std::vector<std::string> names;
    Found found{0, &names};
    run(list_mode, root, found, repo);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) std::printf("%s\n", n.c_str());
    return 0;
  }
  std::vector<std::vector<double>> times(modes.size());
  std::vector<std::size_t> counts(modes.size());
  for (int round = -1; round < reps; ++round) {
    for (std::size_t k = 0; k < modes.size(); ++k) {
      const std::size_t m = (k + static_cast<std::size_t>(round + 1)) % modes.size();
      Found found;
      const double t = run(modes[m], root, found, repo);
      counts[m] = found.files;
      if (round >= 0) times[m].push_back(t);
    }
  }
  std::printf("%-8s %10s %10s %10s %8s  (%d rounds%s)\n", "mode", "median s", "min s", "max s",
              "found", reps, judge_all ? ", every file judged" : "");
  for (std::size_t m = 0; m < modes.size(); ++m) {
    std::vector<double> t = times[m];
    std::sort(t.begin(), t.end());
    std::printf("%-8s %10.4f %10.4f %10.4f %8zu\n", modes[m].c_str(), t[t.size() / 2], t.front(),
                t.back(), counts[m]);
  }
  git_repository_free(repo);
  git_libgit2_shutdown();
  return 0;
}
