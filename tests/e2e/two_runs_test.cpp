// Two runs at once in one tree. The first changes the files; the second
// walks the same tree again and again and changes what the first writes. A
// work file has no name before its swap, so the second can never take one
// for an entry and change it: the first never finds its work name taken,
// and nothing but the tree's own files is left. Only during a swap, a few
// calls long, are the first run's work and backup names in the directory;
// a second run that lists one then finds it gone at its open or at its own
// swap, and says so.
//
// Where the file system cannot make a file without a name, every work file
// of the first run is in the tree under its name while it is copied, and the
// second may change one: the first then finds its work file changed at its
// swap and ends there. Nothing is lost all the same: each file holds a whole
// version, and the only other names are those work files, holding the
// second's version of a file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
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
  const std::string kBytes = std::string(3000, 'x') + "aaa" + std::string(1000, 'y') + "aaa\n";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    const bool unnamed = makes_unnamed_files(dir.path());
    std::map<std::string, std::string> old_of;
    for (int d = 0; d < kDirs; ++d) {
      const std::string sub = numbered("d", 100 + d);
      ASSERT_EQ(::mkdir((dir / sub).c_str(), 0755), 0);
      for (int f = 0; f < kFiles; ++f) {
        const std::string name = sub + "/" + numbered("f", 100 + f) + ".txt";
        write_file(dir / name, kBytes);
        old_of[name] = kBytes;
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
    // The first run changes every file. Where its work files have names,
    // it may instead end at the first whose work file the second changed,
    // having swapped in the files before it and left that one as it was.
    const std::vector<Header> by_first = headers_in(first.out);
    size_t swapped_in = by_first.size();
    if (unnamed || first.status == 0) {
      EXPECT_EQ(first.status, 0) << first.out;
      EXPECT_EQ(by_first.size(), old_of.size()) << first.out;
    } else {
      ASSERT_FALSE(by_first.empty()) << first.out;
      const Header& last = by_first.back();
      EXPECT_FALSE(last.counted) << first.out;
      EXPECT_NE(first.out.find(line::changed_by_another(last.name)), std::string::npos)
          << first.out;
      swapped_in = by_first.size() - 1;
    }
    std::set<std::string> swapped_by_first;
    for (size_t i = 0; i < swapped_in; ++i) {
      const Header& h = by_first[i];
      EXPECT_TRUE(old_of.count(h.name) == 1 && h.counted) << h.name;
      swapped_by_first.insert(h.name);
    }
    size_t changed_by_second = 0, met_in_a_swap = 0;
    std::set<std::string> work_files_changed;  // names of the first's work files
    for (const auto& second : seconds) {
      std::vector<std::string> foreign;  // listed, and left: gone by then
      for (const auto& h : headers_in(second.out)) {
        if (old_of.count(h.name) == 1) {
          changed_by_second += h.counted ? 1 : 0;
          continue;
        }
        if (h.counted) {
          // Only a work file under its name can be met and changed.
          EXPECT_FALSE(unnamed) << "the second run changed " << h.name;
          work_files_changed.insert(h.name);
          continue;
        }
        foreign.push_back(h.name);
      }
      if (second.status == 0) {
        EXPECT_TRUE(foreign.empty()) << second.out;
        continue;
      }
      // A name of one of the first run's swaps (or work files), listed while
      // it lasted, and gone by the second run's open or by its own swap.
      ++met_in_a_swap;
      const bool gone_at_open =
          second.out.find(
              "ERROR: << No such file or directory >> while getting file handle for ") !=
          std::string::npos;
      const bool gone_at_swap =
          foreign.size() == 1 &&
          second.out.find(line::changed_by_another(foreign[0])) != std::string::npos;
      // Gone between the look at its name and the first step of the swap:
      // that step says so.
      const bool gone_at_backup =
          foreign.size() == 1 &&
          second.out.find(line::error("No such file or directory",
                                      "renaming the original file to the backup temp name: ")) !=
              std::string::npos &&
          second.out.find(line::unchanged(foreign[0])) != std::string::npos;
      EXPECT_TRUE(gone_at_open || gone_at_swap || gone_at_backup) << second.out;
    }
    std::printf(
        "round %d: %zu runs beside the first, %zu files changed by them, %zu met a name of a "
        "swap, %zu changed a work file of the first\n",
        round, seconds.size(), changed_by_second, met_in_a_swap, work_files_changed.size());

    // Only the tree's own files, each changed by the first run, and by the
    // second too where it came after. Where work files have names, the
    // second's version of one stays under its name: the first leaves a name
    // that no longer holds its own work file.
    for (int d = 0; d < kDirs; ++d) {
      const std::string sub = numbered("d", 100 + d);
      size_t others = 0;
      for (const auto& n : list_dir(dir / sub)) {
        std::string name = sub;
        name += '/';
        name += n;
        if (old_of.count(name) == 1) continue;
        ++others;
        EXPECT_EQ(work_files_changed.count(name), 1u) << "left: " << name;
        // All or a start of the first's work, with the second's change in it.
        const std::string left = read_file(dir / name);
        EXPECT_TRUE(left.find("QQQ") != std::string::npos &&
                    replace_all(kBytes, "aaa", "QQQ").compare(0, left.size(), left) == 0)
            << name << " holds " << left.size() << " bytes";
      }
      EXPECT_EQ(list_dir(dir / sub).size() - others, static_cast<size_t>(kFiles)) << sub;
    }
    EXPECT_EQ(list_dir(dir.path()).size(), static_cast<size_t>(kDirs));
    for (const auto& [name, bytes] : old_of) {
      const std::string got = read_file(dir / name);
      if (swapped_by_first.count(name) == 1)
        EXPECT_TRUE(got == replace_all(bytes, "aaa", "XYZ") ||
                    got == replace_all(bytes, "aaa", "QQQ"))
            << name;
      else
        EXPECT_EQ(got, bytes) << "not reached by the first run: " << name;
    }
  }
}

}  // namespace
}  // namespace zt::test
