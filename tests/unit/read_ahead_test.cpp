// Reading ahead changes nothing a user can see: the same trees, run serially
// and with workers reading ahead, print the same bytes, end with the same
// status and leave the same files. A failure at a file is reported at that
// file's turn, and no later file is changed or left with a work file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace zt::test {
namespace {

using platform::Call;
using platform::FaultyPlatform;
using Files = std::map<std::string, std::string>;

struct Tree {
  const char* name;
  Files files;  // path -> bytes; a path ending in '/' is a directory
  std::vector<std::string> args;
  size_t block = 4096;
  std::function<void(FaultyPlatform&, const std::string& dir)> arm = nullptr;
  bool fails = false;       // `arm` makes a call fail: an error line is printed
  bool interrupts = false;  // `arm` presses the interrupt key
};

struct Result {
  std::string out;
  cli::Outcome outcome;
  Files left;
};

void walk(const std::string& root, const std::string& rel, Files* out) {
  const std::string here = root + "/" + rel;
  for (const auto& name : list_dir(here)) {
    const std::string path = rel + name;
    struct stat st {};
    ASSERT_EQ(::lstat((here + name).c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
      const std::string sub = path + "/";
      (*out)[sub] = "";
      walk(root, sub, out);
    } else if (S_ISLNK(st.st_mode)) {
      (*out)[path] = "<link>";
    } else if (S_ISFIFO(st.st_mode)) {
      (*out)[path] = "<fifo>";
    } else {
      (*out)[path] = read_file(here + name);
    }
  }
}

Result run_tree(const Tree& t, unsigned workers) {
  TempDir dir;
  for (const auto& [path, bytes] : t.files) {
    if (path.ends_with("/"))
      ::mkdir((dir / path).c_str(), 0755);
    else
      write_file(dir / path, bytes);
  }
  FaultyPlatform p;
  if (t.arm) t.arm(p, dir.path());
  Result r;
  r.outcome = run_in(dir.path(), p, t.args, t.block, workers);
  r.out = p.out;
  walk(dir.path(), "", &r.left);
  return r;
}

std::string text(std::mt19937& rng, size_t n, const std::string& needle, int occurrences) {
  std::string s(n, ' ');
  for (auto& c : s) c = "abcdefgh \n"[rng() % 10];
  for (int k = 0; k < occurrences && n > needle.size(); ++k)
    s.replace(rng() % (n - needle.size()), needle.size(), needle);
  return s;
}

// Arms a tree so that `call` fails with `error` on the path that ends in
// `path_end`, and on no other.
std::function<void(FaultyPlatform&, const std::string&)> fail_at(Call call,
                                                                 const std::string& path_end,
                                                                 int error) {
  return [=](FaultyPlatform& p, const std::string&) {
    p.set_hook([=](Call c, long, const char* path, size_t*) {
      return c == call && std::string(path).ends_with(path_end) ? error : 0;
    });
  };
}

std::vector<Tree> trees() {
  std::mt19937 rng(2026);
  std::vector<Tree> all;
  {
    // Many files in two directories, a few with occurrences, some across
    // the 4096-byte blocks and one larger than the workers' small-file size.
    Tree t{"ManyFilesTwoDirectories", {{"sub/", ""}}, {"needle", "NEEDLE", "*", "sub/*"}};
    for (int i = 0; i < 300; ++i) {
      const std::string dir = i % 3 == 0 ? "sub/" : "";
      t.files[dir + "f" + std::to_string(i) + ".txt"] =
          text(rng, 100 + rng() % 9000, "needle", i % 7 == 0 ? 1 + i % 3 : 0);
    }
    t.files["big.bin"] = text(rng, size_t{600} * 1024, "needle", 5);
    all.push_back(t);
    Tree big = t;
    big.name = "ManyFilesDefaultBlock";
    big.block = kBlockSize;
    all.push_back(big);
  }
  {
    // A file named again by a later pattern is read in its changed form.
    Tree t{"SameFileNamedTwice",
           {{"a.txt", "ab ab"}, {"b.txt", "xx"}},
           {"ab", "abab", "a.txt", "*.txt", "a.txt"}};
    all.push_back(t);
  }
  {
    Tree t{"Deleting", {}, {"needle", "\x04", "*.txt"}};
    for (int i = 0; i < 50; ++i)
      t.files["d" + std::to_string(i) + ".txt"] = text(rng, 5000, "needle", i % 4);
    all.push_back(t);
  }
  {
    // Small files, which the readers copy ahead of their turn: occurrences
    // deleted, and runs of a one-byte string whose copies outgrow the room
    // behind the larger of them (those are copied at their turn).
    Tree t{"SmallFilesDeleting", {}, {"needle", "\x04", "*.txt"}};
    for (int i = 0; i < 60; ++i)
      t.files["d" + std::to_string(i) + ".txt"] = text(rng, 100 + rng() % 2500, "needle", i % 4);
    all.push_back(t);
    Tree runs{"OneByteRunsInSmallFiles", {}, {"a", "xyz", "*.txt"}};
    for (int i = 0; i < 60; ++i)
      runs.files["r" + std::to_string(i) + ".txt"] =
          std::string(50 + 40 * i, 'a') + "b" + std::string(i % 5, 'a');
    all.push_back(runs);
  }
  {
    // Candidates that are no ordinary files, patterns that find nothing.
    Tree t{"NotFilesAndNoMatches",
           {{"dir.txt/", ""}, {"a.txt", "old"}, {"b.txt", "new"}},
           {"old", "new", "*.txt", "none*", "dir.txt", "b.txt", "fifo.txt"}};
    t.arm = [](FaultyPlatform&, const std::string& dir) {
      ASSERT_EQ(::symlink("a.txt", (dir + "/link.txt").c_str()), 0);
      ASSERT_EQ(::mkfifo((dir + "/fifo.txt").c_str(), 0644), 0);
    };
    all.push_back(t);
    // The same where the listing does not say what an entry is: each
    // candidate is looked at by lstat instead.
    Tree untyped = t;
    untyped.name = "NotFilesAndNoMatchesUntypedListing";
    untyped.arm = [arm = t.arm](FaultyPlatform& p, const std::string& dir) {
      arm(p, dir);
      p.listings_without_kinds = true;
    };
    all.push_back(untyped);
  }
  {
    // A file that cannot be opened ends the run at its turn: the files
    // before it changed, none after it touched.
    Tree t{"FailureAtAFileEndsTheRunThere", {}, {"needle", "pin", "*.txt"}};
    for (int i = 0; i < 40; ++i)
      t.files["f" + std::to_string(100 + i) + ".txt"] = "x needle " + std::to_string(i);
    t.arm = fail_at(Call::check_writable, "f120.txt", EACCES);
    t.fails = true;
    all.push_back(t);
  }
  {
    // The same with an open that fails, behind files that change across
    // blocks.
    Tree t{"OpenFailureBehindChangedFiles", {}, {"needle", "pin", "*.txt"}};
    for (int i = 0; i < 40; ++i)
      t.files["f" + std::to_string(100 + i) + ".txt"] = text(rng, 20000, "needle", i % 2);
    t.arm = fail_at(Call::open_read, "f125.txt", EMFILE);
    t.fails = true;
    all.push_back(t);
  }
  {
    // The interrupt key during a file's copy while the files before it are
    // still being made durable: they are changed, this one is named and
    // left as it was, and nothing after it is touched.
    Tree t{"InterruptDuringALaterCopy", {}, {"needle", "pin", "*.txt"}};
    for (int i = 0; i < 12; ++i)
      t.files["f" + std::to_string(100 + i) + ".txt"] = text(rng, 20000, "needle", 2);
    t.arm = [](FaultyPlatform& p, const std::string&) {
      // The seventh file's copy: its second read, the first being its look.
      p.on_at(Call::pread, "f106.txt", 2, [&p] { p.press_interrupt(); });
    };
    t.interrupts = true;
    all.push_back(t);
  }
  {
    // A small file cut short between its look and its copy (the copy's
    // first read, ahead of its turn or at it): changed by another program,
    // at its turn, and nothing after it touched.
    Tree t{"CutShortBeforeItsCopy", {}, {"needle", "pin", "*.txt"}};
    for (int i = 0; i < 40; ++i)
      t.files["f" + std::to_string(100 + i) + ".txt"] = text(rng, 1500, "needle", 1 + i % 2);
    t.arm = [](FaultyPlatform& p, const std::string& dir) {
      p.on_at(Call::pread, "f120.txt", 1,
              [dir] { ASSERT_EQ(::truncate((dir + "/f120.txt").c_str(), 1400), 0); });
    };
    t.fails = true;
    all.push_back(t);
  }
  {
    // Names given one by one, as the shell or find gives them: each finds
    // itself without its directory being read, and only a name with no entry
    // of exactly that name goes by the listing (another spelling, or nothing).
    Tree t{"NamesOneByOne",
           {{"sub/", ""},
            {"a.txt", "old"},
            {"B.TXT", "old b"},
            {".hidden", "old"},
            {"sub/c.txt", "old c"},
            {"_not_ours", "old"}},
           {"old", "new", "a.txt", "b.txt", "missing.txt", ".hidden", "sub/c.txt", "sub", "sub/",
            "link.txt", "_not_ours", "a.txt"}};
    t.arm = [](FaultyPlatform&, const std::string& dir) {
      ASSERT_EQ(::symlink("a.txt", (dir + "/link.txt").c_str()), 0);
    };
    all.push_back(t);
  }
  {
    // Directories synced several at once: a failed one is its line, in the
    // order of the first swaps, and nothing else changes.
    Tree t{"DirectorySyncFailsInTheMiddle", {}, {"needle", "pin"}};
    for (int d = 0; d < 6; ++d) {
      const std::string dir = "d" + std::to_string(d) + "/";
      t.files[dir] = "";
      for (int i = 0; i < 3; ++i) t.files[dir + "f" + std::to_string(i)] = "a needle " + dir;
      t.args.push_back(dir + "*");
    }
    t.arm = [](FaultyPlatform& p, const std::string&) {
      p.set_hook([](Call c, long, const char* path, size_t*) {
        return c == Call::sync_directory && std::string(path) == "d3/" ? EIO : 0;
      });
    };
    t.fails = true;
    all.push_back(t);
  }
  // The swap of a file failing while files behind it are already being made
  // durable: the run ends (or goes on) at that file as the serial run does.
  struct SwapFailure {
    const char* name;
    Call call;
    const char* path_end;
    int error;
    bool three_steps = false;  // a file system that cannot exchange two names
  };
  const SwapFailure swap_failures[] = {
      {"ExchangeFailsAtAFile", Call::exchange, "_15.AAK", EACCES},
      {"WorkNameRemovalFails", Call::unlink, "_15.AAM", EACCES},
      {"BackupLinkFailsAtAFile", Call::link, "f120.txt", EACCES, true},
      {"WorkFileRenameFailsAndTheRunGoesOn", Call::rename, "_15.AAK", EACCES, true},
      {"BackupRemovalFails", Call::unlink, "_15.AAN", EACCES, true},
      // Files this small (their copies fit the readers' buffers behind them)
      // are copied by the readers ahead of their turn: what such a copy
      // meets is reported at the file's turn, as the serial run reports it;
      // a full disk there is met again at its turn.
      {"CopyMadeAheadCannotBeWritten", Call::write, "f120.txt (work file)", EIO},
      {"CopyMadeAheadOnAFullDisk", Call::write, "f120.txt (work file)", ENOSPC},
      {"CopyMadeAheadCannotReadTheFile", Call::pread, "f120.txt", EIO},
  };
  for (const SwapFailure& f : swap_failures) {
    Tree t{f.name, {}, {"needle", "pin", "*.txt"}};
    const size_t size = std::string(f.name).starts_with("CopyMadeAhead") ? 1500 : 3000;
    for (int i = 0; i < 40; ++i) {
      // Built in steps: GCC 12 sees a false overlap in "f" + std::string.
      std::string name(1, 'f');
      name += std::to_string(100 + i);
      name += ".txt";
      t.files[name] = text(rng, size, "needle", 1 + i % 2);
    }
    t.arm = fail_at(f.call, f.path_end, f.error);
    if (f.three_steps) {
      t.arm = [fail = t.arm](FaultyPlatform& p, const std::string& dir) {
        p.refuse_exchange = true;
        fail(p, dir);
      };
    }
    t.fails = true;
    all.push_back(t);
  }
  return all;
}

class SerialAndParallel : public ::testing::TestWithParam<Tree> {};

TEST_P(SerialAndParallel, GiveTheSameOutputStatusAndFiles) {
  const Tree& t = GetParam();
  Result serial = run_tree(t, 1);
  // A tree armed with a failure does fail somewhere (a change found by the
  // run has an error line without an error text).
  EXPECT_EQ(serial.out.find("\n\nERROR: ") != std::string::npos, t.fails) << serial.out;
  EXPECT_EQ(serial.outcome.interrupted, t.interrupts) << serial.out;
  for (unsigned workers : {2u, 4u, 16u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    Result parallel = run_tree(t, workers);
    EXPECT_EQ(parallel.out, serial.out);
    EXPECT_EQ(parallel.outcome.status, serial.outcome.status);
    EXPECT_EQ(parallel.outcome.interrupted, serial.outcome.interrupted);
    EXPECT_TRUE(parallel.left == serial.left) << "the files left differ";
  }
}

void PrintTo(const Tree& t, std::ostream* os) { *os << t.name; }

INSTANTIATE_TEST_SUITE_P(Trees, SerialAndParallel, ::testing::ValuesIn(trees()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace zt::test
