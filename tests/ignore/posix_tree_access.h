// The file-system side of the search for a work tree, with descriptors: what
// the walk would give the ignore rules, for the tools that test and measure
// them. git's configuration comes from `git config`, run in the work tree.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ignore/gitignore.h"

extern char** environ;

namespace zt::ignore_tools {

class PosixTreeAccess final : public engine::GitTreeAccess {
 public:
  int open_directory(int dir, const std::string& path) override {
    return ::openat(dir, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  void close_directory(int dir) override { ::close(dir); }

  std::optional<Node> stat(int dir, const std::string& path) override {
    struct ::stat st {};
    const int r = path.empty() ? ::fstat(dir, &st) : ::fstatat(dir, path.c_str(), &st, 0);
    if (r != 0) return std::nullopt;
    return node_of(st);
  }

  std::optional<Node> lstat(int dir, const std::string& name) override {
    struct ::stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return node_of(st);
  }

  std::optional<std::string> absolute_path(int dir) override {
    const std::string link = "/proc/self/fd/" + std::to_string(dir);
    std::string path(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size() || path[0] != '/') return std::nullopt;
    path.resize(static_cast<std::size_t>(n));
    return path;
  }

  std::uint32_t effective_uid() override { return ::geteuid(); }

  std::optional<std::string> read_file(int dir, const std::string& path, bool no_follow) override {
    const int fd = ::openat(dir, path.c_str(),
                            O_RDONLY | O_CLOEXEC | O_NONBLOCK | (no_follow ? O_NOFOLLOW : 0));
    if (fd < 0) return std::nullopt;
    return read_all(fd, false);
  }

  std::optional<std::string> name_of(int dir, const Node& child) override {
    const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return std::nullopt;
    DIR* d = ::fdopendir(copy);
    if (d == nullptr) {
      ::close(copy);
      return std::nullopt;
    }
    std::optional<std::string> found;
    // By device and inode, stat'ed: a mount point's entry has the inode of
    // the directory beneath it.
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN)) continue;
      struct ::stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          st.st_dev == child.device && st.st_ino == child.inode) {
        found = name;
        break;
      }
    }
    ::closedir(d);
    return found;
  }

  std::optional<std::string> environment(const std::string& name) override {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }

  std::optional<std::string> git_config(int dir, const std::vector<std::string>& options) override {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addfchdir_np(&actions, dir);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<const char*> argv = {"git", "config"};
    for (const std::string& option : options) argv.push_back(option.c_str());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "git", &actions, nullptr,
                                       const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      return std::nullopt;
    }
    std::optional<std::string> value = read_all(out[0], true);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!value || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return value;
  }

 private:
  static Node node_of(const struct ::stat& st) {
    Node n;
    n.device = st.st_dev;
    n.inode = st.st_ino;
    n.directory = S_ISDIR(st.st_mode);
    n.regular = S_ISREG(st.st_mode);
    n.owner = st.st_uid;
    return n;
  }

  // Everything `fd` holds: a regular file (opened without waiting, so that a
  // FIFO in its place is refused, not waited for), or the pipe of a child.
  // Closes it.
  static std::optional<std::string> read_all(int fd, bool pipe) {
    struct ::stat st {};
    if (::fstat(fd, &st) != 0 || !(pipe ? S_ISFIFO(st.st_mode) : S_ISREG(st.st_mode))) {
      ::close(fd);
      return std::nullopt;
    }
    std::string content;
    char buf[65536];
    // A regular file read whole stops there, without a last read that finds its end.
    while (pipe || content.size() < static_cast<std::size_t>(st.st_size)) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return std::nullopt;
      }
      if (n == 0) break;
      content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
  }
};

}  // namespace zt::ignore_tools
