// A swap is durable only once its directory is synced. Each directory in
// which a run swapped a file is synced once, after its last swap and before
// the run's final summary line, and on every ending for the files swapped
// before it; a failed sync is an error line of its own and nothing else
// changes. No old content of a file swapped in is still open when its
// directory is synced.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace zt::test {
namespace {

using platform::Call;
using platform::FaultyPlatform;

// What the double saw at each directory sync: the directory and how far the
// run had got.
struct Sync {
  std::string directory;
  long renames_before;  // the swaps (exchanges) made before it
  std::string printed_before;
};

class DurableDirectories : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir / "sub").c_str(), 0755);
    write_file(dir / "a.txt", "one two");
    write_file(dir / "b.txt", "two");
    write_file(dir / "c.txt", "one");
    write_file(dir / "sub/d.txt", "one");
    write_file(dir / "sub/e.dat", "one one");
    p.set_hook([this](Call c, long, const char* path, size_t*) {
      if (c == Call::sync_directory) syncs.push_back({path, p.calls(Call::exchange), p.out});
      return 0;
    });
  }
  cli::Outcome run(const std::vector<std::string>& args) {
    return run_in(dir.path(), p, args, 4096);
  }

  TempDir dir;
  FaultyPlatform p;
  std::vector<Sync> syncs;
};

TEST_F(DurableDirectories, EachChangedDirectoryIsSyncedOnceBeforeTheFinalSummary) {
  // Three patterns over two directories, the current one named twice.
  auto o = run({"one", "1", "*.txt", "sub/*", "c.txt"});
  EXPECT_EQ(o.status, 0) << p.out;
  ASSERT_EQ(syncs.size(), 2u) << p.out;
  // In the order of the first swaps; with several workers the syncs run on
  // several threads at once, and only their error lines keep that order.
  std::vector<std::string> synced = {syncs[0].directory, syncs[1].directory};
  if (test_workers() > 1) std::sort(synced.begin(), synced.end());
  EXPECT_EQ(synced, (std::vector<std::string>{".", "sub/"}));
  // Both after the last swap of the run (a.txt, c.txt, sub/d.txt,
  // sub/e.dat, and c.txt's pattern finding nothing more to change).
  for (const Sync& s : syncs) {
    EXPECT_EQ(s.renames_before, 4);
    const std::string total = "\n\n<< one >> replaced with << 1 >> in << 4 >> files.\n";
    EXPECT_EQ(s.printed_before.find(total), std::string::npos) << "synced before the summary";
  }
  EXPECT_TRUE(p.out.ends_with("\n\n<< one >> replaced with << 1 >> in << 4 >> files.\n")) << p.out;
}

TEST_F(DurableDirectories, NoSwapNoSync) {
  auto o = run({"absent", "x", "*.txt", "sub/*"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(p.calls(Call::sync_directory), 0);
}

TEST_F(DurableDirectories, AFailedSyncIsAnErrorLineAndNothingElseChanges) {
  // The current directory is typed as nothing and shown as "."; a typed
  // directory is shown as typed.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    long nth;
    std::string shown;
  };
  // By the directory's path: with several workers the directories are
  // synced on several threads at once, in no fixed order.
  const Case cases[] = {
      {"current directory", {"one", "1", "*.txt"}, 1, "."},
      {"a typed directory", {"one", "1", "*.txt", "sub/*"}, 1, "sub/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    ::mkdir((d / "sub").c_str(), 0755);
    write_file(d / "a.txt", "one two");
    write_file(d / "sub/d.txt", "one");
    FaultyPlatform fp;
    fp.fail_at(Call::sync_directory, c.shown, c.nth, EIO);
    auto o = run_in(d.path(), fp, c.args, 4096);
    EXPECT_EQ(o.status, 1);
    const std::string line =
        "\n\nERROR: << unknown error >> while making the changes in " + c.shown + " durable.\n\n";
    const size_t at = fp.out.find(line);
    ASSERT_NE(at, std::string::npos) << fp.out;
    // The run's summary still follows, counting the changed files.
    const std::string summary =
        c.args.size() == 3
            ? "\n\n<< one >> replaced with << 1 >> in << 1 >> files\n     for file pattern < *.TXT >.\n"
            : "\n\n<< one >> replaced with << 1 >> in << 2 >> files.\n";
    EXPECT_EQ(fp.out.substr(at + line.size()), summary);
    EXPECT_EQ(read_file(d / "a.txt"), "1 two");
    EXPECT_EQ(fp.calls(Call::sync_directory), static_cast<long>(c.args.size()) - 2);
  }
}

TEST_F(DurableDirectories, AnEndingSyncsWhatWasSwappedBeforeIt) {
  struct Case {
    const char* name;
    std::function<void(FaultyPlatform&)> arm;
    long syncs;
  };
  const Case cases[] = {
      // The second file to change cannot be opened: the first one's swap is
      // made durable before the summary.
      {"an error line", [](FaultyPlatform& fp) { fp.fail_at(Call::open_read, "b.txt", 1, EACCES); },
       1},
      // A close that fails ends at once, without a summary; still synced.
      {"the close_files line",
       [](FaultyPlatform& fp) {
         fp.fail_at(Call::fdatasync, platform::work_file_of("b.txt"), 1, EIO);
       },
       1},
      // The interrupt key during the second file's copy, as its work file's
      // name is chosen at its turn (readers may have copied it ahead; the
      // listing gives one of the run's names, so the name is looked up).
      {"the interrupt key",
       [](FaultyPlatform& fp) {
         fp.listed_also = "_15.ZZZ";
         fp.on_at(Call::exists, "_15.AAC", 1, [&fp] { fp.press_interrupt(); });
       },
       1},
      // Before any swap: nothing to sync.
      {"an ending before any swap",
       [](FaultyPlatform& fp) { fp.fail_at(Call::open_read, "a.txt", 1, EACCES); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    write_file(d / "a.txt", "one two");
    write_file(d / "b.txt", "one");
    FaultyPlatform fp;
    long renames_at_sync = -1;
    fp.on(Call::sync_directory, 1, [&] { renames_at_sync = fp.calls(Call::exchange); });
    c.arm(fp);
    run_in(d.path(), fp, {"one", "1", "*.txt"}, 4096);
    EXPECT_EQ(fp.calls(Call::sync_directory), c.syncs) << fp.out;
    if (c.syncs > 0) {
      EXPECT_EQ(renames_at_sync, 1) << "after the first file's swap";
      EXPECT_EQ(read_file(d / "a.txt"), "1 two");
      EXPECT_EQ(read_file(d / "b.txt"), "one");
    }
  }
}

// What this process still holds open under `root` of an old content: a
// file that no name holds any more and that still holds `old`, which every
// file held before the run and none after it. Whichever name it had last
// (its own, a backup or a work name), /proc shows it deleted; each is named
// as /proc names it.
std::vector<std::string> old_contents_open(const std::string& root, const std::string& old) {
  char real[PATH_MAX];
  if (::realpath(root.c_str(), real) == nullptr) return {"cannot resolve " + root};
  const std::string prefix = std::string(real) + "/";
  std::vector<std::string> found;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return {"cannot list /proc/self/fd"};
  while (const dirent* e = ::readdir(fds)) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string to(target, static_cast<size_t>(n));
    struct stat st {};
    if (!to.starts_with(prefix) || !to.ends_with(" (deleted)") || ::stat(link.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || st.st_nlink != 0)
      continue;
    // A work file without a name looks the same: only its bytes tell. One
    // that a reader closes meanwhile cannot be opened again, and is no old
    // content anyway.
    const int fd = ::open(link.c_str(), O_RDONLY);
    if (fd < 0) continue;
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
    ::close(fd);
    if (got > 0 && bytes.find(old) != std::string::npos) found.push_back(to);
  }
  ::closedir(fds);
  return found;
}

TEST(OldContents, NoneIsOpenWhenItsDirectoryIsSynced) {
  // On btrfs a directory synced while an old content it held is open may log
  // that content under its last generated name, and a crash after the exit
  // brings the name back. With sync threads each old content is held open
  // past its swap, to be freed on one of them.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(FaultyPlatform&)> arm;
    int status;
  };
  const std::vector<std::string> top = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"};
  // Ten directories d0 to d9 of one file each, each named by its own pattern.
  const auto numbered = [](int i) {
    std::string name = "d";
    name += std::to_string(i);
    return name;
  };
  std::vector<std::string> each_directory = {"one", "1"};
  for (int i = 0; i < 10; ++i) each_directory.push_back(numbered(i) + "/*");
  const Case cases[] = {
      {"the end of the run", {"one", "1", "*.txt", "sub/*"}, [](FaultyPlatform&) {}, 0},
      {"an ending after some swaps",
       {"one", "1", "*.txt", "sub/*"},
       [](FaultyPlatform& fp) { fp.fail_at(Call::open_read, "e.txt", 1, EACCES); },
       1},
      // Few descriptors: eight directories swapped in are synced at once,
      // during the swap of the eighth.
      {"a sync before the end", each_directory, [](FaultyPlatform& fp) { fp.open_files = 64; }, 0},
  };
  // Each with the swap as one exchange (the old content under the work
  // name) and in three steps (under the backup name), serially and with
  // readers.
  for (const Case& c : cases) {
    for (const bool exchange : {true, false}) {
      for (const unsigned workers : {1U, 4U}) {
        SCOPED_TRACE(std::string(c.name) + (exchange ? ", exchanged" : ", in three steps") +
                     ", workers " + std::to_string(workers));
        TempDir d;
        for (const std::string& name : top) write_file(d / name, "one two one");
        ::mkdir((d / "sub").c_str(), 0755);
        write_file(d / "sub/g.txt", "one");
        for (int i = 0; i < 10; ++i) {
          const std::string sub = numbered(i);
          ::mkdir((d / sub).c_str(), 0755);
          write_file(d / (sub + "/x.txt"), "one");
        }
        FaultyPlatform fp;
        fp.refuse_exchange = !exchange;
        c.arm(fp);
        std::vector<std::string> open_at_syncs;
        long syncs = 0;
        long first_sync_after = -1;  // the files swapped in by the first sync
        fp.set_hook([&](Call call, long, const char*, size_t*) {
          if (call != Call::sync_directory) return 0;
          if (syncs++ == 0) first_sync_after = fp.calls(Call::unlink);
          for (const std::string& f : old_contents_open(d.path(), "one"))
            open_at_syncs.push_back(f);
          return 0;
        });
        const cli::Outcome o = run_in(d.path(), fp, c.args, 4096, workers);
        EXPECT_EQ(o.status, c.status) << fp.out;
        EXPECT_GT(syncs, 0) << fp.out;
        EXPECT_EQ(open_at_syncs, std::vector<std::string>{}) << fp.out;
        if (c.args == each_directory) {
          EXPECT_EQ(first_sync_after, 8) << "synced early";
        }
      }
    }
  }
}

}  // namespace
}  // namespace zt::test
