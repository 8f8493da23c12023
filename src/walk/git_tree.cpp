/*
 * Answers the ignore rules' questions about directories, files, environment and git configuration
 * by asking the platform. Paths are taken relative to a directory descriptor, and a failed stat or
 * read comes back as nullopt. The three file readers open a descriptor and hand it to
 * read_whole_file, which owns it from then on; they differ in which failures they let the caller
 * see.
 */
#include "walk/git_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace zt::engine {

namespace {

GitTreeAccess::Node node_of(const platform::FileInfo& info) {
  GitTreeAccess::Node n;
  n.device = info.dev;
  n.inode = info.ino;
  n.directory = info.is_directory();
  n.regular = info.is_regular();
  n.owner = info.uid;
  return n;
}

}  // namespace

// Releases fd on every way out, so callers must not. Failures go to two places: error is for a
// file over the size limit alone, failed for the rest, so that a caller can report one and ignore
// the other.
std::optional<std::string> read_whole_file(platform::FileSystem& fs, int fd, int* error,
                                           int* failed) {
  if (error != nullptr) *error = 0;
  if (failed != nullptr) *failed = 0;
  platform::FileInfo info;
  const bool stated = fs.fstat(fd, &info) == 0;
  if (!stated || !info.is_regular()) {
    // errno is taken before the release, which could overwrite it.
    if (failed != nullptr) *failed = stated ? EINVAL : errno;
    fs.release(fd);
    return std::nullopt;
  }
  if (info.size < 0 || static_cast<uint64_t>(info.size) > kMostRulesFileBytes) {
    if (error != nullptr) *error = EINVAL;
    fs.release(fd);
    return std::nullopt;
  }
  const auto size = static_cast<size_t>(info.size);
  // Straight into its room, in as few reads as the system allows: an index
  // is megabytes.
  std::string content(size, '\0');
  size_t done = 0;
  // Read whole, it stops there, without a last read that finds its end;
  // never past the size fstat gave, however the file grows meanwhile.
  while (done < size) {
    const ssize_t n = fs.read(fd, content.data() + done, size - done);
    // An interrupted read is no failure: done stays as it is, and the same stretch is asked for
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (failed != nullptr) *failed = errno;
      fs.release(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  fs.release(fd);
  // A file that shrank after fstat ends early; without this cut the zero bytes that filled the
  // room would be taken for content.
  content.resize(done);
  return content;
}

int PlatformTreeAccess::open_directory(int dir, const std::string& path) {
  return platform_.open_directory(dir, path.c_str(), true);
}

void PlatformTreeAccess::close_directory(int dir) { platform_.release(dir); }

std::optional<GitTreeAccess::Node> PlatformTreeAccess::stat(int dir, const std::string& path) {
  platform::FileInfo info;
  if (platform_.stat(dir, path.c_str(), &info) != 0) return std::nullopt;
  return node_of(info);
}

std::optional<GitTreeAccess::Node> PlatformTreeAccess::lstat(int dir, const std::string& name) {
  platform::FileInfo info;
  if (platform_.lstat(dir, name.c_str(), &info) != 0) return std::nullopt;
  return node_of(info);
}

std::optional<std::string> PlatformTreeAccess::absolute_path(int dir) {
  std::string path;
  if (platform_.absolute_path(dir, &path) != 0) return std::nullopt;
  return path;
}

std::uint32_t PlatformTreeAccess::effective_uid() { return platform_.effective_uid(); }

std::optional<std::string> PlatformTreeAccess::read_file(int dir, const std::string& path,
                                                         bool no_follow) {
  const int fd = no_follow ? platform_.open_read(dir, path.c_str())
                           : platform_.open_read_following(dir, path.c_str());
  if (fd < 0) return std::nullopt;
  return read_whole_file(platform_, fd);
}

std::optional<std::string> PlatformTreeAccess::read_rules_file(int dir, const std::string& path,
                                                               bool no_follow, int* error) {
  *error = 0;
  const int fd = no_follow ? platform_.open_read(dir, path.c_str())
                           : platform_.open_read_following(dir, path.c_str());
  if (fd < 0) return std::nullopt;
  // No failed is passed, so error becomes EINVAL for an oversized file but stays 0 when the fstat
  // or a read fails: the caller cannot tell that from a file that did not open.
  return read_whole_file(platform_, fd, error);
}

std::optional<std::string> PlatformTreeAccess::read_index(int dir, const std::string& path,
                                                          int* error) {
  *error = 0;
  const int fd = platform_.open_read_following(dir, path.c_str());
  if (fd < 0) {
    // None yet (a repository with nothing added) is no failure.
    if (errno != ENOENT) *error = errno;
    return std::nullopt;
  }
  int failed = 0;
  std::optional<std::string> content = read_whole_file(platform_, fd, error, &failed);
  // An oversized file has set error already; else the failed fstat or read gives its errno, with
  // EIO should that be 0, so that a file that was opened never yields nullopt beside an error of
  // 0.
  if (!content && *error == 0) *error = failed != 0 ? failed : EIO;
  return content;
}

std::optional<std::string> PlatformTreeAccess::name_of(int dir, const Node& child) {
  std::vector<platform::DirEntry> entries;
  if (platform_.list_directory(dir, &entries) != 0) return std::nullopt;
  // By device and inode, looked at: a mount point's entry has the inode of
  // the directory beneath it.
  for (const auto& e : entries) {
    if (e.kind != platform::EntryKind::directory && e.kind != platform::EntryKind::unknown)
      continue;
    platform::FileInfo info;
    // Device and inode must both agree, since inode numbers repeat across devices. lstat keeps a
    // link to the child from passing for it. An entry that has vanished since the listing is
    // skipped.
    if (platform_.lstat(dir, e.name.c_str(), &info) == 0 && info.dev == child.device &&
        info.ino == child.inode)
      return e.name;
  }
  return std::nullopt;
}

std::optional<std::string> PlatformTreeAccess::environment(const std::string& name) {
  std::string value;
  if (!platform_.environment(name.c_str(), &value)) return std::nullopt;
  return value;
}

std::optional<std::string> PlatformTreeAccess::git_config(int dir,
                                                          const std::vector<std::string>& options) {
  std::string out;
  if (!platform_.git_config(dir, options, &out)) return std::nullopt;
  return out;
}

}  // namespace zt::engine
