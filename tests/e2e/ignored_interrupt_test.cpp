// A caller that ignores SIGINT for its children (a shell's background job,
// nohup, a service manager) means that the interrupt key is not for them: the
// command must keep the signal ignored and not install its own handler.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "expected_lines.h"
#include "spawn_support.h"
#include "test_support.h"

namespace zt::test {
namespace {

// The parameter: the readers of the run ("" = the default number).
class IgnoredInterrupt : public ::testing::TestWithParam<std::string> {};

TEST_P(IgnoredInterrupt, RunCompletesThoughSigintIsSentRepeatedly) {
  TempDir dir;
  const uint64_t size = uint64_t{1} << 30;
  const std::string path = dir / "big.bin";
  write_sparse(path, "NEEDLE", size);
  SpawnOptions o;
  o.cwd = dir.path();
  o.ignore_sigint = true;
  // Sparse and read whole, so that the copy runs for a while.
  o.env.push_back(unreported_holes());
  Spawned zt(zt_command({"NEEDLE", "pin", "*.bin"}), with_workers(o, GetParam()));
  ASSERT_TRUE(wait_until_open(zt, path)) << "the run never opened the file";
  // Several times over the copy, the first at once.
  int sent = 0;
  for (int i = 0; i < 5 && zt.running(); ++i) {
    ASSERT_EQ(::kill(zt.pid(), SIGINT), 0);
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ProcessResult r = zt.wait();
  ASSERT_GT(sent, 0);
  std::printf("SIGINT sent %d times during the run\n", sent);
  EXPECT_EQ(r.signal, 0) << "ended by " << ::strsignal(r.signal);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, line::pattern("*.BIN") + line::replacing("NEEDLE", "pin", "big.bin", 1) +
                       line::summary("NEEDLE", "pin", 1, "*.BIN"));
  std::string why;
  EXPECT_TRUE(holds_head_zeros_tail(path, "pin", size - 3, "", &why)) << why;
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"big.bin"});
}

INSTANTIATE_TEST_SUITE_P(Readers, IgnoredInterrupt, ::testing::Values("", "1"),
                         [](const auto& param_info) {
                           return readers_test_name(param_info.param);
                         });

}  // namespace
}  // namespace zt::test
