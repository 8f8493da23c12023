// cli::default_workers: ZT_WORKERS, read through the platform's environment,
// sets the readers where it is a number from 1 (at most 16); anything else
// leaves one per online core, at most 16.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cli/app.h"
#include "faulty_platform.h"

namespace zt::test {
namespace {

// ZT_WORKERS as the case gives it for the scope, put back as it was after.
class ScopedWorkers {
 public:
  explicit ScopedWorkers(const char* value) {
    if (const char* old = ::getenv(kName)) old_ = old;
    set(value);
  }
  ~ScopedWorkers() { set(old_ ? old_->c_str() : nullptr); }
  ScopedWorkers(const ScopedWorkers&) = delete;
  ScopedWorkers& operator=(const ScopedWorkers&) = delete;

 private:
  static constexpr const char* kName = "ZT_WORKERS";
  static void set(const char* value) {
    if (value != nullptr)
      ::setenv(kName, value, 1);
    else
      ::unsetenv(kName);
  }
  std::optional<std::string> old_;
};

TEST(DefaultWorkers, ZtWorkersFromThePlatformsEnvironment) {
  platform::FaultyPlatform platform;
  const unsigned by_cores = std::min(platform.online_cores(), 16u);
  struct Case {
    const char* value;  // null: not set
    unsigned workers;
  };
  const std::vector<Case> cases = {
      {nullptr, by_cores}, {"", by_cores}, {"1", 1u},        {"3", 3u},
      {"16", 16u},         {"17", 16u},    {"0", by_cores},  {"3x", by_cores},
      {"x3", by_cores},    {" 3", 3u},     {"1000000", 16u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? std::string("ZT_WORKERS=") + c.value : "unset");
    ScopedWorkers set(c.value);
    EXPECT_EQ(cli::default_workers(platform), c.workers);
  }
  // Read through the platform, not past it: an environment it does not pass
  // on sets nothing.
  ScopedWorkers set("3");
  platform.pass_environment = false;
  EXPECT_EQ(cli::default_workers(platform), by_cores);
}

}  // namespace
}  // namespace zt::test
