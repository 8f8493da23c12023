// The search for a work tree and its ignore files, answered by the platform:
// every directory a descriptor, every file read through one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ignore/gitignore.h"
#include "platform/platform.h"

namespace zt::engine {

class PlatformTreeAccess final : public GitTreeAccess {
 public:
  explicit PlatformTreeAccess(platform::Platform& platform) : platform_(platform) {}

  int open_directory(int dir, const std::string& path) override;
  void close_directory(int dir) override;
  std::optional<Node> stat(int dir, const std::string& path) override;
  std::optional<Node> lstat(int dir, const std::string& name) override;
  std::optional<std::string> absolute_path(int dir) override;
  std::uint32_t effective_uid() override;
  std::optional<std::string> read_file(int dir, const std::string& path, bool no_follow) override;
  std::optional<std::string> read_rules_file(int dir, const std::string& path, bool no_follow,
                                             int* error) override;
  std::optional<std::string> read_index(int dir, const std::string& path, int* error) override;
  std::optional<std::string> name_of(int dir, const Node& child) override;
  std::optional<std::string> environment(const std::string& name) override;
  std::optional<std::string> git_config(int dir, const std::vector<std::string>& options) override;

 private:
  platform::Platform& platform_;
};

// Reads the whole of the regular file `fd` (closed after); nullopt when it
// cannot be read or is no regular file, and with *error EINVAL (where
// `error` is given) when fstat says it is larger than kMostRulesFileBytes,
// which is then not read at all. A file that grows while it is read is
// taken up to the size fstat gave. `failed`, where given, receives the
// error of an fstat or read that fails (EINVAL for no regular file), else 0.
std::optional<std::string> read_whole_file(platform::FileSystem& fs, int fd, int* error = nullptr,
                                           int* failed = nullptr);

}  // namespace zt::engine
