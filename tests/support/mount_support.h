// File systems mounted for a test over a scratch directory (as root only),
// undone at the end of the scope however the test ends.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace zt::test {

// A mount over a scratch directory.
class Mount {
 public:
  // A tmpfs of `size` bytes. Sets `error` (and mounts nothing) on failure.
  static Mount tmpfs(const std::string& where, size_t size) {
    Mount m(where);
    std::string options = "size=" + std::to_string(size) + ",mode=0755";
    if (::geteuid() != 0) {
      m.error_ = "not root";
    } else if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      m.error_ = std::string("mount tmpfs: ") + std::strerror(errno);
    } else {
      m.mounted_ = true;
    }
    return m;
  }
  // A view of `source` at `where`.
  static Mount bind(const std::string& source, const std::string& where) {
    Mount m(where);
    if (::geteuid() != 0) {
      m.error_ = "not root";
    } else if (::mount(source.c_str(), where.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      m.error_ = std::string("bind mount: ") + std::strerror(errno);
    } else {
      m.mounted_ = true;
    }
    return m;
  }
  // A read-only view of `source` at `where`.
  static Mount read_only_bind(const std::string& source, const std::string& where) {
    Mount m = bind(source, where);
    if (m.mounted_ &&
        ::mount(nullptr, where.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      m.error_ = std::string("read-only remount of the bind mount: ") + std::strerror(errno);
    return m;
  }

  Mount(Mount&& other) noexcept
      : where_(std::move(other.where_)), error_(std::move(other.error_)), mounted_(other.mounted_) {
    other.mounted_ = false;
  }
  Mount& operator=(Mount&&) = delete;
  ~Mount() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }

  bool ok() const { return mounted_ && error_.empty(); }
  const std::string& error() const { return error_; }

  bool remount_read_only() {
    if (::mount(nullptr, where_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0)
      return true;
    error_ = std::string("read-only remount: ") + std::strerror(errno);
    return false;
  }

 private:
  explicit Mount(std::string where) : where_(std::move(where)) {}
  std::string where_;
  std::string error_;
  bool mounted_ = false;
};

}  // namespace zt::test
