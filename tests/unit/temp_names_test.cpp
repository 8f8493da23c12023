// The generated work and backup names: their form, their order over files
// and patterns, names already taken, and what happens when all are taken.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "commit/temp_names.h"
#include "test_support.h"

namespace zt::test {
namespace {

using platform::Call;
using platform::FaultyPlatform;

const std::string kBlanks93(93, ' ');

ino_t inode_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// What the pattern's directory holds at the moment the work file is put in
// place: the generated names, told apart by what they are. At that moment
// the backup is a second name of the file in process, the work file a file
// of its own.
struct SwapMoment {
  std::string work;
  std::string backup;
  std::vector<std::string> names;  // everything in the directory
};

// Records a SwapMoment at every rename or exchange of the run, for the file
// `file_of(n)` of the n-th swap. An exchange has no backup name: the work
// name takes the old content.
void watch_swaps(FaultyPlatform& p, const std::string& dir,
                 const std::function<std::string(size_t)>& file_of,
                 std::vector<SwapMoment>* moments) {
  for (const Call call : {Call::rename, Call::exchange}) {
    FaultyPlatform::Rule r;
    r.call = call;
    r.nth = 1;
    r.every = true;
    r.before = [&p, call, dir, file_of, moments] {
      // A refused exchange moves nothing: the rename after it swaps.
      if (call == Call::exchange && p.refuse_exchange) return;
      SwapMoment m;
      m.names = list_dir(dir);
      const std::string in_dir = dir + "/";
      ino_t file = inode_of(in_dir + file_of(moments->size()));
      for (const auto& n : m.names) {
        if (n.rfind("_", 0) != 0) continue;
        if (inode_of(in_dir + n) == file)
          m.backup = n;
        else
          m.work += (m.work.empty() ? "" : ",") + n;
      }
      moments->push_back(m);
    };
    p.add(r);
  }
}

// The names are chosen two a file whether the swap is one exchange (the
// work name then also serves as the backup) or three steps.
TEST(TempNames, WorkAndBackupNamesRunOnOverFilesAndPatterns) {
  for (const bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "three steps");
    TempDir dir;
    write_file(dir / "a.txt", "x");
    write_file(dir / "b.txt", "x x");
    write_file(dir / "c.dat", "xx");
    FaultyPlatform p;  // process id 37: 15 in base 32
    p.refuse_exchange = !exchange;
    std::vector<SwapMoment> moments;
    const std::vector<std::string> files = {"a.txt", "b.txt", "c.dat"};
    watch_swaps(
        p, dir.path(), [&](size_t n) { return files.at(n); }, &moments);
    auto outcome = run_in(dir.path(), p, {"x", "y", "*.txt", "c.dat"});
    ASSERT_EQ(outcome.status, 0) << p.out;
    ASSERT_EQ(moments.size(), 3u);
    // With readers ahead the work files of later files may exist already; the
    // one swapped in is the oldest of them.
    const auto swapped = [](const SwapMoment& m) { return m.work.substr(0, m.work.find(',')); };
    EXPECT_EQ(swapped(moments[0]), "_15.AAA");
    EXPECT_EQ(moments[0].backup, exchange ? "" : "_15.AAB");
    EXPECT_EQ(swapped(moments[1]), "_15.AAC");
    EXPECT_EQ(moments[1].backup, exchange ? "" : "_15.AAD");
    // The second pattern goes on where the first stopped.
    EXPECT_EQ(swapped(moments[2]), "_15.AAE");
    EXPECT_EQ(moments[2].backup, exchange ? "" : "_15.AAF");
    EXPECT_EQ(list_dir(dir.path()), files);
    EXPECT_EQ(read_file(dir / "b.txt"), "y y");
  }
}

TEST(TempNames, WorkFileStaysUnderItsNameWhenItCannotTakeTheFilesPlace) {
  // The rename of the work file fails: the file keeps its old content, the
  // work file with the new content stays, and the run goes on with status 1.
  TempDir dir;
  write_file(dir / "a.txt", "one x");
  write_file(dir / "b.txt", "two x");
  FaultyPlatform p;
  p.refuse_exchange = true;  // a rename of the work file onto the file
  p.fail(Call::rename, 1, EACCES);
  std::vector<SwapMoment> moments;
  const std::vector<std::string> files = {"a.txt", "b.txt"};
  watch_swaps(
      p, dir.path(), [&](size_t n) { return files.at(n); }, &moments);
  auto outcome = run_in(dir.path(), p, {"x", "y", "*.txt"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(
      p.out,
      "\nProcessing file pattern < *.TXT >."
      "\nReplacing << x >> with << y >> in << a.txt >>"
      "\n\nERROR: << Permission denied >> while re-naming work file: _15.AAA to original file name: a.txt.\n\n" +
          kBlanks93 +
          "\nFILE: a.txt was in process but un-modified.\n\n"
          "\nReplacing << x >> with << y >> in << b.txt >> 1 TIME"
          "\n\n<< x >> replaced with << y >> in << 1 >> files\n     for file pattern < *.TXT >.\n");
  EXPECT_EQ(read_file(dir / "a.txt"), "one x");
  EXPECT_EQ(read_file(dir / "_15.AAA"), "one y");
  EXPECT_EQ(read_file(dir / "b.txt"), "two y");
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"_15.AAA", "a.txt", "b.txt"}));
  ASSERT_EQ(moments.size(), 2u);
  // The second file's names follow; the work file left behind stays as it is.
  EXPECT_EQ(moments[1].names,
            (std::vector<std::string>{"_15.AAA", "_15.AAC", "_15.AAD", "a.txt", "b.txt"}));
  EXPECT_EQ(moments[1].backup, "_15.AAD");
}

TEST(TempNames, NamesTakenInTheCurrentOrThePatternsDirectoryArePassedOver) {
  struct Case {
    const char* what;
    std::vector<std::string> taken;  // relative to the current directory
    std::string work, backup;
  };
  const std::vector<Case> cases = {
      {"work name taken in the current directory", {"_15.AAA"}, "_15.AAB", "_15.AAC"},
      {"work name taken in the pattern's directory", {"sub/_15.AAA"}, "_15.AAB", "_15.AAC"},
      {"backup name taken in the pattern's directory", {"sub/_15.AAB"}, "_15.AAA", "_15.AAC"},
      {"backup name taken in the current directory", {"_15.AAB"}, "_15.AAA", "_15.AAC"},
      {"several taken in both",
       {"_15.AAA", "sub/_15.AAB", "_15.AAC", "sub/_15.AAE"},
       "_15.AAD",
       "_15.AAF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    write_file(dir / "sub/a.txt", "x");
    for (const auto& t : c.taken) write_file(dir / t, "taken " + t);
    FaultyPlatform p;
    p.refuse_exchange = true;  // the swap that makes a backup name
    std::vector<SwapMoment> moments;
    watch_swaps(
        p, dir / "sub", [](size_t) { return std::string("a.txt"); }, &moments);
    auto outcome = run_in(dir.path(), p, {"x", "y", "sub/*.txt"});
    EXPECT_EQ(outcome.status, 0) << p.out;
    ASSERT_EQ(moments.size(), 1u);
    // The work file is the one name there that is neither the file, nor its
    // backup, nor taken before the run.
    std::vector<std::string> before = {"a.txt"};
    for (const auto& t : c.taken)
      if (t.rfind("sub/", 0) == 0) before.push_back(t.substr(4));
    std::vector<std::string> made;
    for (const auto& n : moments[0].names)
      if (n != moments[0].backup && std::find(before.begin(), before.end(), n) == before.end())
        made.push_back(n);
    EXPECT_EQ(made, std::vector<std::string>{c.work});
    EXPECT_EQ(moments[0].backup, c.backup);
    EXPECT_EQ(read_file(dir / "sub/a.txt"), "y");
    std::sort(before.begin(), before.end());
    EXPECT_EQ(list_dir(dir / "sub"), before);
    for (const auto& t : c.taken) EXPECT_EQ(read_file(dir / t), "taken " + t) << t;
  }
}

// Someone creates a name just before the command uses it: the work name at
// the exclusive create of a named work file, or at the link that gives an
// unnamed one its name as its swap begins; the backup's at its link. Each is
// passed over for the next. A plain name is looked up without its
// directory's listing, so every name is looked at first; a listing that held
// none of the run's names stands for that look for every name the run has
// not handed out yet.
TEST(TempNames, NameTakenBetweenItsTestAndItsUseIsPassedOver) {
  struct Case {
    const char* what;
    std::string pattern;
    bool backup_taken;
    std::string backup;  // the backup's name as the swap is made
  };
  const std::vector<Case> cases = {
      {"a plain name, its work name taken", "a.txt", false, "_15.AAB"},
      {"a listed directory, the work name taken", "*.txt", false, "_15.AAB"},
      {"a listed directory, both names taken", "*.txt", true, "_15.AAD"},
  };
  for (const auto& c : cases) {
    for (const bool unnamed : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (unnamed ? ", unnamed" : ", named"));
      TempDir dir;
      write_file(dir / "a.txt", "x");
      FaultyPlatform p;
      p.refuse_unnamed = !unnamed;
      p.refuse_exchange = true;  // the swap that makes a backup name
      const Call use = unnamed ? Call::link_unnamed : Call::create_exclusive;
      std::vector<std::string> left = {"_15.AAA", "a.txt"};
      p.on(use, 1, [&] { write_file(dir / "_15.AAA", "someone else's"); });
      if (c.backup_taken) {
        p.on(Call::link, 1, [&] { write_file(dir / "_15.AAB", "someone else's too"); });
        left = {"_15.AAA", "_15.AAB", "a.txt"};
      }
      std::vector<SwapMoment> moments;
      watch_swaps(
          p, dir.path(), [](size_t) { return std::string("a.txt"); }, &moments);
      auto outcome = run_in(dir.path(), p, {"x", "y", c.pattern});
      EXPECT_EQ(outcome.status, 0) << p.out;
      EXPECT_EQ(p.calls(use), 2);
      // Looked up only where no listing stands for the look.
      EXPECT_EQ(p.calls(Call::exists) > 0, c.pattern == "a.txt") << p.calls(Call::exists);
      ASSERT_EQ(moments.size(), 1u);
      EXPECT_EQ(moments[0].backup, c.backup);
      EXPECT_EQ(read_file(dir / "a.txt"), "y");
      EXPECT_EQ(read_file(dir / "_15.AAA"), "someone else's");
      if (c.backup_taken) {
        EXPECT_EQ(read_file(dir / "_15.AAB"), "someone else's too");
      }
      EXPECT_EQ(list_dir(dir.path()), left);
    }
  }
}

// Every generated name of the run (process id 37) in `dir` but _15.AAA and
// _15.AAB is taken.
void take_all_names_but_the_first_two(const TempDir& dir) {
  for (char a = 'A'; a <= 'Z'; ++a)
    for (char b = 'A'; b <= 'Z'; ++b)
      for (char d = 'A'; d <= 'Z'; ++d) {
        std::string n = std::string("_15.") + a + b + d;
        if (n != "_15.AAA" && n != "_15.AAB") write_file(dir / n, "");
      }
}

// With every other name taken, a backup name taken at its use leaves none
// free: the backup cannot be made, and the file stays as it was.
TEST(TempNames, BackupNameTakenAtItsUseWhenOnlyTwoWereFreeFailsTheBackup) {
  TempDir dir;
  write_file(dir / "a.txt", "x");
  take_all_names_but_the_first_two(dir);
  FaultyPlatform p;
  p.refuse_exchange = true;  // the swap that makes a backup name
  p.on(Call::link, 1, [&] { write_file(dir / "_15.AAB", "someone else's"); });
  auto outcome = run_in(dir.path(), p, {"x", "y", "a.txt"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(p.out.find("\n\nERROR: << File exists >> renaming the original file to the backup "
                       "temp name: "),
            std::string::npos)
      << p.out;
  EXPECT_EQ(read_file(dir / "a.txt"), "x");
  EXPECT_EQ(read_file(dir / "_15.AAB"), "someone else's");
  // The names taken, the file, and nothing of the run's.
  EXPECT_EQ(list_dir(dir.path()).size(), 17576u);
}

TEST(TempNames, AllNamesTakenFailsTheWorkFileWithFileExists) {
  struct Case {
    const char* what;
    std::string names_in;  // where the 17,576 names are, relative to the current directory
    std::string pattern;
  };
  const std::vector<Case> cases = {
      {"all taken in the current directory, which is the pattern's", "", "a.txt"},
      {"all taken in the pattern's directory only", "sub/", "sub/a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    write_file(dir / (c.pattern), "x");
    for (char a = 'A'; a <= 'Z'; ++a)
      for (char b = 'A'; b <= 'Z'; ++b)
        for (char d = 'A'; d <= 'Z'; ++d) write_file(dir / (c.names_in + "_15." + a + b + d), "");
    FaultyPlatform p;
    auto outcome = run_in(dir.path(), p, {"x", "y", c.pattern});
    EXPECT_EQ(outcome.status, 1);
    const std::string upper = c.pattern == "a.txt" ? "A.TXT" : "SUB/A.TXT";
    const std::string head =
        "\nProcessing file pattern < " + upper +
        " >.\n\nERROR: << File exists >> while getting file handle for work file ";
    const std::string tail =
        ".\nAborting!\n\n\n<< x >> replaced with << y >> in << 0 >> files\n"
        "     for file pattern < " +
        upper + " >.\n";
    ASSERT_GT(p.out.size(), head.size() + tail.size()) << p.out;
    EXPECT_EQ(p.out.substr(0, head.size()), head) << p.out;
    EXPECT_EQ(p.out.substr(p.out.size() - tail.size()), tail) << p.out;
    std::string named = p.out.substr(head.size(), p.out.size() - head.size() - tail.size());
    EXPECT_TRUE(std::regex_match(named, std::regex(c.names_in + "_15\\.[A-Z]{3}"))) << named;
    // It gave up without creating anything under a name (readers ahead may
    // have made a work file without one, which went with its descriptor).
    EXPECT_EQ(p.calls(Call::create_exclusive), 0);
    if (test_workers() == 1) {
      EXPECT_EQ(p.calls(Call::create_unnamed), 0);
    }
    EXPECT_EQ(read_file(dir / c.pattern), "x");
    EXPECT_EQ(list_dir(dir / c.names_in).size(), c.names_in.empty() ? 17578u : 17577u);
  }
}

// A work name re-picked after its create or link met a taken name never lands on
// the backup name already chosen: with no other name free, the run fails at
// the work file.
TEST(TempNames, NameTakenAtItsUseWhenOnlyTwoWereFreeLeavesNoNameForTheBackup) {
  // Every name but the first two is taken; then the first is taken by
  // someone else between its test and the create. One free name is left,
  // and the work file and its backup cannot both have one.
  TempDir dir;
  write_file(dir / "a.txt", "x");
  take_all_names_but_the_first_two(dir);
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    FaultyPlatform p;
    p.refuse_unnamed = !unnamed;
    p.on(unnamed ? Call::link_unnamed : Call::create_exclusive, 1,
         [&] { write_file(dir / "_15.AAA", "someone else's"); });
    auto outcome = run_in(dir.path(), p, {"x", "y", "a.txt"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(p.out.find("\n\nERROR: << File exists >> while getting file handle for work file "),
              std::string::npos)
        << p.out;
    EXPECT_EQ(read_file(dir / "a.txt"), "x");
    EXPECT_EQ(read_file(dir / "_15.AAA"), "someone else's");
    EXPECT_FALSE(file_exists(dir / "_15.AAB"));
    ::unlink((dir / "_15.AAA").c_str());
  }
}

// Runs `body` inside `dir` and comes back.
void inside(const std::string& dir, const std::function<void()>& body) {
  char old[4096];
  if (::getcwd(old, sizeof old) == nullptr || ::chdir(dir.c_str()) != 0)
    throw std::runtime_error("chdir");
  body();
  if (::chdir(old) != 0) throw std::runtime_error("chdir back");
}

TEST(MakeTempName, BaseIsTheProcessIdInBase32AndLettersCountUp) {
  struct Case {
    long pid;
    std::string first;
  };
  const std::vector<Case> cases = {
      {37, "_15.AAA"}, {0, "_0.AAA"},           {31, "_V.AAA"},
      {32, "_10.AAA"}, {1234567, "_15LK7.AAA"}, {2147483647, "_1VVVVVV.AAA"},
  };
  TempDir dir;
  inside(dir.path(), [&] {
    for (const auto& c : cases) {
      FaultyPlatform p;
      p.pid = c.pid;
      engine::TempNames names(p.process_id());
      DirectoryRef here = open_directory(p, "");
      std::string name;
      ASSERT_TRUE(names.next(p, *here, &name));
      EXPECT_EQ(name, c.first) << "pid " << c.pid;
      EXPECT_TRUE(names.is_own(name));
      EXPECT_LE(name.size(), 12u);
    }
    FaultyPlatform p;
    engine::TempNames generator(p.process_id());
    DirectoryRef here = open_directory(p, "");
    std::vector<std::string> names;
    for (int i = 0; i < 28; ++i) {
      std::string name;
      ASSERT_TRUE(generator.next(p, *here, &name));
      names.push_back(name);
    }
    EXPECT_EQ(names[1], "_15.AAB");
    EXPECT_EQ(names[25], "_15.AAZ");
    EXPECT_EQ(names[26], "_15.ABA");  // Z carries into the letter before it
    EXPECT_EQ(names[27], "_15.ABB");
    // Only names of exactly this run's form are its own.
    for (const char* other : {"_15.AAa", "_15.AA", "_16.AAA", "_15.AAAA", "x15.AAA", "_15xAAA"})
      EXPECT_FALSE(generator.is_own(other)) << other;
  });
}

TEST(MakeTempName, AfterZZZTheLettersStartAgainAtAAA) {
  TempDir dir;
  inside(dir.path(), [&] {
    FaultyPlatform p;
    engine::TempNames names(p.process_id());
    DirectoryRef here = open_directory(p, "");
    std::string name;
    // Walk the whole counter once; the names are only tested, never made.
    std::string prev;
    for (int i = 0; i < 26 * 26 * 26; ++i) {
      ASSERT_TRUE(names.next(p, *here, &name));
      if (i == 675) {
        EXPECT_EQ(name, "_15.AZZ");
      }
      if (i == 676) {
        EXPECT_EQ(name, "_15.BAA");
      }
      prev = name;
    }
    EXPECT_EQ(prev, "_15.ZZZ");
    ASSERT_TRUE(names.next(p, *here, &name));
    EXPECT_EQ(name, "_15.AAA");
  });
}

// Which directories the names are looked up in, by what was listed: none
// while the letters run their first round through listings without the
// run's names, and every one again from the second round on.
TEST(MakeTempName, ListingsWithoutTheRunsNamesSpareTheLookUpsOfTheFirstRound) {
  struct Case {
    const char* what;
    std::string dir;                      // "" for the current directory
    bool dir_clean;                       // the directory's listing held none of the run's names
    bool current_clean;                   // the current directory's did
    long first_round_looks, later_looks;  // per name
  };
  const std::vector<Case> cases = {
      {"the current directory, listed", "", true, false, 0, 1},
      {"the current directory, not listed", "", false, false, 1, 1},
      {"another directory and the current one, both listed", "other/", true, true, 0, 2},
      {"another directory listed, the current one not", "other/", true, false, 1, 2},
      {"the current directory listed, another one not", "other/", false, true, 1, 2},
  };
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "other").c_str(), 0755), 0);
  inside(dir.path(), [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      FaultyPlatform p;
      engine::TempNames names(p.process_id());
      DirectoryRef d = open_directory(p, c.dir);
      if (c.dir_clean) d->note_listed_without_own_names();
      if (c.current_clean) names.note_current_listed_clean();
      std::string name;
      for (int i = 0; i < 26 * 26 * 26; ++i) ASSERT_TRUE(names.next(p, *d, &name));
      EXPECT_EQ(name, "_15.ZZZ");
      EXPECT_EQ(p.calls(Call::exists), c.first_round_looks * 26 * 26 * 26);
      ASSERT_TRUE(names.next(p, *d, &name));
      EXPECT_EQ(name, "_15.AAA");
      EXPECT_EQ(p.calls(Call::exists), c.first_round_looks * 26 * 26 * 26 + c.later_looks);
    }
  });
}

TEST(MakeTempName, EveryNameTakenGivesEexistWithoutLooping) {
  TempDir dir;
  for (char a = 'A'; a <= 'Z'; ++a)
    for (char b = 'A'; b <= 'Z'; ++b)
      for (char d = 'A'; d <= 'Z'; ++d) {
        // Taken in the current directory or in the other one: both count.
        std::string where = (a + b + d) % 2 ? "" : "other/";
        if (where == "other/" && !file_exists(dir / "other"))
          ::mkdir((dir / "other").c_str(), 0755);
        write_file(dir / (where + "_15." + a + b + d), "");
      }
  inside(dir.path(), [&] {
    FaultyPlatform p;
    engine::TempNames names(p.process_id());
    DirectoryRef other = open_directory(p, "other/");
    std::string name;
    errno = 0;
    EXPECT_FALSE(names.next(p, *other, &name));
    EXPECT_EQ(errno, EEXIST);
  });
}

}  // namespace
}  // namespace zt::test
