// Another program saves the file by rename, as an editor does (the new content written under a
// name of its own, then renamed onto the file's), at a moment of the run's swap. Whatever the
// moment, after the run the file's name holds the save: the run never moves another program's
// file off the name, nor replaces it (where the swap found it, the run says so too).
//
// The moments are the run's calls from the first one of its swap (the first its own thread
// makes while it holds the signals off: the work name's link, or the first step of a swap whose
// work file had its name from the start) to its end, each found by a run that only lists them, so
// that the table follows the swap whatever its calls are. The save is made inside the call, just
// before it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "expected_lines.h"
#include "test_support.h"

namespace zt::test {
namespace {

using platform::Call;
using platform::FaultyPlatform;

const std::string kName = "notes.txt";
const std::string kBefore = "first line\nOLDTEXT in the middle\nlast line\n";
const std::string kSave = "saved by the other program\n";

// One call of a run: which, on what path, and its number among the calls of its kind on
// that path (from 1), which is what FaultyPlatform::on_at counts.
struct Moment {
  Call call;
  std::string path;
  long nth;
};

std::string describe(const Moment& m) {
  return std::string(platform::call_name(m.call)) + " #" + std::to_string(m.nth) + " on " + m.path;
}

// The calls of the swap and after it, from a run that only lists them.
std::vector<Moment> moments_of_swap(bool unnamed, std::string* out) {
  TempDir dir;
  write_file(dir / kName, kBefore);
  FaultyPlatform p;
  p.refuse_unnamed = !unnamed;
  std::vector<Moment> seen;
  std::map<std::pair<Call, std::string>, long> counts;
  bool swapping = false;
  // The swap is the run's own thread's; other threads (a sync, readers ahead) make calls
  // while it waits with the signals held off too.
  const std::thread::id runner = std::this_thread::get_id();
  p.set_hook([&](Call c, long, const char* path, size_t*) {
    if (path == nullptr) return 0;
    const long nth = ++counts[{c, path}];
    swapping = swapping || (p.signals_blocked() && std::this_thread::get_id() == runner);
    if (swapping) seen.push_back({c, path, nth});
    return 0;
  });
  const cli::Outcome o = run_in(dir.path(), p, {"OLDTEXT", "NEWTEXT", kName});
  *out = p.out;
  if (o.status != 0 || read_file(dir / kName) != replace_all(kBefore, "OLDTEXT", "NEWTEXT"))
    seen.clear();  // no swap to sweep: said by the caller
  return seen;
}

// Saves the file as an editor does: the content under a name of its own, then renamed onto
// the file's name. Made with the system's own calls, not the run's platform.
void save_by_rename(const std::string& dir) {
  const std::string temp = dir + "/" + kName + ".saving";
  write_file(temp, kSave);
  ASSERT_EQ(::rename(temp.c_str(), (dir + "/" + kName).c_str()), 0) << "the save's rename";
}

// What became of the save in a run with it made at one moment.
struct AfterRun {
  bool kept = false;      // the file's name holds the save
  bool said = false;      // the run said the file was changed by another program
  std::string elsewhere;  // the other names that hold the save
  std::string at_name;    // what the file's name holds
  std::string printed;    // what the run printed
  bool saved = false;     // the moment came and the save was made
};

AfterRun save_at(bool unnamed, const Moment& m) {
  TempDir dir;
  write_file(dir / kName, kBefore);
  FaultyPlatform p;
  p.refuse_unnamed = !unnamed;
  AfterRun r;
  p.on_at(m.call, m.path, m.nth, [&] {
    save_by_rename(dir.path());
    r.saved = true;
  });
  run_in(dir.path(), p, {"OLDTEXT", "NEWTEXT", kName});
  r.printed = p.out;
  r.at_name = file_exists(dir / kName) ? read_file(dir / kName) : "<no file>";
  r.kept = r.at_name == kSave;
  r.said = p.out.find(line::changed_by_another(kName)) != std::string::npos;
  for (const std::string& e : list_dir(dir.path()))
    if (e != kName && read_file(dir / e) == kSave)
      r.elsewhere += (r.elsewhere.empty() ? "" : ", ") + e;
  return r;
}

std::string what_became(const AfterRun& r) {
  if (r.kept) return r.said ? "kept, said" : "kept";
  std::string where = r.elsewhere.empty() ? "save destroyed" : "save under " + r.elsewhere;
  return (r.said ? "said, " : "LOST without a word, ") + where;
}

class SaveByRename : public ::testing::TestWithParam<bool> {};

TEST_P(SaveByRename, AtEveryCallOfTheSwapTheSaveIsKeptAtTheFilesName) {
  const bool unnamed = GetParam();
  std::string listed_out;
  const std::vector<Moment> moments = moments_of_swap(unnamed, &listed_out);
  ASSERT_FALSE(moments.empty()) << "the run that lists the calls swapped nothing:\n" << listed_out;
  std::ostringstream table;
  std::string first_bad;
  int bad = 0;
  for (const Moment& m : moments) {
    SCOPED_TRACE(describe(m));
    const AfterRun r = save_at(unnamed, m);
    ASSERT_TRUE(r.saved) << "the moment never came";
    // Lost: not at the file's name. A save put back or left under a
    // generated name is no save kept, even where the run says so.
    const bool lost = !r.kept;
    table << (lost ? "  LOST " : "       ") << describe(m) << ": " << what_became(r) << "\n";
    if (lost && bad++ == 0)
      first_bad =
          describe(m) + ": the name holds:\n" + r.at_name + "the run printed:\n" + r.printed;
  }
  EXPECT_EQ(bad, 0) << "saves lost, of " << moments.size()
                    << " moments (a save just before each call):\n"
                    << table.str() << "the first of them, " << first_bad;
}

INSTANTIATE_TEST_SUITE_P(WorkFile, SaveByRename, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Unnamed" : "Named";
                         });

}  // namespace
}  // namespace zt::test
