// A directory of the run, held open: every file in it is opened, created,
// checked, linked, renamed and removed through this one descriptor, and the
// directory is synced through it, so that a rename or a symbolic link put
// into its path while the run goes on never leads an operation elsewhere.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace zt {

class Directory {
 public:
  // Takes the open descriptor `fd` of the directory that `path` names (as
  // typed or as a walk built it, with its trailing '/'; "" for the current
  // directory), whose fstat gave `info`.
  Directory(platform::FileSystem& fs, int fd, std::string path, const platform::FileInfo& info)
      : fs_(fs), fd_(fd), path_(std::move(path)), info_(info) {}
  ~Directory() { fs_.release(fd_); }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  int fd() const { return fd_; }
  // What file paths in it begin with.
  const std::string& path() const { return path_; }
  // The directory as its messages name it: "." for the current one.
  std::string shown() const { return path_.empty() ? "." : path_; }
  const platform::FileInfo& info() const { return info_; }

  // Whether this run read its listing and found none of the run's own
  // generated names in it: one made since is another program's, which the
  // exclusive create of that name meets. Learned when it is listed, which
  // may be after it is shared; a stale "no" only costs a look.
  void note_listed_without_own_names() const {
    listed_clean_.store(true, std::memory_order_relaxed);
  }
  bool listed_without_own_names() const { return listed_clean_.load(std::memory_order_relaxed); }

 private:
  platform::FileSystem& fs_;
  const int fd_;
  const std::string path_;
  const platform::FileInfo info_;
  mutable std::atomic<bool> listed_clean_{false};
};

using DirectoryRef = std::shared_ptr<const Directory>;

}  // namespace zt
