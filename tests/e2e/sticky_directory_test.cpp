// A shared directory with the sticky bit (as /tmp): a user may write a file
// of another user there when its mode allows, but may not rename it or put
// another file in its place. The command must find that out before it
// touches any name, and leave nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <regex>
#include <string>
#include <vector>

#include "expected_lines.h"
#include "pty_support.h"
#include "spawn_support.h"
#include "test_support.h"

namespace zt::test {
namespace {

// `text` as a regular expression that matches exactly it.
std::string literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// What a run of `zt a b DIR/f.txt` prints when the file's swap is refused
// before any name is added: the refused backup's line, which names one of
// the run's own names (its process id in base 32), as a regular expression.
std::string refused_backup_output(const std::string& dir, pid_t pid) {
  const std::string file = dir + "/f.txt";
  std::string upper = file;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string backup = dir + "/" + temp_base_of(pid) + "[A-Z]{3}";
  const std::string error = line::err_backup("Permission denied", "\x01");
  const size_t at = error.find('\x01');
  return literal(line::pattern(upper) + line::replacing("a", "b", file) + error.substr(0, at)) +
         backup +
         literal(error.substr(at + 1) + line::unchanged(file) + line::summary("a", "b", 0, upper));
}

TEST(StickyDirectory, FileOfAnotherUserIsLeftWithNoNameAdded) {
  if (const std::string why = why_not_as_unprivileged_user(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string shared = dir / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string file = shared + "/f.txt";
  write_file(file, "xx a yy\n", 0666);
  ASSERT_EQ(::chown(file.c_str(), 65533, 65533), 0);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  SpawnOptions o;
  o.cwd = dir.path();
  o.prefix = as_unprivileged_user();
  Spawned zt(zt_command({"a", "b", "shared/f.txt"}), o);
  ProcessResult r = zt.wait();
  ASSERT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_match(r.out, std::regex(refused_backup_output("shared", zt.pid()))))
      << r.out;

  EXPECT_EQ(list_dir(shared), std::vector<std::string>{"f.txt"});
  EXPECT_EQ(read_file(file), "xx a yy\n");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 1u);
  EXPECT_EQ(after.st_uid, 65533u);
  EXPECT_EQ(after.st_mode & 07777, 0666u);
}

// A directory whose entries may be added but never removed or renamed
// (chattr +a): found before any name is linked into it, so the file fails
// as a refused backup would, and nothing is left beside it.
TEST(AppendOnlyDirectory, TheFileFailsAsItsBackupAndNoNameIsAdded) {
  for (const std::string workers : {"1", ""}) {
    SCOPED_TRACE(workers.empty() ? "readers" : "one worker");
    TempDir dir;
    const std::string kept = dir / "kept";
    ASSERT_EQ(::mkdir(kept.c_str(), 0755), 0);
    write_file(kept + "/f.txt", "xx a yy\n");
    const ProcessResult set = run_process({"/usr/bin/chattr", "+a", kept});
    if (set.status != 0) GTEST_SKIP() << "chattr +a is refused here: " << set.out << set.err;
    SpawnOptions o;
    o.cwd = dir.path();
    Spawned zt(zt_command({"a", "b", "kept/f.txt"}), with_workers(o, workers));
    const ProcessResult r = zt.wait();
    const std::vector<std::string> left = list_dir(kept);
    const std::string bytes = read_file(kept + "/f.txt");
    ASSERT_EQ(run_process({"/usr/bin/chattr", "-a", kept}).status, 0);
    ASSERT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, 1);
    // The backup named is the work name, the run's own.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(refused_backup_output("kept", zt.pid()))))
        << r.out;
    EXPECT_EQ(left, std::vector<std::string>{"f.txt"});
    EXPECT_EQ(bytes, "xx a yy\n");
  }
}

}  // namespace
}  // namespace zt::test
