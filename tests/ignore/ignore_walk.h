// A `**/*` walk as zt makes it, judged by git's ignore rules: each directory
// opened from its parent's descriptor and listed from it, its files before
// its subdirectories, byte order, no hidden names, no symbolic links. Inside
// a work tree the entries below the typed directory are judged (an excluded
// directory is not entered); the typed directory itself never is.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/gitignore.h"
#include "posix_tree_access.h"

namespace zt::ignore_tools {

struct WalkEntry {
  std::string name;
  bool directory = false;
};

// The entries of `fd` but the hidden ones and what is neither a regular file
// nor a directory, in byte order; whether it holds a .gitignore.
inline std::vector<WalkEntry> list_directory(int fd, bool& has_gitignore) {
  std::vector<WalkEntry> out;
  has_gitignore = false;
  const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
  if (d == nullptr) {
    if (copy >= 0) ::close(copy);
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name[0] == '.') {
      has_gitignore = has_gitignore || name == ".gitignore";
      continue;
    }
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct ::stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_REG || type == DT_DIR) out.push_back({name, type == DT_DIR});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const WalkEntry& a, const WalkEntry& b) { return a.name < b.name; });
  return out;
}

class IgnoreWalk {
 public:
  // The files found below `typed` (a directory path), relative to it, in the
  // order found.
  std::vector<std::string> run(const std::string& typed) {
    found_.clear();
    const int fd = ::open(typed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return found_;
    PosixTreeAccess fs;
    if (std::optional<engine::WorkTree> tree = engine::find_work_tree(fs, fd)) {
      rules_ = engine::load_ignore_rules(fs, *tree);
      fs.close_directory(tree->top);
      tree_dir_ = tree->typed;
    } else {
      rules_.reset();
    }
    std::string rel;
    walk(fd, rel, true);
    ::close(fd);
    return found_;
  }

 private:
  bool excluded(const WalkEntry& e) const {
    return rules_ && rules_->excluded(e.name, e.directory);
  }

  void walk(int fd, std::string& rel, bool typed) {
    bool has_gitignore = false;
    const std::vector<WalkEntry> entries = list_directory(fd, has_gitignore);
    // The typed directory's rules were pushed when they were loaded.
    if (rules_ && !typed) {
      PosixTreeAccess fs;
      const std::optional<std::string> content =
          has_gitignore ? fs.read_file(fd, ".gitignore", true) : std::nullopt;
      std::string dir = tree_dir_;
      if (!dir.empty() && !rel.empty()) dir += "/";
      rules_->push(dir + rel, content.value_or(""));
    }
    const std::string prefix = rel.empty() ? "" : rel + "/";
    for (const WalkEntry& e : entries) {
      if (!e.directory && !excluded(e)) found_.push_back(prefix + e.name);
    }
    for (const WalkEntry& e : entries) {
      if (!e.directory || excluded(e)) continue;
      const int sub = ::openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      std::string child = prefix + e.name;
      walk(sub, child, false);
      ::close(sub);
    }
    if (rules_ && !typed) rules_->pop();
  }

  std::optional<engine::IgnoreRules> rules_;
  std::string tree_dir_;
  std::vector<std::string> found_;
};

}  // namespace zt::ignore_tools
