// The command started with standard input, output or error closed, as a
// careless caller may leave them: no file it opens may take one of those
// numbers, or its messages would be written into a file it changes, or a
// file's bytes read as its input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "expected_lines.h"
#include "oracles.h"
#include "spawn_support.h"
#include "test_support.h"

namespace zt::test {
namespace {

const std::string kOld = "NEEDLE";
const std::string kNew = "pin";
constexpr int kFiles = 3000;

// Small files, each with the string a few times (at the start, inside, at
// the end, twice in a row), and line ends in some.
std::string content_of(int i) {
  std::string s = i % 4 == 0 ? kOld : "";
  s += "file " + std::to_string(i) + " has " + kOld + " and " + kOld;
  if (i % 3 == 0) s += ", " + kOld + kOld;
  if (i % 5 == 0) s += "\nand a second line\n";
  if (i % 2 == 0) s += " ending in " + kOld;
  return s;
}

std::string name_of(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "f%04d.txt", i);
  return name;
}

// Whether `bytes` holds any piece of what the command prints.
bool holds_message_text(const std::string& bytes) {
  for (const char* piece : {"Processing file pattern", "Replacing << ", ">> in <<", "TIME",
                            "replaced with", "ERROR", "for file pattern"})
    if (bytes.find(piece) != std::string::npos) return true;
  return false;
}

// The parameter: the readers of the run ("" = the default number).
class ClosedStandardDescriptors : public ::testing::TestWithParam<std::string> {};

TEST_P(ClosedStandardDescriptors, NoFileTakesTheirPlace) {
  struct Case {
    const char* what;
    std::vector<int> closed;
  };
  const Case cases[] = {
      {"standard input closed", {0}},
      {"standard output closed", {1}},
      {"standard error closed", {2}},
      {"all three closed", {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<std::string> names;
    std::string expected_out = line::pattern("*.TXT");
    for (int i = 0; i < kFiles; ++i) {
      names.push_back(name_of(i));
      write_file(dir / names.back(), content_of(i));
      expected_out += line::replacing(kOld, kNew, names.back(),
                                      naive_replace_all(content_of(i), kOld, kNew).count);
    }
    expected_out += line::summary(kOld, kNew, kFiles, "*.TXT");

    SpawnOptions o;
    o.cwd = dir.path();
    o.closed = c.closed;
    Spawned zt(zt_command({kOld, kNew, "*.txt"}), with_workers(o, GetParam()));
    ProcessResult r = zt.wait();
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, 0);
    const bool output_open = std::find(c.closed.begin(), c.closed.end(), 1) == c.closed.end();
    if (output_open) {
      const std::string diff = first_difference(r.out, expected_out);
      EXPECT_TRUE(diff.empty()) << diff;
    }
    EXPECT_EQ(r.err, "");

    int wrong = 0, with_messages = 0;
    std::string first_wrong;
    for (int i = 0; i < kFiles; ++i) {
      const std::string now = read_file(dir / names[i]);
      if (now == replace_all(content_of(i), kOld, kNew)) continue;
      ++wrong;
      if (holds_message_text(now)) ++with_messages;
      if (first_wrong.empty()) first_wrong = names[i] + " holds \"" + now.substr(0, 300) + "\"";
    }
    EXPECT_EQ(wrong, 0) << first_wrong;
    EXPECT_EQ(with_messages, 0) << "files that hold text the command prints";
    EXPECT_EQ(list_dir(dir.path()), names);
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, ClosedStandardDescriptors, ::testing::Values("", "1"),
                         [](const auto& param_info) {
                           return readers_test_name(param_info.param);
                         });

}  // namespace
}  // namespace zt::test
