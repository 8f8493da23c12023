// zt ends its run at the first file it cannot change; zt-preview stops at
// the same file, with zt's own line on standard error, no diff from that
// file on, and status 2. Each case previews a tree and then runs zt over it,
// as the same user: one who may not read or write a file or its directory
// (another user, by setpriv), or root on a read-only file system (a tmpfs
// remounted read-only). The preview changes nothing, and zt changes exactly
// the files of the preview's diff.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "expected_lines.h"
#include "mount_support.h"
#include "platform/platform.h"
#include "spawn_support.h"
#include "test_support.h"

namespace zt::test {
namespace {

namespace pv = preview;

constexpr uid_t kUser = 65534;  // as_unprivileged_user()

// zt's work and backup names hold its process id; the preview shows a
// stand-in.
std::string without_process_id(const std::string& zt_out) {
  static const std::regex kGenerated(R"(_[0-9A-V]+\.[A-Z]{3})");
  return std::regex_replace(zt_out, kGenerated, pv::kWorkName);
}

// What a file changes to: "x" by "y".
std::string changed(std::string s) {
  for (char& c : s)
    if (c == 'x') c = 'y';
  return s;
}

std::string one_line_diff(const std::string& path, const std::string& line) {
  return pv::names(path) + "@@ -1 +1 @@\n-" + line + "\n+" + changed(line) + "\n";
}

std::map<std::string, std::string> contents(const std::string& root,
                                            const std::vector<std::string>& names) {
  std::map<std::string, std::string> all;
  for (const auto& n : names) {
    std::string path = root;
    path += '/';
    all[n] = read_file(path += n);
  }
  return all;
}

struct Ran {
  ProcessResult preview;
  ProcessResult zt;
};

// The preview, then zt, over the tree in `cwd`; as user 65534 where asked.
Ran preview_then_zt(const std::string& cwd, const std::vector<std::string>& args, bool as_user) {
  SpawnOptions o;
  o.cwd = cwd;
  if (as_user) o.prefix = as_unprivileged_user();
  std::vector<std::string> preview{zt_preview_binary()};
  preview.insert(preview.end(), args.begin(), args.end());
  Ran r;
  r.preview = Spawned(preview, o).wait();
  r.zt = Spawned(zt_command(args), o).wait();
  return r;
}

struct UserCase {
  const char* name;
  // The middle file, as another user's own (or in such a directory),
  // and what that user may do with it.
  std::string path;
  std::string content;
  mode_t mode;
  mode_t directory_mode;  // of sub/, where the path is in it
  bool stops;
  std::string line;  // zt's, as the preview shows it
};

void PrintTo(const UserCase& c, std::ostream* os) { *os << c.name; }

class PreviewStopsAsAnotherUser : public ::testing::TestWithParam<UserCase> {};

TEST_P(PreviewStopsAsAnotherUser, WhereZtStops) {
  if (const std::string why = why_not_as_unprivileged_user(); !why.empty()) GTEST_SKIP() << why;
  const UserCase& c = GetParam();
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir.path().c_str(), kUser, kUser), 0);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  const std::vector<std::string> names = {"a.txt", c.path, "c.txt"};
  write_file(dir / "a.txt", "a x\n");
  write_file(dir / c.path, c.content);
  write_file(dir / "c.txt", "c x\n");
  for (const auto& n : {std::string("sub"), names[0], names[1], names[2]})
    ASSERT_EQ(::chown((dir / n).c_str(), kUser, kUser), 0) << n;
  ASSERT_EQ(::chmod((dir / c.path).c_str(), c.mode), 0);
  ASSERT_EQ(::chmod((dir / "sub").c_str(), c.directory_mode), 0);
  const auto before = contents(dir.path(), names);

  // Three patterns: zt's run ends at the first file it cannot change,
  // whatever pattern comes after.
  const Ran r = preview_then_zt(dir.path(), {"x", "y", "a.txt", c.path, "c.txt"}, true);

  const std::string shown = upper(c.path);
  if (c.stops) {
    EXPECT_EQ(r.preview.status, 2);
    EXPECT_EQ(r.preview.out, one_line_diff("a.txt", "a x"))
        << "the diff of a.txt, nothing from " << c.path << " on";
    EXPECT_EQ(r.preview.err, pv::pattern("A.TXT", 1, 1) + c.line + pv::stop(c.path) +
                                 pv::pattern(shown, 0, 0) + pv::total(1, 1));
    EXPECT_EQ(r.zt.status, 1);
    EXPECT_NE(without_process_id(r.zt.out).find(c.line), std::string::npos) << "zt printed:\n"
                                                                            << r.zt.out;
    EXPECT_EQ(read_file(dir / "c.txt"), "c x\n") << "zt ended its run before c.txt";
  } else {
    EXPECT_EQ(r.preview.status, 0) << r.preview.err;
    EXPECT_EQ(r.preview.out, one_line_diff("a.txt", "a x") + one_line_diff("c.txt", "c x"));
    EXPECT_EQ(r.preview.err, pv::pattern("A.TXT", 1, 1) + pv::pattern(shown, 0, 0) +
                                 pv::pattern("C.TXT", 1, 1) + pv::total(2, 2));
    EXPECT_EQ(r.zt.status, 0) << r.zt.out;
    EXPECT_EQ(read_file(dir / "c.txt"), "c y\n");
  }
  EXPECT_EQ(read_file(dir / "a.txt"), "a y\n");
  EXPECT_EQ(read_file(dir / c.path), before.at(c.path));
}

INSTANTIATE_TEST_SUITE_P(
    Files, PreviewStopsAsAnotherUser,
    ::testing::Values(UserCase{"UnwritableFile", "b.txt", "b x\n", 0444, 0755, true,
                               line::err_open("Permission denied", "b.txt")},
                      // zt checks that it may write a file before it reads it.
                      UserCase{"UnwritableFileWithoutTheString", "b.txt", "nothing\n", 0444, 0755,
                               true, line::err_open("Permission denied", "b.txt")},
                      UserCase{"UnreadableFile", "b.txt", "b x\n", 0200, 0755, true,
                               line::err_open("Permission denied", "b.txt")},
                      UserCase{"DirectoryWithoutWrite", "sub/b.txt", "b x\n", 0644, 0555, true,
                               line::err_open_work("Permission denied", "sub/" + pv::kWorkName)},
                      UserCase{"DirectoryWithoutSearch", "sub/b.txt", "b x\n", 0644, 0655, true,
                               line::err_open("Permission denied", "sub/b.txt")},
                      // A file only read needs no work file.
                      UserCase{"DirectoryWithoutWriteAndAFileWithoutTheString", "sub/b.txt",
                               "nothing\n", 0644, 0555, false, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Root on a read-only file system: zt's write check fails at the first file
// it opens, with or without the string in it.
class PreviewStopsOnAReadOnlyFileSystem : public ::testing::TestWithParam<const char*> {};

TEST_P(PreviewStopsOnAReadOnlyFileSystem, AtItsFirstFile) {
  const std::string search = GetParam();
  TempDir dir;
  const std::string mounted = dir / "ro";
  ASSERT_EQ(::mkdir(mounted.c_str(), 0755), 0);
  Mount fs = Mount::tmpfs(mounted, 1 << 20);
  if (!fs.ok()) GTEST_SKIP() << "a tmpfs cannot be mounted here (" << fs.error() << ")";
  write_file(mounted + "/a.txt", "a x\n");
  write_file(mounted + "/b.txt", "b x\n");
  if (!fs.remount_read_only()) GTEST_SKIP() << fs.error();
  write_file(dir / "first.txt", "x\n");
  // The platform's own check of a directory for a work file says so too.
  const int fd = ::open(mounted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_NE(platform::posix_platform().check_creatable(fd), 0);
  EXPECT_EQ(errno, EROFS);
  ::close(fd);

  const Ran r = preview_then_zt(dir.path(), {search, "y", "first.txt", "ro/*.txt"}, false);
  const std::string line = line::err_open("unknown error", "ro/a.txt");
  const bool found = search == "x";
  EXPECT_EQ(r.preview.status, 2);
  EXPECT_EQ(r.preview.out, found ? one_line_diff("first.txt", "x") : "");
  EXPECT_EQ(r.preview.err, pv::pattern("FIRST.TXT", found ? 1 : 0, found ? 1 : 0) + line +
                               pv::stop("ro/a.txt") + pv::pattern("RO/*.TXT", 0, 0) +
                               pv::total(found ? 1 : 0, found ? 1 : 0));
  EXPECT_EQ(r.zt.status, 1);
  EXPECT_NE(r.zt.out.find(line), std::string::npos) << "zt printed:\n" << r.zt.out;
  EXPECT_EQ(read_file(dir / "first.txt"), found ? "y\n" : "x\n");
  EXPECT_EQ(read_file(mounted + "/a.txt"), "a x\n");
}

INSTANTIATE_TEST_SUITE_P(Strings, PreviewStopsOnAReadOnlyFileSystem,
                         ::testing::Values("x", "found-nowhere"), [](const auto& param_info) {
                           return std::string(param_info.param) == "x" ? "TheStringInEveryFile"
                                                                       : "AStringFoundNowhere";
                         });

}  // namespace
}  // namespace zt::test
