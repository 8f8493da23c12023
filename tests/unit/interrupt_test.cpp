// The interrupt key at each kind of point of a run, pressed from inside a
// chosen system call of the test double, and the real platform's signal
// handling in a child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "expected_lines.h"
#include "faulty_platform.h"
#include "test_support.h"

namespace zt::test {
namespace {

using platform::Call;
using platform::FaultyPlatform;

constexpr size_t kBlock = 4096;
// The runs below replace "OLD" by "NEW", or delete it.
using line::kTerminated;
using line::pattern;
using line::unchanged;
std::string replacing(const std::string& file) { return line::replacing("OLD", "NEW", file); }
std::string deleting(const std::string& file) { return line::deleting("OLD", file); }
std::string one_pattern_summary(int files, const std::string& shown) {
  return line::summary("OLD", "NEW", files, shown);
}
std::string total_summary(int files) { return line::total("OLD", "NEW", files); }
std::string deleted_summary(int files, const std::string& shown) {
  return line::deleted("OLD", files, shown);
}
const std::string kOnce = line::count(1);

// Files for two patterns over two directories: a0 holds nothing to replace,
// the others one occurrence each.
struct Tree {
  Tree() {
    write_file(dir / "a0.txt", "nothing here\n");
    write_file(dir / "a1.txt", "x OLD 1\n");
    write_file(dir / "a2.txt", "y OLD 2\n");
    if (::mkdir((dir / "sub").c_str(), 0755) != 0) throw std::runtime_error("mkdir");
    write_file(dir / "sub/b1.dat", "OLD b1");
    write_file(dir / "sub/b2.dat", "OLD b2");
  }

  // The contents, with the files named in `changed` changed by `with`.
  void expect_files(const std::vector<std::string>& changed, const std::string& with) const {
    auto content = [&](const std::string& name, const std::string& before) {
      bool is_changed = false;
      for (const auto& c : changed) is_changed = is_changed || c == name;
      return is_changed ? replace_all(before, "OLD", with) : before;
    };
    EXPECT_EQ(read_file(dir / "a0.txt"), "nothing here\n");
    EXPECT_EQ(read_file(dir / "a1.txt"), content("a1.txt", "x OLD 1\n"));
    EXPECT_EQ(read_file(dir / "a2.txt"), content("a2.txt", "y OLD 2\n"));
    EXPECT_EQ(read_file(dir / "sub/b1.dat"), content("sub/b1.dat", "OLD b1"));
    EXPECT_EQ(read_file(dir / "sub/b2.dat"), content("sub/b2.dat", "OLD b2"));
    // No work or backup file is left anywhere.
    EXPECT_EQ(list_dir(dir.path()),
              (std::vector<std::string>{"a0.txt", "a1.txt", "a2.txt", "sub"}));
    EXPECT_EQ(list_dir(dir / "sub"), (std::vector<std::string>{"b1.dat", "b2.dat"}));
  }

  TempDir dir;
};

// The key pressed while a file is copied: the file stays as it was, and the
// summary is the one that the end of its pattern would print: none for a
// replacing run's earlier pattern, the total for its last, and each
// pattern's own for a deleting run.
TEST(InterruptedRun, WhileAFileIsCopiedItStaysAndTheSummaryIsThatOfItsPatternsEnd) {
  struct Case {
    const char* name;
    bool deleting;
    const char* work_name;  // the interrupt comes as the work file of this name is made
    std::string out;
    std::vector<std::string> changed;
  };
  const std::vector<Case> cases = {
      {"replacing, earlier pattern: no summary",
       false,
       "_15.AAC",
       pattern("*.TXT") + replacing("a1.txt") + kOnce + replacing("a2.txt") + kTerminated +
           unchanged("a2.txt"),
       {"a1.txt"}},
      {"replacing, last pattern: the total so far",
       false,
       "_15.AAG",
       pattern("*.TXT") + replacing("a1.txt") + kOnce + replacing("a2.txt") + kOnce +
           pattern("SUB/*.DAT") + replacing("sub/b1.dat") + kOnce + replacing("sub/b2.dat") +
           kTerminated + unchanged("sub/b2.dat") + total_summary(3),
       {"a1.txt", "a2.txt", "sub/b1.dat"}},
      {"deleting, earlier pattern: its own summary",
       true,
       "_15.AAC",
       pattern("*.TXT") + deleting("a1.txt") + kOnce + deleting("a2.txt") + kTerminated +
           unchanged("a2.txt") + deleted_summary(1, "*.TXT"),
       {"a1.txt"}},
      {"deleting, last pattern: its own summary",
       true,
       "_15.AAG",
       pattern("*.TXT") + deleting("a1.txt") + kOnce + deleting("a2.txt") + kOnce +
           deleted_summary(2, "*.TXT") + pattern("SUB/*.DAT") + deleting("sub/b1.dat") + kOnce +
           deleting("sub/b2.dat") + kTerminated + unchanged("sub/b2.dat") +
           deleted_summary(1, "SUB/*.DAT"),
       {"a1.txt", "a2.txt", "sub/b1.dat"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    TempDir& dir = tree.dir;
    FaultyPlatform p;
    // As its name is chosen (the look whether it is free), made ahead or not:
    // a listing that gives one of the run's names makes the run look.
    p.listed_also = "_15.ZZZ";
    p.on_at(Call::exists, c.work_name, 1, [&] { p.press_interrupt(); });
    auto outcome =
        run_in(dir.path(), p, {"OLD", c.deleting ? "\x04" : "NEW", "*.txt", "sub/*.dat"}, kBlock);
    EXPECT_TRUE(outcome.interrupted);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(p.out, c.out);
    tree.expect_files(c.changed, c.deleting ? "" : "NEW");
  }
}

TEST(InterruptedRun, WhileListingOrBetweenFilesNoFileIsNamed) {
  struct Case {
    const char* name;
    Call call;
    long nth;
    std::vector<std::string> patterns;
    std::string out;
    std::vector<std::string> changed;
    // The listing does not say what its entries are, so that each is
    // looked at by lstat.
    bool untyped_listing = false;
  };
  const std::vector<Case> cases = {
      {"reading the only pattern's directory",
       Call::list_directory,
       1,
       {"*.txt"},
       kTerminated + one_pattern_summary(0, "*.TXT"),
       {}},
      {"checking the only pattern's first entry",
       Call::lstat,
       1,
       {"*.txt"},
       kTerminated + one_pattern_summary(0, "*.TXT"),
       {},
       true},
      {"reading the earlier pattern's directory",
       Call::list_directory,
       1,
       {"*.txt", "sub/*.dat"},
       kTerminated,
       {}},
      {"reading the last pattern's directory",
       Call::list_directory,
       2,
       {"*.txt", "sub/*.dat"},
       pattern("*.TXT") + replacing("a1.txt") + kOnce + replacing("a2.txt") + kOnce + kTerminated +
           total_summary(2),
       {"a1.txt", "a2.txt"}},
      {"after a file without an occurrence, one pattern",
       Call::close,
       1,
       {"*.txt"},
       pattern("*.TXT") + kTerminated + one_pattern_summary(0, "*.TXT"),
       {}},
      {"after a file without an occurrence, earlier pattern",
       Call::close,
       1,
       {"*.txt", "sub/*.dat"},
       pattern("*.TXT") + kTerminated,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    TempDir& dir = tree.dir;
    FaultyPlatform p;
    p.listings_without_kinds = c.untyped_listing;
    p.on(c.call, c.nth, [&] { p.press_interrupt(); });
    std::vector<std::string> args{"OLD", "NEW"};
    args.insert(args.end(), c.patterns.begin(), c.patterns.end());
    // The main loop's own listings and looks: with readers they happen
    // ahead of it, at no moment the serial run has.
    auto outcome = run_in(dir.path(), p, args, kBlock, 1);
    EXPECT_TRUE(outcome.interrupted);
    EXPECT_EQ(outcome.status, 0);
    // No FILE line and no delete error: no file was in process.
    EXPECT_EQ(p.out, c.out);
    tree.expect_files(c.changed, "NEW");
  }
}

TEST(InterruptedRun, DuringTheSwapTheFileIsCommittedAndTheRunEndsRightAfter) {
  struct Case {
    const char* name;
    Call call;  // the swap step inside which the key is pressed
    bool no_hard_links;
    bool later_file;          // another file with an occurrence follows
    bool three_steps = true;  // a file system that cannot exchange two names
  };
  const Case cases[] = {
      {"exchanging the names", Call::exchange, false, true, false},
      {"removing the work name", Call::unlink, false, true, false},
      {"removing the work name of the last file", Call::unlink, false, false, false},
      {"making the backup link", Call::link, false, true},
      {"making the backup by rename, no hard links", Call::rename_noreplace, true, true},
      {"putting the work file in place", Call::rename, false, true},
      {"removing the backup", Call::unlink, false, true},
      {"removing the backup of the last file", Call::unlink, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "a.txt", "one OLD two");
    if (c.later_file) write_file(dir / "b.txt", "OLD again");
    FaultyPlatform p;
    p.refuse_exchange = c.three_steps;
    if (c.no_hard_links) p.fail(Call::link, 1, EPERM);
    bool held_off = false;
    p.on(c.call, 1, [&] {
      held_off = p.signals_blocked();
      p.press_interrupt();
    });
    auto outcome = run_in(dir.path(), p, {"OLD", "NEW", "*.txt"}, kBlock);
    EXPECT_TRUE(held_off) << "the key came while the signals were let through";
    EXPECT_TRUE(outcome.interrupted);
    EXPECT_EQ(outcome.status, 0);
    // The count line of the committed file, then the handler: no FILE line,
    // no delete error, and the file counted.
    std::string expected = pattern("*.TXT") + replacing("a.txt") + kOnce;
    expected += kTerminated + one_pattern_summary(1, "*.TXT");
    EXPECT_EQ(p.out, expected);
    EXPECT_EQ(read_file(dir / "a.txt"), "one NEW two");
    if (c.later_file) {
      EXPECT_EQ(read_file(dir / "b.txt"), "OLD again");
      EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a.txt", "b.txt"}));
    } else {
      EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.txt"});
    }
  }
}

TEST(InterruptedRun, InTheMiddleOfAFileAcrossBlocks) {
  // An occurrence in the first block, then more blocks: the key pressed
  // while the second block is read is acted on right after it, with the
  // work file deleted. (The first block is read by the file's look, then
  // again by the copy.)
  TempDir dir;
  std::string big = "OLD" + std::string(5 * kBlock, 'z') + "OLD";
  write_file(dir / "big.bin", big);
  FaultyPlatform p;
  p.on_at(Call::pread, "big.bin", 3, [&] { p.press_interrupt(); });
  auto outcome = run_in(dir.path(), p, {"OLD", "NEW", "big.bin"}, kBlock);
  EXPECT_TRUE(outcome.interrupted);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(p.calls(Call::pread), 3) << "the copy went on after the key";
  EXPECT_EQ(p.out, pattern("BIG.BIN") + replacing("big.bin") + kTerminated + unchanged("big.bin") +
                       one_pattern_summary(0, "BIG.BIN"));
  EXPECT_EQ(read_file(dir / "big.bin"), big);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"big.bin"});
}

TEST(InterruptedRun, BeforeTheFirstOccurrenceOfALargeFileTheCopyOfItsStartIsCutShort) {
  // The first occurrence lies far in: the bytes before it are copied into
  // the new work file block by block, and a key pressed then is answered
  // within one block.
  TempDir dir;
  std::string big = std::string(64 * kBlock, 'z') + "OLD";
  write_file(dir / "big.bin", big);
  for (Call copy : {Call::copy_file_range, Call::pread}) {
    SCOPED_TRACE(platform::call_name(copy));
    FaultyPlatform p;
    // Without the kernel copy the start is read again by hand: the key in
    // its second read (counted from the refusal, since readers ahead read
    // the file too).
    long hand_reads = -1;
    if (copy == Call::pread) {
      p.fail_from(Call::copy_file_range, 1, ENOSYS);
      p.set_hook([&](Call c, long, const char*, size_t*) {
        if (c == Call::copy_file_range) hand_reads = 0;
        if (c == Call::pread && hand_reads >= 0 && ++hand_reads == 2) p.press_interrupt();
        return 0;
      });
    } else {
      p.on(copy, 2, [&] { p.press_interrupt(); });
    }
    auto outcome = run_in(dir.path(), p, {"OLD", "NEW", "big.bin"}, kBlock);
    EXPECT_TRUE(outcome.interrupted);
    if (copy == Call::pread)
      EXPECT_LE(hand_reads, 3) << "the copy of the start went on after the key";
    else
      EXPECT_LE(p.calls(copy), 3) << "the copy of the start went on after the key";
    EXPECT_EQ(p.out, pattern("BIG.BIN") + kTerminated + unchanged("big.bin") +
                         one_pattern_summary(0, "BIG.BIN"));
    EXPECT_EQ(read_file(dir / "big.bin"), big);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"big.bin"});
  }
}

// A key pressed while a large work file is synced (seconds) is acted on
// before the swap begins: the file stays as it was.
TEST(InterruptedRun, WhileTheWorkFileIsMadeDurableTheFileStaysUnchanged) {
  TempDir dir;
  write_file(dir / "a.txt", "one OLD two");
  FaultyPlatform p;
  p.on(Call::fdatasync, 1, [&] { p.press_interrupt(); });
  auto outcome = run_in(dir.path(), p, {"OLD", "NEW", "a.txt"}, kBlock);
  EXPECT_TRUE(outcome.interrupted);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(p.out, pattern("A.TXT") + replacing("a.txt") + kTerminated + unchanged("a.txt") +
                       one_pattern_summary(0, "A.TXT"));
  EXPECT_EQ(read_file(dir / "a.txt"), "one OLD two");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(p.calls(Call::link), 0);
}

TEST(InterruptedRun, AFailedCloseWhileActingOnTheKeyEndsWithItsOwnLine) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    TempDir dir;
    write_file(dir / "a.txt", "one OLD two");
    FaultyPlatform p;
    p.refuse_unnamed = !unnamed;
    // As the work file's name is chosen, made ahead or not.
    p.on_at(Call::exists, "_15.AAA", 1, [&] { p.press_interrupt(); });
    p.fail(Call::close, 1, EIO);  // the work file's close, the first of the run
    auto outcome = run_in(dir.path(), p, {"OLD", "NEW", "a.txt"}, kBlock);
    EXPECT_TRUE(outcome.interrupted);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(p.out, pattern("A.TXT") + replacing("a.txt") + line::err_close("unknown error"));
    EXPECT_EQ(read_file(dir / "a.txt"), "one OLD two");
    // The handler's later steps do not run: a named work file stays; an
    // unnamed one never was in the directory.
    const std::vector<std::string> left =
        unnamed ? std::vector<std::string>{"a.txt"} : std::vector<std::string>{"_15.AAA", "a.txt"};
    EXPECT_EQ(list_dir(dir.path()), left);
  }
}

TEST(InterruptedRun, DuringTheKeyWaitNothingIsNamed) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"a"}, {"a", "b"}}) {
    SCOPED_TRACE(std::to_string(args.size()) + " arguments");
    TempDir dir;
    FaultyPlatform p;
    p.key = platform::KeyResult::interrupted;
    auto outcome = run_in(dir.path(), p, args, kBlock);
    EXPECT_TRUE(outcome.interrupted);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(p.waits, 1);
    ASSERT_GE(p.out.size(), kTerminated.size());
    EXPECT_EQ(p.out.substr(p.out.size() - kTerminated.size()), kTerminated);
    EXPECT_EQ(p.out.find("\nUSAGE: ZT"), std::string::npos);
    EXPECT_EQ(p.calls(Call::unlink), 0);
  }
}

// The real platform's signal handling, in a child process: the handler
// stays installed there for good.
struct ChildEnd {
  int status = -1;
  int signal = 0;
};

template <typename Body>
ChildEnd in_child(Body body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    struct rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::_exit(body());
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  ChildEnd end;
  if (WIFEXITED(ws)) end.status = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) end.signal = WTERMSIG(ws);
  return end;
}

TEST(RealInterruptHandler, RecordsTheFirstInterruptAndLetsTheSecondEndTheProcess) {
  ChildEnd end = in_child([] {
    auto& p = platform::posix_platform();
    p.install_interrupt_handler();
    if (p.interrupt_requested()) return 10;
    ::raise(SIGINT);
    if (!p.interrupt_requested()) return 11;
    ::raise(SIGINT);  // the default action now
    return 12;
  });
  EXPECT_EQ(end.signal, SIGINT) << "exit status " << end.status;
}

TEST(RealInterruptHandler, TheSwapHoldsTheInterruptUntilItIsDone) {
  ChildEnd end = in_child([] {
    auto& p = platform::posix_platform();
    p.install_interrupt_handler();
    p.block_signals();
    ::raise(SIGINT);
    if (p.interrupt_requested()) return 10;
    p.unblock_signals();
    if (!p.interrupt_requested()) return 11;
    return 0;
  });
  EXPECT_EQ(end.signal, 0);
  EXPECT_EQ(end.status, 0);
}

TEST(RealInterruptHandler, TerminationSignalsAreHeldDuringTheSwapAndNotCaught) {
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(::strsignal(sig));
    int alive[2];
    ASSERT_EQ(::pipe(alive), 0);
    ChildEnd end = in_child([&] {
      ::close(alive[0]);
      auto& p = platform::posix_platform();
      p.install_interrupt_handler();
      p.block_signals();
      ::raise(sig);
      // Still here: the signal waits for the end of the swap.
      if (::write(alive[1], "y", 1) != 1) return 10;
      p.unblock_signals();
      return 11;
    });
    ::close(alive[1]);
    char c = 0;
    EXPECT_EQ(::read(alive[0], &c, 1), 1);
    ::close(alive[0]);
    EXPECT_EQ(end.signal, sig) << "exit status " << end.status;
  }
}

TEST(RealInterruptHandler, AReaderThatWentAwayDoesNotEndTheProcess) {
  ChildEnd end = in_child([] {
    platform::posix_platform().install_interrupt_handler();
    int fds[2];
    if (::pipe(fds) != 0) return 10;
    ::close(fds[0]);
    if (::write(fds[1], "x", 1) != -1 || errno != EPIPE) return 11;
    return 0;
  });
  EXPECT_EQ(end.signal, 0);
  EXPECT_EQ(end.status, 0);
}

}  // namespace
}  // namespace zt::test
