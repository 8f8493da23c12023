// A changed file's access ACL: after the run it is exactly the original's, or
// there is none where there was none, whatever the directory's default ACL
// would give a new file there. getfacl prints the same for each file before
// and after, its mask included, while its bytes have changed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "spawn_support.h"
#include "test_support.h"

namespace zt::test {
namespace {

const std::string kSetfacl = "/usr/bin/setfacl";
const std::string kGetfacl = "/usr/bin/getfacl";

struct AclCase {
  const char* path;  // below the run's directory
  mode_t mode;
  const char* acl;  // setfacl -m's entries, or "" for none
};

// Ids that need no entry in the user and group databases.
const std::vector<AclCase> kCases = {
    // An entry that takes away what `other` would give.
    {"user_denied.txt", 0644, "u:12345:---"},
    // The mask, wider than group::, is the group bits; group:: stays r--.
    {"named_group.txt", 0640, "g:23456:rw-"},
    // A mask narrower than the entries it limits.
    {"narrow_mask.txt", 0664, "u:12345:rwx,g:23456:rwx,m::r--"},
    {"no_acl.txt", 0640, ""},
    // In a directory whose default ACL a new file there gets: one without
    // an ACL stays without, one with its own keeps its own.
    {"defaults/no_acl.txt", 0640, ""},
    {"defaults/own_acl.txt", 0600, "u:12345:r--"},
};
const char* const kDefaultAcl = "u:12345:rw-,g:23456:rwx,o::r--";

class AccessAcl : public ::testing::TestWithParam<std::string> {};

ProcessResult run_at(const std::string& cwd, const std::vector<std::string>& args) {
  ProcessOptions o;
  o.cwd = cwd;
  return run_process(args, o);
}

std::string acl_of(const std::string& cwd, const std::string& path) {
  ProcessResult r = run_at(cwd, {kGetfacl, path});
  EXPECT_EQ(r.status, 0) << path << ": " << r.err;
  return r.out;
}

TEST_P(AccessAcl, ChangedFilesKeepTheirOwnAccessAclOrNone) {
  if (::access(kSetfacl.c_str(), X_OK) != 0 || ::access(kGetfacl.c_str(), X_OK) != 0)
    GTEST_SKIP() << "no setfacl and getfacl (apt-get install acl)";
  TempDir dir;
  write_file(dir / "probe", "");
  if (ProcessResult probe = run_at(dir.path(), {kSetfacl, "-m", "u:12345:r--", "probe"});
      probe.status != 0)
    GTEST_SKIP() << "the file system refuses ACLs: " << probe.err;
  ASSERT_EQ(::unlink((dir / "probe").c_str()), 0);

  ASSERT_EQ(::mkdir((dir / "defaults").c_str(), 0755), 0);
  for (const AclCase& c : kCases) {
    write_file(dir / c.path, "old " + std::string(c.path) + "\n", c.mode);
    ASSERT_EQ(::chmod((dir / c.path).c_str(), c.mode), 0) << c.path;
    if (*c.acl != '\0') {
      ProcessResult r = run_at(dir.path(), {kSetfacl, "-m", c.acl, c.path});
      ASSERT_EQ(r.status, 0) << c.path << ": " << r.err;
    }
  }
  // Set once the files are there: otherwise they would have it already.
  ProcessResult d = run_at(dir.path(), {kSetfacl, "-d", "-m", kDefaultAcl, "defaults"});
  ASSERT_EQ(d.status, 0) << d.err;

  std::vector<std::string> before;
  before.reserve(kCases.size());
  for (const AclCase& c : kCases) before.push_back(acl_of(dir.path(), c.path));
  // Each case is what it says: an ACL where it was given one, and the
  // directory's default one that a new file would get.
  for (size_t i = 0; i < kCases.size(); ++i)
    ASSERT_EQ(before[i].find("mask::") != std::string::npos, *kCases[i].acl != '\0')
        << kCases[i].path << ":\n"
        << before[i];
  ASSERT_NE(acl_of(dir.path(), "defaults").find("default:user:12345:rw-"), std::string::npos);

  ProcessOptions o;
  o.cwd = dir.path();
  // Empty: the default readers, whatever the test's own environment says.
  o.env.push_back("ZT_WORKERS=" + GetParam());
  ProcessResult r = run_zt({"old", "new", "*.txt", "defaults/*.txt"}, dir.path(), o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  for (size_t i = 0; i < kCases.size(); ++i) {
    const AclCase& c = kCases[i];
    EXPECT_EQ(read_file(dir / c.path), "new " + std::string(c.path) + "\n");
    EXPECT_EQ(acl_of(dir.path(), c.path), before[i]) << c.path;
  }
  EXPECT_EQ(list_dir(dir.path()),
            (std::vector<std::string>{"defaults", "named_group.txt", "narrow_mask.txt",
                                      "no_acl.txt", "user_denied.txt"}));
  EXPECT_EQ(list_dir(dir / "defaults"), (std::vector<std::string>{"no_acl.txt", "own_acl.txt"}));
}

// With readers the work files of the files ahead are made before their
// turn; with one worker each is made at its turn.
INSTANTIATE_TEST_SUITE_P(Readers, AccessAcl, ::testing::Values("", "1"),
                         [](const auto& param_info) {
                           return readers_test_name(param_info.param);
                         });

}  // namespace
}  // namespace zt::test
