/*
 * Runs the zt binary with at most two arguments and compares its whole output, taken from a pipe
 * or a redirected file, with a screen rebuilt from the build stamp.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/build_stamp.h"
#include "test_support.h"
#include "usage_screen.h"

namespace zt::test {
namespace {

// The publisher lines come from the very output under test, so the comparison alone can't vouch
// for them; the pipe test also counts them.
std::string expected_for(const std::string& printed) {
  return expected_usage_screen(cli::kBuildDate, cli::kBuildTime, publisher_lines(printed));
}

TEST(UsageProcess, WithoutATerminalTheScreenDoesNotWaitAndEndsZero) {
  // No controlling terminal and standard input from /dev/null, as in CI: the
  // key wait must end at once. Standard output is a pipe here.
  const std::vector<std::vector<std::string>> arg_sets = {{}, {"old"}, {"old", "new"}};
  for (const auto& args : arg_sets) {
    SCOPED_TRACE(std::to_string(args.size()) + " arguments");
    TempDir dir;
    // Name and content both match the arguments, so a run that wrongly searched or replaced would
    // show here.
    write_file(dir / "old", "old new");
    ProcessOptions options;
    options.timeout_seconds = 20;
    ProcessResult r = run_zt(args, dir.path(), options);
    EXPECT_EQ(r.signal, 0) << "killed: the key wait hung";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(publisher_lines(r.out).size(), 3u);
    EXPECT_EQ(r.out, expected_for(r.out));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "old"), "old new");
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"old"});
  }
}

TEST(UsageProcess, RedirectedToAFileTheFileHoldsTheWholeScreen) {
  TempDir dir;
  ProcessOptions options;
  options.cwd = dir.path();
  options.timeout_seconds = 20;
  // The shell sees the binary's path as $0; exec replaces the shell, so signal and status are zt's
  // own.
  ProcessResult r =
      run_process({"/bin/sh", "-c", "exec \"$0\" one > screen.txt", zt_binary()}, options);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  const std::string screen = read_file(dir / "screen.txt");
  EXPECT_EQ(screen, expected_for(screen));
}

}  // namespace
}  // namespace zt::test
