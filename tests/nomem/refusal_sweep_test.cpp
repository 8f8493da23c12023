// Memory refused at each allocation of a small run in turn: for every n, the
// nth allocation after the run begins is refused (once), on whatever thread
// makes it. Whatever it was for, the run ends by the "Not enough memory"
// line, once, and its usual ending: status 1 (zt-preview: its own line,
// status 2), every file with all of its old or all of its new bytes, no work
// file left, and the directories of the files swapped in synced. A refusal
// that the run takes as fewer threads or buffers leaves the clean run's
// result exactly. The sweep ends at the first n the run never comes to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/preview_app.h"
#include "refusal.h"
#include "sheltered_platform.h"
#include "test_support.h"

namespace zt::test {
namespace {

using Files = std::map<std::string, std::string>;

// One file changed in the typed directory, one not, one changed below it.
const Files kFiles = {
    {"a.txt", "one two one\n"}, {"b.txt", "two three\n"}, {"sub/c.txt", "x one y\n"}};
const Files kChanged = {{"a.txt", "1 two 1\n"}, {"b.txt", "two three\n"}, {"sub/c.txt", "x 1 y\n"}};

struct Outcome {
  int status = -1;
  bool escaped = false;  // an exception left the command's entry
  bool refused = false;
  long allocations = 0;
  std::string out;
  std::string err;
  Files left;                    // every file of the tree, by its path
  std::set<std::string> synced;  // the directories synced, as the double names them
  size_t descriptors_before = 0;
  size_t descriptors_after = 0;
  bool signals_blocked = false;  // the swap's signals still held off after the run
};

std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

Files tree_of(const std::string& root) {
  Files files;
  for (const std::string& name : list_dir(root)) {
    std::string path = root;
    path += '/';
    path += name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      for (const auto& [sub, bytes] : tree_of(path)) {
        std::string below = name;
        below += '/';
        below += sub;
        files[below] = bytes;
      }
    } else {
      files[name] = read_file(path);
    }
  }
  return files;
}

// zt or zt-preview over kFiles, with `workers` readers, the nth allocation
// refused (0: none).
Outcome run_once(bool preview, unsigned workers, long nth) {
  TempDir dir;
  ::mkdir((dir / "sub").c_str(), 0755);
  for (const auto& [name, bytes] : kFiles) write_file(dir / name, bytes);
  ShelteredPlatform p;
  Outcome o;
  p.set_hook([&o](platform::Call c, long, const char* path, size_t*) {
    if (c == platform::Call::sync_directory && path != nullptr) o.synced.insert(path);
    return 0;
  });
  std::vector<std::string> args = {preview ? "zt-preview" : "zt", "one", "1", "**/*.txt"};
  char old[4096];
  EXPECT_NE(::getcwd(old, sizeof old), nullptr);
  o.descriptors_before = open_descriptors();
  EXPECT_EQ(::chdir(dir.path().c_str()), 0);
  refusal::arm(nth);
  try {
    o.status = preview ? cli::run_preview(p, args, 4096, workers)
                       : cli::run_command(p, std::move(args), 4096, workers).status;
  } catch (...) {
    o.escaped = true;
  }
  o.allocations = refusal::disarm();
  o.refused = refusal::refused();
  // The double holds them off as the swap asks, and says so.
  o.signals_blocked = p.signals_blocked();
  EXPECT_EQ(::chdir(old), 0);
  o.descriptors_after = open_descriptors();
  o.out = p.out;
  o.err = p.err;
  o.left = tree_of(dir.path());
  return o;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string joined(const std::set<std::string>& names) {
  std::string all;
  for (const auto& name : names) all += " " + name;
  return all;
}

struct Sweep {
  const char* name;
  bool preview;
  unsigned workers;
};

class RefusalSweep : public ::testing::TestWithParam<Sweep> {};

void PrintTo(const Sweep& s, std::ostream* os) { *os << s.name; }

TEST_P(RefusalSweep, EveryAllocationRefusedInTurn) {
  const Sweep& s = GetParam();
  const Outcome clean = run_once(s.preview, s.workers, 0);
  ASSERT_FALSE(clean.escaped);
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  if (!s.preview) {
    ASSERT_EQ(clean.left, kChanged) << clean.out;
  }
  ASSERT_GT(clean.allocations, 10);

  long ended_by_it = 0;
  long taken_in_stride = 0;
  long nth = 1;
  // One refusal alone, to look at it in a debugger: ZT_REFUSE_ONLY=n.
  long only = 0;
  if (const char* o = std::getenv("ZT_REFUSE_ONLY")) only = std::strtol(o, nullptr, 10);
  if (only > 0) nth = only;
  // From n on, to see whether an earlier refusal leaves something behind
  // for the runs after it: ZT_REFUSE_FROM=n.
  if (const char* o = std::getenv("ZT_REFUSE_FROM")) nth = std::strtol(o, nullptr, 10);
  // With readers, the count and order of a run's allocations vary from run
  // to run: the threads meet the source's lock, the committer's hand-over
  // and the wake-ups in another order each time, and a reader that finds
  // the window full waits where another claims more, so the nth allocation
  // is not the same one twice. The sweep therefore checks every run it
  // makes by what must hold whatever the refusal met, and goes on past the
  // clean run's count until a run never comes to its nth allocation.
  const long most = clean.allocations * 4 + 1000;
  for (; nth <= (only > 0 ? only : most); ++nth) {
    SCOPED_TRACE("allocation #" + std::to_string(nth));
    const Outcome o = run_once(s.preview, s.workers, nth);
    ASSERT_FALSE(o.escaped) << o.out << o.err;
    if (!o.refused) {
      // The run never came to it: the clean run.
      EXPECT_EQ(o.status, 0) << o.out << o.err;
      break;
    }
    EXPECT_EQ(o.descriptors_after, o.descriptors_before) << o.out << o.err;
    EXPECT_FALSE(o.signals_blocked) << o.out << o.err;
    // No work file, nothing new; each file old or new.
    std::set<std::string> names;
    for (const auto& [name, bytes] : o.left) names.insert(name);
    for (const auto& [name, bytes] : kFiles) {
      ASSERT_EQ(o.left.count(name), 1u) << name << " is gone\n" << o.out;
      EXPECT_TRUE(o.left.at(name) == bytes || o.left.at(name) == kChanged.at(name))
          << name << " holds neither its old nor its new bytes\n"
          << o.out;
      names.erase(name);
    }
    EXPECT_TRUE(names.empty()) << *names.begin() << " is left\n" << o.out;
    if (s.preview) {
      EXPECT_EQ(o.left, kFiles);
      if (o.status == 0) {
        ++taken_in_stride;
        EXPECT_EQ(o.out, clean.out);
        EXPECT_EQ(o.err, clean.err);
        continue;
      }
      ++ended_by_it;
      EXPECT_EQ(o.status, 2) << o.err;
      EXPECT_EQ(count_of(o.err, "Not enough memory"), 1u) << o.err;
      continue;
    }
    if (o.status == 0) {
      ++taken_in_stride;
      EXPECT_EQ(o.out, clean.out);
      EXPECT_EQ(o.left, kChanged);
      continue;
    }
    ++ended_by_it;
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_EQ(count_of(o.out, "\n\nERROR: << "), 1u) << o.out;
    EXPECT_EQ(count_of(o.out, "\n\nERROR: << Not enough memory >> "), 1u) << o.out;
    // Every file swapped in is durable: its directory synced.
    for (const auto& [name, bytes] : kFiles) {
      if (o.left.at(name) == bytes) continue;
      EXPECT_EQ(o.synced.count(dir_of(name)), 1u)
          << name << "'s directory not synced (synced:" << joined(o.synced) << ")\n"
          << o.out;
    }
  }
  if (only == 0) {
    EXPECT_LE(nth, most) << "every allocation up to " << most << " was met";
  }
  std::cout << "[ refusal sweep ] " << s.name << ": " << nth - 1 << " allocations refused, "
            << ended_by_it << " ended the run, " << taken_in_stride << " taken in its stride\n";
  if (only == 0) {
    EXPECT_GT(ended_by_it, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, RefusalSweep,
                         ::testing::Values(Sweep{"Serial", false, 1}, Sweep{"Readers", false, 4},
                                           Sweep{"PreviewSerial", true, 1},
                                           Sweep{"PreviewReaders", true, 4}),
                         [](const auto& run) { return std::string(run.param.name); });

}  // namespace
}  // namespace zt::test
