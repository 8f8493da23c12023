/*
 * Runs the command in-process with only its name and searches the text the platform collected.
 */
#include <gtest/gtest.h>

#include "cli/app.h"
#include "platform/faulty_platform.h"

TEST(Smoke, UsageScreenEndsWithStatusZero) {
  zt::platform::FaultyPlatform p;
  auto outcome = zt::cli::run_command(p, {"zt"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(p.out.find("USAGE: ZT"), std::string::npos);
}
