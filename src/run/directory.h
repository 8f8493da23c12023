// A directory of the run, held open: every file in it is opened, created,
// checked, linked, renamed and removed through this one descriptor, and the
// directory is synced through it, so that a rename or a symbolic link put
// into its path while the run goes on never leads an operation elsewhere.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.h"

namespace zt {

// DirectoryPath: a directory's path as the run prints it, kept as its name
// below its parent's path (a pattern's directory: the path as typed), so
// that a walk thousands of levels deep keeps one name per level and not a
// copy of every path above it. The whole path is made where it is needed: a
// message, a file's path at its turn. Never changed once made; shared by
// the directories below it, on any thread.
class DirectoryPath {
 public:
  using Ref = std::shared_ptr<const DirectoryPath>;
  // A pattern's directory: `typed` as typed, with its trailing '/' ("" for
  // the current one).
  static Ref typed(std::string typed);
  // The directory `name` inside `parent`.
  static Ref child(Ref parent, std::string name);

  // Made by typed() and child() only.
  DirectoryPath(Ref parent, std::string part, std::size_t size)
      : parent_(std::move(parent)), part_(std::move(part)), size_(size) {}
  // Frees the chain above it that nothing else holds one by one, so that
  // the last of a deep walk to go needs no stack in proportion to its depth.
  ~DirectoryPath();
  DirectoryPath(const DirectoryPath&) = delete;
  DirectoryPath& operator=(const DirectoryPath&) = delete;

  // Its name in its parent; for a pattern's directory, the path as typed.
  const std::string& name() const { return part_; }
  // The bytes of the whole path.
  std::size_t size() const { return size_; }
  // Whether it is the current directory, whose path is "".
  bool current() const { return size_ == 0; }
  // The whole path, with its trailing '/', followed by `tail`.
  std::string with(std::string_view tail = {}) const;
  // As messages name it: "." for the current directory.
  std::string shown() const { return current() ? std::string(".") : with(); }

 private:
  mutable Ref parent_;  // null for a pattern's directory; emptied as a chain is freed
  std::string part_;
  std::size_t size_;
};

class Directory {
 public:
  // Takes the open descriptor `fd` of the directory that `where` names (as
  // typed or as a walk built it), whose fstat gave `info`.
  Directory(platform::FileSystem& fs, int fd, DirectoryPath::Ref where,
            const platform::FileInfo& info)
      : fs_(fs), fd_(fd), where_(std::move(where)), info_(info) {}
  // The same for a directory typed as `path` (with its trailing '/'; "" for
  // the current directory).
  Directory(platform::FileSystem& fs, int fd, std::string path, const platform::FileInfo& info)
      : Directory(fs, fd, DirectoryPath::typed(std::move(path)), info) {}
  ~Directory() { fs_.release(fd_); }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  int fd() const { return fd_; }
  // What file paths in it begin with, made on each call: a caller that
  // needs it often keeps it.
  std::string path() const { return where_->with(); }
  // The path of its entry `name`, made in one piece.
  std::string path_of(std::string_view name) const { return where_->with(name); }
  // Whether it is the current directory (its path is "").
  bool is_current() const { return where_->current(); }
  const DirectoryPath::Ref& where() const { return where_; }
  // The directory as its messages name it: "." for the current one.
  std::string shown() const { return where_->shown(); }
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
  const DirectoryPath::Ref where_;
  const platform::FileInfo info_;
  mutable std::atomic<bool> listed_clean_{false};
};

using DirectoryRef = std::shared_ptr<const Directory>;

// A Directory of the open descriptor `fd`, as its constructors make it;
// where the memory for it is refused, `fd` is let go before the refusal
// goes on, so that no descriptor outlives a run that ends by it.
template <class Where>
DirectoryRef make_directory(platform::FileSystem& fs, int fd, Where&& where,
                            const platform::FileInfo& info) {
  try {
    return std::make_shared<const Directory>(fs, fd, std::forward<Where>(where), info);
  } catch (...) {
    fs.release(fd);
    throw;
  }
}

inline DirectoryPath::Ref DirectoryPath::typed(std::string typed) {
  const std::size_t size = typed.size();
  return std::make_shared<const DirectoryPath>(nullptr, std::move(typed), size);
}

inline DirectoryPath::Ref DirectoryPath::child(Ref parent, std::string name) {
  const std::size_t size = parent->size_ + name.size() + 1;
  return std::make_shared<const DirectoryPath>(std::move(parent), std::move(name), size);
}

inline DirectoryPath::~DirectoryPath() {
  // Held by nothing else, it cannot be taken by another thread meanwhile.
  Ref above = std::move(parent_);
  while (above != nullptr && above.use_count() == 1) above = std::move(above->parent_);
}

inline std::string DirectoryPath::with(std::string_view tail) const {
  // Filled from its end, each level's name before its '/'.
  std::string out(size_ + tail.size(), '/');
  tail.copy(out.data() + size_, tail.size());
  std::size_t end = size_;
  for (const DirectoryPath* at = this; at != nullptr; at = at->parent_.get()) {
    if (at->parent_ != nullptr) --end;  // the '/' after a walked directory's name
    end -= at->part_.size();
    at->part_.copy(out.data() + end, at->part_.size());
  }
  return out;
}

}  // namespace zt
