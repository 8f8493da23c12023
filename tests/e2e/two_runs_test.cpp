// Two runs at once in one tree. The first changes the files; the second
// walks the same tree again and again and changes what the first writes. A
// work file has no name before its swap, so the second can never take one
// for an entry and change it: the first never finds its work name taken,
// and nothing but the tree's own files is left. Only during a swap, a few
// calls long, are the first run's work and backup names in the directory;
// a second run that lists one then finds it gone at its open or at its own
// swap, and says so, or, rarely, swaps its own copy in under the work name
// while the first swaps its whole copy in: nothing is lost either way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "expected_lines.h"
#include "test_support.h"

namespace zt::test {
namespace {

struct Header {
  std::string name;
  bool counted;  // its count line followed: the file was swapped in
};

// The files a run printed a header line for.
std::vector<Header> headers_in(const std::string& out) {
  static const std::regex kHeader("\nReplacing << [^\n]* >> in << ([^\n]*) >>( [0-9]+ TIMES?)?");
  std::vector<Header> headers;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), kHeader);
       it != std::sregex_iterator(); ++it)
    headers.push_back({(*it)[1], (*it)[2].matched});
  return headers;
}

std::string numbered(const char* prefix, int n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

TEST(TwoRunsAtOnce, NeitherMeetsTheOthersWorkFile) {
  constexpr int kDirs = 20, kFiles = 50, kRounds = 3;
  // Rounds in which the first run was held in a swap long enough for a
  // second run to take its work name: a rare moment of a loaded machine. A
  // work file under a name through its whole copy would be met in most.
  int rounds_taken = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    // Where the file system makes no file without a name, every work file is
    // under its name through its copy, and the second run meets them.
    const bool unnamed = makes_unnamed_files(dir.path());
    std::map<std::string, std::string> old_of;
    for (int d = 0; d < kDirs; ++d) {
      const std::string sub = numbered("d", 100 + d);
      ASSERT_EQ(::mkdir((dir / sub).c_str(), 0755), 0);
      for (int f = 0; f < kFiles; ++f) {
        const std::string name = sub + "/" + numbered("f", 100 + f) + ".txt";
        std::string bytes = std::string(3000, 'x') + "aaa" + std::string(1000, 'y') + "aaa\n";
        write_file(dir / name, bytes);
        old_of[name] = bytes;
      }
    }
    // The first run writes "XYZ"; the second, walking everything again and
    // again while the first goes on, turns "XYZ" into "QQQ" wherever it
    // finds it, a work file of the first included, were it to meet one.
    ProcessResult first;
    std::vector<ProcessResult> seconds;
    std::atomic<bool> first_done{false};
    std::thread a([&] {
      first = run_zt({"aaa", "XYZ", "**/*.txt"}, dir.path());
      first_done = true;
    });
    std::thread b([&] {
      do seconds.push_back(run_zt({"XYZ", "QQQ", "**/*"}, dir.path()));
      while (!first_done);
    });
    a.join();
    b.join();
    // Outside its swap nobody can meet the first run's work file. Within one
    // (a few calls, but a loaded machine may hold a run still there for a
    // while) a second run may take its name for an entry and change it; the
    // first then finds its work name taken, leaves the file as it was, and
    // says so: nothing is lost, and what is left is the second's copy of it.
    const std::vector<Header> by_first = headers_in(first.out);
    std::string left_alone;  // the file the first run left, where it did
    if (first.status != 0) {
      rounds_taken += unnamed ? 1 : 0;
      ASSERT_FALSE(by_first.empty()) << first.out;
      left_alone = by_first.back().name;
      EXPECT_NE(first.out.find(line::changed_by_another(left_alone)), std::string::npos)
          << first.out;
      EXPECT_EQ(read_file(dir / left_alone), old_of[left_alone]);
    } else {
      EXPECT_EQ(by_first.size(), old_of.size()) << first.out;
    }
    for (size_t i = 0; i < by_first.size(); ++i) {
      const Header& h = by_first[i];
      EXPECT_EQ(old_of.count(h.name), 1u) << h.name;
      EXPECT_TRUE(h.counted || h.name == left_alone) << h.name;
    }
    size_t changed_by_second = 0, met_in_a_swap = 0, took_a_work_name = 0;
    for (const auto& second : seconds) {
      std::vector<std::string> foreign;
      for (const auto& h : headers_in(second.out)) {
        if (old_of.count(h.name) == 1) {
          changed_by_second += h.counted ? 1 : 0;
          continue;
        }
        if (h.counted) {
          // Mostly the first run then finds its work name taken and leaves
          // its file. But the second's backup link may come between the
          // first's checks and its rename, and the second's rename after
          // the first's: then the first swaps its whole copy in (the file
          // is checked below) and the second's copy of it stays under the
          // work name (counted below as the extra name).
          ++took_a_work_name;
          continue;
        }
        foreign.push_back(h.name);
      }
      if (second.status == 0) {
        EXPECT_TRUE(foreign.empty()) << second.out;
        continue;
      }
      // A name of one of the first run's swaps, listed while it lasted, and
      // gone by the second run's open or by its own swap.
      ++met_in_a_swap;
      const bool gone_at_open =
          second.out.find(
              "ERROR: << No such file or directory >> while getting file handle for ") !=
          std::string::npos;
      // The run ends at the one it left: the last it names.
      const bool gone_at_swap =
          !foreign.empty() &&
          second.out.find(line::changed_by_another(foreign.back())) != std::string::npos;
      EXPECT_TRUE(gone_at_open || gone_at_swap) << second.out;
    }
    std::printf(
        "round %d: %zu runs beside the first, %zu files changed by them, %zu met a name of a "
        "swap, %zu took one for an entry while the first run was held in its swap\n",
        round, seconds.size(), changed_by_second, met_in_a_swap, took_a_work_name);

    // The tree's own files, each changed by the first run (and by the second
    // too where it came after) but the one it left; beside them only the
    // second's copy of a work name it took.
    size_t extra = 0;
    for (int d = 0; d < kDirs; ++d) {
      const std::string sub = numbered("d", 100 + d);
      for (const auto& name : list_dir(dir / sub)) {
        std::string rel = sub;
        rel += "/";
        rel += name;
        if (old_of.count(rel) == 1) continue;
        ++extra;
        EXPECT_NE(read_file(dir / rel).find("QQQ"), std::string::npos) << name;
      }
    }
    EXPECT_LE(extra, took_a_work_name);
    // The first run ends at the first file whose work name was taken; where
    // work files are under their names through their copies, the second may
    // have changed more of them before.
    if (unnamed) {
      EXPECT_LE(took_a_work_name, 1u);
    }
    EXPECT_EQ(list_dir(dir.path()).size(), static_cast<size_t>(kDirs));
    for (const auto& [name, bytes] : old_of) {
      const std::string got = read_file(dir / name);
      const bool untouched = got == bytes && (name == left_alone || first.status != 0);
      EXPECT_TRUE(untouched || got == replace_all(bytes, "aaa", "XYZ") ||
                  got == replace_all(bytes, "aaa", "QQQ"))
          << name;
    }
  }
  EXPECT_LE(rounds_taken, 1);
}

}  // namespace
}  // namespace zt::test
