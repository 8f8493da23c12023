// How a changed file takes the place of the old one: permission bits, owner
// and group, durability before the swap, the backup as a second name of the
// file, and a file without an occurrence left entirely alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "expected_lines.h"
#include "test_support.h"

namespace zt::test {
namespace {

using platform::Call;
using platform::FaultyPlatform;

// Uses lstat, so a symbolic link would be described itself and not its target. A failure is
// recorded without ending the test, and the caller then gets a zeroed structure.
struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Compares down to the nanosecond, so that a rewrite within the same second still counts as a
// change.
bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// One run changes a file of each mode. The plain permission bits carry over, even 0444 and 0000,
// while the set-id and sticky bits are dropped: 04755 becomes 0755, 02775 becomes 0775 and 01777
// becomes 0777.
TEST(SwapProcess, ChangedFileKeepsItsPermissionBitsButNoSetIdOrStickyBits) {
  struct Case {
    mode_t before, after;
  };
  const std::vector<Case> cases = {
      {0600, 0600}, {0755, 0755},  {0640, 0640},  {0644, 0644},  {0444, 0444},  {0000, 0000},
      {0777, 0777}, {04755, 0755}, {02775, 0775}, {01777, 0777}, {06711, 0711},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "the files of modes without write permission need root";
  TempDir dir;
  std::vector<std::string> names;
  for (size_t i = 0; i < cases.size(); ++i) {
    char name[32];
    // The padding makes name order equal row order: without it f10 would sort before f2, and the
    // comparison of the listing with names would fail.
    std::snprintf(name, sizeof name, "f%02zu.txt", i);
    names.emplace_back(name);
    write_file(dir / name, "old", cases[i].before);
    // Confirms that the starting mode, special bits included, is really on disk; otherwise a bit
    // missing after the run would say nothing about the command.
    ASSERT_EQ(stat_of(dir / name).st_mode & 07777, cases[i].before) << name;
  }
  auto r = run_zt({"old", "new", "*.txt"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(read_file(dir / names[i]), "new") << names[i];
    EXPECT_EQ(stat_of(dir / names[i]).st_mode & 07777, cases[i].after)
        << names[i] << " was " << std::oct << cases[i].before;
  }
  EXPECT_EQ(list_dir(dir.path()), names);
}

// The changed file is a new one created by root, so the old owner and group have to be given to it
// explicitly. The two ids differ, so mixing them up would show.
TEST(SwapProcess, ChangedFileKeepsItsOwnerAndGroupAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
  TempDir dir;
  write_file(dir / "a.txt", "old", 0640);
  ASSERT_EQ(::chown((dir / "a.txt").c_str(), 12345, 23456), 0);
  auto r = run_zt({"old", "new", "a.txt"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  auto st = stat_of(dir / "a.txt");
  EXPECT_EQ(read_file(dir / "a.txt"), "new");
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 23456u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.txt"});
}

// Both files match the pattern but only change.txt holds the string, so one run shows an untouched
// file beside a replaced one.
TEST(SwapProcess, FileWithoutAnOccurrenceKeepsItsInodeTimesAndBytes) {
  TempDir dir;
  // Partial matches, also at the end, but no occurrence.
  const std::string unchanged = std::string(70000, 'a') + "ab" + std::string(5000, 'b') + "abca";
  write_file(dir / "keep.txt", unchanged, 0640);
  write_file(dir / "change.txt", "abcd", 0640);
  // Back-date the times, so that any touch of the file would show.
  struct timespec times[2] = {{1000000000, 123456789}, {1000000000, 987654321}};
  // The first entry is the access time, the second the modification time. Only the latter is
  // compared later, since merely reading a file may move the former.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "keep.txt").c_str(), times, 0), 0);
  // Taken after the back-dating, because utimensat itself sets ctime to the present.
  auto before = stat_of(dir / "keep.txt");
  auto changed_before = stat_of(dir / "change.txt");
  ::usleep(20000);  // ctime would move on by more than its granularity

  auto r = run_zt({"abcd", "X", "*.txt"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  auto after = stat_of(dir / "keep.txt");
  EXPECT_EQ(read_file(dir / "keep.txt"), unchanged);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 1u);
  EXPECT_TRUE(same_time(after.st_mtim, before.st_mtim));
  // Writing, linking or changing the mode moves ctime, and utimensat cannot put an old value back,
  // so an equal ctime rules out a change that was made and then undone.
  EXPECT_TRUE(same_time(after.st_ctim, before.st_ctim));
  EXPECT_EQ(after.st_mode, before.st_mode);
  // The changed one is a new file under the old name.
  EXPECT_EQ(read_file(dir / "change.txt"), "X");
  EXPECT_NE(stat_of(dir / "change.txt").st_ino, changed_before.st_ino);
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"change.txt", "keep.txt"}));
}

TEST(SwapInProcess, FileWithoutAnOccurrenceIsOnlyRead) {
  struct Case {
    const char* what;
    std::string content;
    std::string search;
  };
  const std::vector<Case> cases = {
      {"empty file", "", "ab"},
      {"partial match at the end", "xxxab", "abc"},
      {"partial matches across every block boundary",
       [] {
         std::string s;
         while (s.size() < size_t{5} * 4096) s += std::string(4093, 'z') + "abcab";
         return s;
       }(),
       "abcabd"},
      {"string longer than the file", "ab", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "a.txt", c.content);
    FaultyPlatform p;
    auto outcome = run_in(dir.path(), p, {c.search, "Q", "a.txt"}, 4096);
    EXPECT_EQ(outcome.status, 0) << p.out;
    EXPECT_EQ(p.out, line::pattern("A.TXT") + line::summary(c.search, "Q", 0, "A.TXT"));
    for (Call call :
         {Call::create_exclusive, Call::create_unnamed, Call::link_unnamed, Call::write,
          Call::writev, Call::copy_file_range, Call::fchmod, Call::fchown, Call::fdatasync,
          Call::link, Call::rename, Call::rename_noreplace, Call::exchange, Call::unlink})
      EXPECT_EQ(p.calls(call), 0) << platform::call_name(call);
    EXPECT_EQ(p.calls(Call::open_read), 1);
    EXPECT_EQ(read_file(dir / "a.txt"), c.content);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.txt"});
  }
}

// Records the order of the calls that write, sync, close and rename.
void record_calls(FaultyPlatform& p, const std::vector<Call>& which, std::vector<Call>* log) {
  for (Call c : which) {
    FaultyPlatform::Rule r;
    r.call = c;
    r.nth = 1;
    r.every = true;
    // The hook holds a copy of c, as the loop variable is gone by the time it runs, and the bare
    // log pointer, so the log must live as long as the run using p.
    r.before = [log, c] { log->push_back(c); };
    p.add(r);
  }
}

// Gives log.size(), which is past every real index, when the call is not in the log.
size_t first_of(const std::vector<Call>& log, Call c) {
  return static_cast<size_t>(std::find(log.begin(), log.end(), c) - log.begin());
}
// Index of the latest entry that is any of the given calls, or log.size() if there is none.
size_t last_of(const std::vector<Call>& log, std::initializer_list<Call> cs) {
  size_t last = log.size();
  for (size_t i = 0; i < log.size(); ++i)
    if (std::find(cs.begin(), cs.end(), log[i]) != cs.end()) last = i;
  return last;
}

TEST(SwapInProcess, WorkFileIsWrittenOutAndSyncedBeforeTheBackupIsMade) {
  struct Case {
    const char* what;
    std::string content;
    bool bulk_prefix;
  };
  // Occurrences early and late, so that the copy writes in several steps;
  // and one whose first occurrence lies blocks in, so that the bytes before
  // it are copied in bulk first.
  std::string many;
  for (int i = 0; i < 40; ++i) many += std::string(1000, '.') + "old";
  const std::vector<Case> cases = {
      {"occurrences all through", many, false},
      {"first occurrence five blocks in",
       std::string(5 * 4096 + 17, '.') + "old" + std::string(3000, '.'), true},
  };
  for (const auto& c : cases) {
    for (const bool exchange : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (exchange ? ", exchange" : ", three steps"));
      TempDir dir;
      write_file(dir / "a.txt", c.content);
      FaultyPlatform p;
      p.refuse_exchange = !exchange;
      std::vector<Call> log;
      record_calls(p,
                   {Call::write, Call::writev, Call::copy_file_range, Call::fdatasync, Call::close,
                    Call::link, Call::rename, Call::rename_noreplace, Call::unlink},
                   &log);
      // Only the exchange that trades the names: a refused one moves nothing.
      p.set_hook([&](Call call, long, const char*, size_t*) {
        if (call == Call::exchange && exchange) log.push_back(call);
        return 0;
      });
      auto outcome = run_in(dir.path(), p, {"old", "new", "a.txt"}, 4096);
      ASSERT_EQ(outcome.status, 0) << p.out;
      EXPECT_EQ(read_file(dir / "a.txt"), replace_all(c.content, "old", "new"));

      // The backup is the link, or with the exchange the work name itself.
      const Call backup_step = exchange ? Call::exchange : Call::link;
      const Call in_place = exchange ? Call::exchange : Call::rename;
      ASSERT_EQ(p.calls(Call::fdatasync), 1);
      ASSERT_EQ(p.calls(Call::link), exchange ? 0 : 1);
      const size_t sync = first_of(log, Call::fdatasync);
      const size_t backup = first_of(log, backup_step);
      const size_t placed = first_of(log, in_place);
      const size_t unlink = first_of(log, Call::unlink);
      const size_t last_data = last_of(log, {Call::write, Call::writev, Call::copy_file_range});
      ASSERT_LT(last_data, log.size()) << "nothing was written";
      ASSERT_LT(backup, log.size());
      EXPECT_LT(last_data, sync);
      EXPECT_LT(sync, backup);
      EXPECT_LE(backup, placed);
      EXPECT_LT(placed, unlink);
      EXPECT_LT(unlink, log.size());
      // Both files closed between the sync and the backup.
      EXPECT_EQ(std::count(log.begin() + static_cast<long>(sync),
                           log.begin() + static_cast<long>(backup), Call::close),
                2);
      EXPECT_EQ(p.calls(Call::rename_noreplace), 0);
      if (c.bulk_prefix) {
        EXPECT_GT(p.calls(Call::copy_file_range) + p.calls(Call::pread), 0);
      }
    }
  }
}

// With the exchange the work name is the one generated name beside the
// file: it holds the new content until the names trade, the old after.
TEST(SwapInProcess, TheExchangeLeavesTheOldContentUnderTheWorkNameUntilItIsRemoved) {
  TempDir dir;
  write_file(dir / "a.txt", "old content");
  const ino_t original = stat_of(dir / "a.txt").st_ino;
  FaultyPlatform p;
  bool traded = false;
  p.on(Call::exchange, 1, [&] {
    EXPECT_TRUE(p.signals_blocked());
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"_15.AAA", "a.txt"}));
    EXPECT_EQ(read_file(dir / "_15.AAA"), "new content");
    EXPECT_EQ(stat_of(dir / "a.txt").st_ino, original);
  });
  p.on(Call::unlink, 1, [&] {
    traded = true;
    EXPECT_TRUE(p.signals_blocked());
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"_15.AAA", "a.txt"}));
    EXPECT_EQ(read_file(dir / "a.txt"), "new content");
    EXPECT_EQ(stat_of(dir / "_15.AAA").st_ino, original);
  });
  auto outcome = run_in(dir.path(), p, {"old", "new", "a.txt"});
  EXPECT_EQ(outcome.status, 0) << p.out;
  EXPECT_TRUE(traded);
  EXPECT_FALSE(p.signals_blocked());
  EXPECT_EQ(p.calls(Call::exchange), 1);
  EXPECT_EQ(p.calls(Call::link) + p.calls(Call::rename) + p.calls(Call::rename_noreplace), 0);
  EXPECT_EQ(read_file(dir / "a.txt"), "new content");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.txt"});
}

TEST(SwapInProcess, BackupIsASecondNameOfTheFileWhileTheWorkFileTakesItsPlace) {
  struct Case {
    const char* what;
    bool hard_links;  // false: the file system refuses them
  };
  for (const Case& c : {Case{"with hard links", true}, Case{"without hard links", false}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "a.txt", "old content");
    const ino_t original = stat_of(dir / "a.txt").st_ino;
    FaultyPlatform p;
    p.refuse_exchange = true;  // the three steps
    if (!c.hard_links) p.fail(Call::link, 1, EPERM);
    bool checked = false;
    p.on(Call::rename, 1, [&] {
      checked = true;
      EXPECT_TRUE(p.signals_blocked());
      // Without hard links the file was moved to the backup name.
      EXPECT_EQ(list_dir(dir.path()),
                c.hard_links ? (std::vector<std::string>{"_15.AAA", "_15.AAB", "a.txt"})
                             : (std::vector<std::string>{"_15.AAA", "_15.AAB"}));
      // The work file is complete before it takes the name.
      EXPECT_EQ(read_file(dir / "_15.AAA"), "new content");
      EXPECT_EQ(read_file(dir / "_15.AAB"), "old content");
      auto backup = stat_of(dir / "_15.AAB");
      EXPECT_EQ(backup.st_ino, original);
      if (c.hard_links) {
        // The file's name still points at the complete old content.
        EXPECT_EQ(stat_of(dir / "a.txt").st_ino, original);
        EXPECT_EQ(backup.st_nlink, 2u);
      }
    });
    p.on(Call::unlink, 1, [&] {
      EXPECT_TRUE(p.signals_blocked());
      EXPECT_EQ(read_file(dir / "a.txt"), "new content");
    });
    auto outcome = run_in(dir.path(), p, {"old", "new", "a.txt"});
    EXPECT_EQ(outcome.status, 0) << p.out;
    EXPECT_TRUE(checked);
    EXPECT_FALSE(p.signals_blocked());
    EXPECT_EQ(p.calls(Call::rename_noreplace), c.hard_links ? 0 : 1);
    EXPECT_EQ(read_file(dir / "a.txt"), "new content");
    EXPECT_EQ(stat_of(dir / "a.txt").st_nlink, 1u);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.txt"});
  }
}

}  // namespace
}  // namespace zt::test
