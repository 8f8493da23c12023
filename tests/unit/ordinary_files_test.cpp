// Candidates are the ordinary files among a directory's entries. Where the
// listing says what an entry is, that is taken as it stands; only an entry
// it says nothing of is looked at by lstat. Either way the same files are
// found, serially and with readers ahead, and neither a link, a directory
// nor a FIFO is ever opened.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace zt::test {
namespace {

using platform::Call;
using platform::FaultyPlatform;

// Regular files, and entries with the pattern's suffix that are none.
void make_tree(const TempDir& dir) {
  write_file(dir / "a.txt", "old a");
  write_file(dir / "b.txt", "old b");
  write_file(dir / "c.dat", "old c");
  ASSERT_EQ(::mkdir((dir / "sub.txt").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("a.txt", (dir / "link.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo.txt").c_str(), 0644), 0);
}

// Whether this file system's listings say what their entries are.
bool listings_typed(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool typed = true;
  while (struct dirent* e = ::readdir(d))
    if (e->d_type == DT_UNKNOWN) typed = false;
  ::closedir(d);
  return typed;
}

TEST(OrdinaryFiles, RunsSerialAndWithReadersAheadOpenOnlyTheOrdinaryFiles) {
  for (unsigned workers : {1U, 4U}) {
    for (bool untyped : {false, true}) {
      SCOPED_TRACE(std::to_string(workers) + (untyped ? " workers, untyped" : " workers, typed"));
      TempDir dir;
      make_tree(dir);
      FaultyPlatform p;
      p.listings_without_kinds = untyped;
      auto outcome = run_in(dir.path(), p, {"old", "new", "*.txt"}, 4096, workers);
      EXPECT_EQ(outcome.status, 0) << p.out;
      EXPECT_EQ(read_file(dir / "a.txt"), "new a");
      EXPECT_EQ(read_file(dir / "b.txt"), "new b");
      EXPECT_EQ(read_file(dir / "c.dat"), "old c");
      // The two files and nothing else.
      EXPECT_EQ(p.calls(Call::open_read), 2);
      // An entry is looked at by lstat only where the listing does not say
      // what it is: once for each of the five entries "*.txt" finds. Each
      // swap looks at the file's name and its work file's name once more,
      // and at the file's name again after its rename.
      const long swap_checks = 2L * 3;
      if (untyped) {
        EXPECT_EQ(p.calls(Call::lstat), 5 + swap_checks);
      } else if (listings_typed(dir.path())) {
        EXPECT_EQ(p.calls(Call::lstat), swap_checks);
      }
    }
  }
}

}  // namespace
}  // namespace zt::test
