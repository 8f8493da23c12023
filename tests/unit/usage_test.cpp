/*
 * Runs the command with fewer than three arguments and compares everything it prints with a screen
 * built by a shared helper. The runs go through a fake platform that records output, key waits and
 * calls, so the tests can also show that no file work happened. The last test looks at the order:
 * the prompt must be out before the wait starts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/build_stamp.h"
#include "test_support.h"
#include "usage_screen.h"

namespace zt::test {
namespace {

using platform::KeyResult;

// The publisher lines are copied from the output under test, so comparing with this result cannot
// catch a change in their wording; the first test checks their count and form separately.
std::string expected_for(const std::string& printed) {
  return expected_usage_screen(cli::kBuildDate, cli::kBuildTime, publisher_lines(printed));
}

TEST(UsageScreen, FewerThanThreeArgumentsShowTheWholeScreen) {
  const std::vector<std::vector<std::string>> arg_sets = {
      {}, {"old"}, {"old", "new"}, {"\\x5g", "\\x"}, {"", ""}};
  // Empty strings still count as arguments: {"", ""} is two, one short of a run.
  for (const auto& args : arg_sets) {
    for (KeyResult key : {KeyResult::key, KeyResult::no_terminal}) {
      SCOPED_TRACE(std::to_string(args.size()) + " arguments" +
                   (key == KeyResult::key ? ", a key pressed" : ", no terminal"));
      TempDir dir;
      write_file(dir / "a.txt", "old");
      platform::FaultyPlatform p;
      p.key = key;
      cli::Outcome o = run_in(dir.path(), p, args);
      EXPECT_EQ(o.status, 0);
      EXPECT_FALSE(o.interrupted);
      const auto publisher = publisher_lines(p.out);
      ASSERT_EQ(publisher.size(), 3u);
      for (const auto& line : publisher) {
        EXPECT_FALSE(line.empty());
        EXPECT_EQ(line.find('\r'), std::string::npos);
      }
      EXPECT_EQ(p.out, expected_for(p.out));
      EXPECT_EQ(p.waits, 1) << "one key wait";
      // Nothing decoded, nothing listed or opened.
      EXPECT_EQ(p.total_calls(), 0);
      EXPECT_EQ(read_file(dir / "a.txt"), "old");
      EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.txt"});
    }
  }
}

TEST(UsageScreen, BannerCarriesTheBuildStamp) {
  platform::FaultyPlatform p;
  TempDir dir;
  run_in(dir.path(), p, {});
  const std::string banner =
      "\nVARNOK v2.0 (for OS/2) - " + std::string(cli::kBuildDate) + " " + cli::kBuildTime + "\n";
  EXPECT_EQ(p.out.substr(0, banner.size()), banner);
  // The stamp has the compiler's form: "Mmm dd yyyy" and "hh:mm:ss".
  EXPECT_EQ(std::string(cli::kBuildDate).size(), 11u);
  // Both widths are fixed, since a day below 10 is padded with a blank.
  EXPECT_EQ(std::string(cli::kBuildTime).size(), 8u);
}

TEST(UsageScreen, ThePromptShowsBeforeTheKeyWait) {
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "not a terminal");
    platform::FaultyPlatform p;
    p.terminal = terminal;
    p.key = KeyResult::key;
    // What standard output had received when the key wait began.
    std::string shown_at_wait;
    // Copies the output at that moment, because p.out goes on growing after the key.
    p.on_key_wait = [&] { shown_at_wait = p.out; };
    cli::Outcome o = cli::run_command(p, {"zt"});
    EXPECT_EQ(o.status, 0);
    const std::string prompt = std::string(24, ' ') + "<< PRESS ANY KEY FOR USAGE >>";
    // Guards the unsigned subtraction below, which would wrap on shorter output and make substr
    // throw.
    ASSERT_GE(shown_at_wait.size(), prompt.size());
    EXPECT_EQ(shown_at_wait.substr(shown_at_wait.size() - prompt.size()), prompt)
        << "what had been written when the wait began must end in the prompt";
    EXPECT_EQ(p.out, expected_for(p.out));
  }
}

}  // namespace
}  // namespace zt::test
