// A swap is durable only once its directory is synced. Each directory in
// which a run swapped a file is synced once, after its last swap and before
// the run's final summary line, and on every ending for the files swapped
// before it; a failed sync is an error line of its own and nothing else
// changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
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

}  // namespace
}  // namespace zt::test
