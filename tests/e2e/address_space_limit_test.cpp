// A plain run of 400 files with two readers under an address-space limit,
// from one at which the command just starts to a roomy one: memory the
// system refuses never ends it by a signal (an uncaught refusal aborts),
// and it ends either as without the limit or by the "Not enough memory"
// line with status 1; every file holds all of its old or all of its new
// bytes, and no work file is left.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "spawn_support.h"
#include "test_support.h"

namespace zt::test {
namespace {

constexpr int kFiles = 400;

std::string name_of(int i) {
  std::string name = "f";
  name += std::to_string(i);
  name += ".txt";
  return name;
}
std::string old_bytes(int i) { return "one two one\nline " + std::to_string(i) + " one\n"; }
std::string new_bytes(int i) { return "1 two 1\nline " + std::to_string(i) + " 1\n"; }

ProcessResult run_under(const TempDir& dir, rlim_t kib) {
  for (int i = 0; i < kFiles; ++i) write_file(dir / name_of(i), old_bytes(i));
  SpawnOptions o;
  o.cwd = dir.path();
  o.limits = {{RLIMIT_AS, kib << 10}};
  Spawned zt(zt_command({"one", "1", "*.txt"}), with_workers(o, "2"));
  return zt.wait();
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(AddressSpaceLimit, TwoReadersEndNormallyOrByTheNoMemoryLine) {
  if (kInstrumentedBuild)
    GTEST_SKIP() << "a sanitizer's runtime does not start under an address-space limit";
  TempDir dir;
  const ProcessResult roomy = run_under(dir, 400000);
  ASSERT_EQ(roomy.signal, 0) << roomy.err;
  ASSERT_EQ(roomy.status, 0) << roomy.out << roomy.err;
  ASSERT_EQ(count_of(roomy.out, " TIME"), size_t{kFiles}) << roomy.out;

  // The least limit, in steps of 512 KiB, at which the command is loaded at
  // all: below it the loader itself fails (status 127).
  rlim_t least = 2048;
  for (;; least += 512) {
    ASSERT_LT(least, rlim_t{400000});
    const ProcessResult r = run_under(dir, least);
    if (!(r.status == 127 && r.err.find("error while loading") != std::string::npos)) break;
  }

  std::vector<rlim_t> limits;
  for (rlim_t extra = 0; extra <= 8192; extra += 512) limits.push_back(least + extra);
  limits.insert(limits.end(), {least + 16384, 60000, 100000, 400000});
  int refused = 0;
  for (const rlim_t kib : limits) {
    SCOPED_TRACE("ulimit -v " + std::to_string(kib));
    const ProcessResult r = run_under(dir, kib);
    ASSERT_EQ(r.signal, 0) << "ended by a signal; printed:" << r.out << r.err;
    std::vector<std::string> expected;
    int changed = 0;
    for (int i = 0; i < kFiles; ++i) {
      expected.push_back(name_of(i));
      const std::string now = read_file(dir / name_of(i));
      EXPECT_TRUE(now == old_bytes(i) || now == new_bytes(i)) << name_of(i) << " holds " << now;
      changed += now == new_bytes(i) ? 1 : 0;
    }
    std::vector<std::string> left = list_dir(dir.path());
    std::sort(expected.begin(), expected.end());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, expected) << "a work or backup file is left";
    if (r.status == 0) {
      EXPECT_EQ(r.out, roomy.out);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(changed, kFiles);
      continue;
    }
    ++refused;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "\n\nERROR: << "), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, "\n\nERROR: << Not enough memory >> "), 1u) << r.out << r.err;
    // Each file it says it changed is changed, and no other.
    EXPECT_EQ(count_of(r.out, " TIME"), static_cast<size_t>(changed)) << r.out;
  }
  std::printf("loaded from %ju KiB; %d of %zu limits ended by the no-memory line\n",
              static_cast<uintmax_t>(least), refused, limits.size());
}

}  // namespace
}  // namespace zt::test
