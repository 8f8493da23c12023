// The fault sweep: a scenario is run once to count its fallible platform
// calls, then once for every one of those calls with just that call failing.
// Whatever fails, a run reports it in at most one error line, ends with the
// status that line calls for, leaves every file with all of its old or all of
// its new bytes, and leaves behind only what its failure is meant to leave.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pty_support.h"
#include "run/endings.h"
#include "test_support.h"

namespace zt::test {
namespace {

using platform::Call;
using platform::FaultyPlatform;

using Files = std::map<std::string, std::string>;

struct Scenario {
  const char* name;
  Files files;
  std::vector<std::string> args;  // without the program name
  // What the system lacks in this scenario, for the clean run and the sweep alike.
  std::function<void(FaultyPlatform&)> base = [](FaultyPlatform&) {};
  // Its files written with holes where they hold blocks of zero bytes.
  bool holes = false;
};

// Several blocks of 4096: the bytes before the first occurrence are copied
// when the work file is made, one occurrence lies across a block boundary,
// and the copy needs write-outs of a full buffer and of large appends.
std::string big_file() {
  std::string s(9000, 'x');
  s.replace(8190, 3, "one");  // across the boundary at 8192
  s += std::string(5000, 'y') + "one and the end";
  return s;
}

// Blocks of zero bytes, written as holes: before, between and behind the
// blocks that hold occurrences.
std::string file_with_holes(bool leading) {
  std::string s(6 * 4096 + 20, '\0');
  if (!leading) s.replace(0, 12, "head one two");
  s.replace(3 * 4096 + 10, 12, "one and one ");
  return s;
}

const auto kNoKernelCopy = [](FaultyPlatform& p) { p.fail_from(Call::copy_file_range, 1, EXDEV); };
const auto kNoHardLinks = [](FaultyPlatform& p) { p.fail_from(Call::link, 1, EPERM); };

std::vector<Scenario> scenarios() {
  return {
      {"OneFile", {{"a.txt", "one two one"}}, {"one", "1", "*.txt"}},
      {"ThreeFilesTwoChange",
       {{"a.txt", big_file()}, {"b.txt", "nothing to see"}, {"c.txt", "and one more"}},
       {"one", "ONE!", "*.txt"}},
      {"TwoPatterns",
       {{"a.txt", "one two"}, {"d.dat", "two one"}, {"e.dat", "two three"}},
       {"one", "1", "*.txt", "*.dat"}},
      {"Deletion", {{"a.txt", "one two one"}, {"b.txt", big_file()}}, {"one", "\x04", "*.txt"}},
      {"NoKernelCopy",
       {{"a.txt", big_file()}, {"b.txt", "one"}},
       {"one", "ONE!", "*.txt"},
       kNoKernelCopy},
      {"NoHardLinks",
       {{"a.txt", "one two"}, {"b.txt", "two"}, {"c.txt", "one"}},
       {"one", "1", "*.txt"},
       kNoHardLinks},
      // A file system that cannot exchange two names: every swap is made in
      // three steps, with and without hard links.
      {"NoExchange",
       {{"a.txt", big_file()}, {"b.txt", "nothing to see"}, {"c.txt", "and one more"}},
       {"one", "ONE!", "*.txt"},
       [](FaultyPlatform& p) { p.refuse_exchange = true; }},
      {"NoExchangeNoHardLinks",
       {{"a.txt", "one two"}, {"b.txt", "two"}, {"c.txt", "one"}},
       {"one", "1", "*.txt"},
       [](FaultyPlatform& p) {
         p.refuse_exchange = true;
         kNoHardLinks(p);
       }},
      // A file system that cannot make a file without a name: every work
      // file is made under its name.
      {"NamedWorkFiles",
       {{"a.txt", big_file()}, {"b.txt", "nothing to see"}, {"c.txt", "and one more"}},
       {"one", "ONE!", "*.txt"},
       [](FaultyPlatform& p) { p.refuse_unnamed = true; }},
      // A listing that does not say what its entries are: each is looked at
      // by lstat, and that call fails in turn too.
      {"UntypedListing",
       {{"a.txt", "one two"}, {"b.txt", "two"}, {"c.txt", "one"}},
       {"one", "1", "*.txt"},
       [](FaultyPlatform& p) { p.listings_without_kinds = true; }},
      // Files with holes: where they store their bytes is asked, and the
      // work files skip the holes and get their sizes.
      {"Holes",
       {{"a.txt", file_with_holes(false)}, {"b.txt", "one"}, {"c.txt", file_with_holes(true)}},
       {"one", "ONE!", "*.txt"},
       [](FaultyPlatform&) {},
       true},
  };
}

// The errno each call is failed with; a second one where the command is
// meant to take another way.
std::vector<int> errors_for(Call c) {
  switch (c) {
    case Call::write:
    case Call::writev:
    case Call::fdatasync: return {ENOSPC};
    case Call::copy_file_range: return {ENOSPC, EXDEV};  // EXDEV: copied by hand instead
    case Call::read:
    case Call::pread:
    case Call::close:
    case Call::fstat: return {EIO};
    case Call::create_exclusive:
      return {EACCES, EEXIST};  // EEXIST: the next name is taken
    // EOPNOTSUPP: no unnamed files here, the work file is made under its name.
    case Call::create_unnamed: return {EACCES, EOPNOTSUPP};
    case Call::link_unnamed:
      return {ENOSPC, EEXIST};  // EEXIST: the next name is taken
    // EINVAL: the names cannot be exchanged, the swap takes three steps.
    case Call::exchange: return {EACCES, EINVAL};
    // EPERM: no hard links, the backup is renamed; EEXIST: the next name is taken.
    case Call::link: return {EACCES, EPERM, EEXIST};
    case Call::fchown:  // EPERM: not ours to give; the group is tried
      return {EACCES, EPERM};
    // EINVAL: a file system that cannot tell; every byte is taken as stored.
    case Call::next_data: return {EIO, EINVAL};
    case Call::skip_ahead: return {EIO};
    case Call::set_size: return {ENOSPC};
    default: return {EACCES};
  }
}

// Failures that may pass without an error line: an lstat of a listed entry
// or a plain name (its open says why, where there is anything to say); the
// lstats of the swap's check are reported.
bool may_pass_over(Call c) { return c == Call::lstat; }

// Failures that the command passes over without an error line.
bool passed_over(Call c, int e) {
  switch (c) {
    case Call::create_exclusive:
    case Call::link_unnamed: return e == EEXIST;
    case Call::create_unnamed: return e == EOPNOTSUPP;
    case Call::copy_file_range: return e == EXDEV;
    case Call::link: return e == EPERM || e == EEXIST;
    case Call::exchange: return e == EINVAL;
    case Call::fchown: return e == EPERM;
    case Call::next_data: return e == EINVAL;
    default: return false;
  }
}

std::string error_text(int e) {
  switch (e) {
    case ENOSPC: return "No space left on device";
    case EACCES: return "Permission denied";
    case EEXIST: return "File exists";
    default: return "unknown error";
  }
}

// The texts of the error lines: what stands between "<< " and " >>".
std::vector<std::string> error_lines(const std::string& out) {
  static const std::string kStart = "\n\nERROR: << ";
  std::vector<std::string> texts;
  for (size_t at = out.find(kStart); at != std::string::npos; at = out.find(kStart, at + 1)) {
    size_t from = at + kStart.size();
    size_t to = out.find(" >> ", from);
    texts.push_back(to == std::string::npos ? "?" : out.substr(from, to - from));
  }
  return texts;
}

struct RunResult {
  std::string out;
  int status;
  Files left;
  size_t descriptors_before;
  size_t descriptors_after;
  std::string generated_base;  // "_", the double's process id in base 32, "."
};

class FaultSweep : public ::testing::TestWithParam<Scenario> {
 protected:
  RunResult run(const std::function<void(FaultyPlatform&)>& arm,
                FaultyPlatform* counted = nullptr) {
    const Scenario& s = GetParam();
    TempDir dir;
    for (const auto& [name, bytes] : s.files) {
      if (s.holes)
        write_with_holes(dir / name, bytes);
      else
        write_file(dir / name, bytes);
    }
    FaultyPlatform local;
    FaultyPlatform& p = counted != nullptr ? *counted : local;
    s.base(p);
    arm(p);
    RunResult r;
    r.descriptors_before = open_descriptors();
    auto outcome = run_in(dir.path(), p, s.args, 4096);
    r.descriptors_after = open_descriptors();
    r.out = p.out;
    r.generated_base = temp_base_of(static_cast<pid_t>(p.pid));
    r.status = outcome.status;
    for (const auto& name : list_dir(dir.path())) r.left[name] = read_file(dir / name);
    return r;
  }
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// A generated name: `base`, then three capital letters.
bool is_generated(const std::string& name, const std::string& base) {
  if (name.size() != base.size() + 3 || !name.starts_with(base)) return false;
  for (size_t i = base.size(); i < name.size(); ++i)
    if (name[i] < 'A' || name[i] > 'Z') return false;
  return true;
}

// What every run leaves, however its failure came: each file under its own
// name with all of its old or all of its new bytes, nothing else but what a
// failure's row leaves (the empty work file of a failed binding, the work
// file of a failed commit or of a failed rename, the backup of a failed
// removal; `most_extras` of them), and every descriptor it opened closed.
void expect_left_as_rows_say(const Scenario& s, const Files& changed, const RunResult& r, Call c,
                             size_t most_extras) {
  for (const auto& [name, old_bytes] : s.files) {
    auto it = r.left.find(name);
    if (it == r.left.end()) {
      ADD_FAILURE() << name << " is gone\n" << r.out;
      continue;
    }
    EXPECT_TRUE(it->second == old_bytes || it->second == changed.at(name))
        << name << " holds neither its old nor its new bytes\n"
        << r.out;
  }
  std::vector<std::string> extras;
  for (const auto& [name, bytes] : r.left)
    if (s.files.count(name) == 0) extras.push_back(name);
  EXPECT_LE(extras.size(), most_extras) << r.out;
  for (const auto& name : extras) {
    EXPECT_TRUE(is_generated(name, r.generated_base)) << name;
    const std::string& bytes = r.left.at(name);
    bool fits = false;
    for (const auto& [file, old_bytes] : s.files) {
      const std::string& new_bytes = changed.at(file);
      switch (c) {
        case Call::fstat:  // of the work file just made
        case Call::get_access_acl:
        case Call::set_access_acl:
        case Call::fchmod:
        case Call::fchown: fits = fits || bytes.empty(); break;
        case Call::write:
          fits = fits || (new_bytes != old_bytes && new_bytes.starts_with(bytes));
          break;
        case Call::fdatasync:
        case Call::close:
        case Call::rename:
        case Call::lstat:  // the work file's name could not be looked at: not removed
          fits = fits || (new_bytes != old_bytes && bytes == new_bytes);
          break;
        case Call::unlink:
          // The backup of a failed removal; with readers ahead also the work
          // file of a later file that the ending could not remove.
          fits = fits || (new_bytes != old_bytes &&
                          (bytes == old_bytes || (test_workers() > 1 && bytes == new_bytes)));
          break;
        default: break;
      }
    }
    EXPECT_TRUE(fits) << name << " holds what its row does not leave\n" << r.out;
  }
  EXPECT_EQ(r.descriptors_after, r.descriptors_before) << r.out;
}

// Calls whose failing row may leave a file behind. A work file is removed
// by its name only once a look says the name is still its own: where no
// look can be had, it stays, and its removal's line says why.
bool may_leave(Call c, bool persistent) {
  static const std::set<Call> leave = {
      Call::fstat,  Call::get_access_acl, Call::set_access_acl, Call::write,  Call::fchmod,
      Call::fchown, Call::fdatasync,      Call::close,          Call::rename, Call::unlink};
  return leave.count(c) != 0 || (persistent && c == Call::lstat);
}

Files changed_files(const Scenario& s) {
  const bool deleting = s.args[1] == "\x04";
  Files changed;
  for (const auto& [name, bytes] : s.files)
    changed[name] = replace_all(bytes, s.args[0], deleting ? "" : s.args[1]);
  return changed;
}

void print_counts(const Scenario& s, long tried, const FaultyPlatform& counter) {
  std::cout << "[ fault sweep ] " << s.name << ": " << tried << " fault points tried, "
            << counter.total_calls() << " fallible calls in the clean run (";
  for (int ci = 0; ci < static_cast<int>(Call::fallible_end); ++ci) {
    const auto c = static_cast<Call>(ci);
    if (counter.calls(c) > 0) std::cout << ' ' << platform::call_name(c) << ' ' << counter.calls(c);
  }
  std::cout << " )\n";
}

TEST_P(FaultSweep, EveryFallibleCallFailingAlone) {
  const Scenario& s = GetParam();
  const Files changed = changed_files(s);

  // The run without a failure: every file changed, nothing else left.
  FaultyPlatform counter;
  RunResult clean = run([](FaultyPlatform&) {}, &counter);
  ASSERT_EQ(clean.status, 0) << clean.out;
  ASSERT_EQ(clean.left, changed);
  ASSERT_TRUE(error_lines(clean.out).empty());

  long tried = 0;
  for (int ci = 0; ci < static_cast<int>(Call::fallible_end); ++ci) {
    const auto c = static_cast<Call>(ci);
    for (int e : errors_for(c)) {
      for (long nth = 1; nth <= counter.calls(c); ++nth) {
        ++tried;
        SCOPED_TRACE(std::string(platform::call_name(c)) + " #" + std::to_string(nth) + " errno " +
                     std::to_string(e));
        RunResult r = run([&](FaultyPlatform& p) { p.fail(c, nth, e); });

        // One error line naming the injected error, or none where the
        // command takes another way. With readers ahead, a resource that a
        // file ahead held is tried again with nothing ahead: a failure that
        // does not come again leaves the clean run's result.
        auto lines = error_lines(r.out);
        const bool redone = test_workers() > 1 && is_resource_error(e) && lines.empty();
        if (may_pass_over(c) && lines.empty()) {
          EXPECT_EQ(r.status, 0) << r.out;
        } else if (passed_over(c, e) || redone) {
          EXPECT_TRUE(lines.empty()) << r.out;
          EXPECT_EQ(r.status, 0) << r.out;
          // Another way to the same end: the clean run's result exactly.
          EXPECT_EQ(r.out, clean.out);
          EXPECT_EQ(r.left, changed);
        } else {
          ASSERT_EQ(lines.size(), 1u) << r.out;
          EXPECT_EQ(lines[0], error_text(e)) << r.out;
          EXPECT_EQ(r.status, 1) << r.out;
        }
        expect_left_as_rows_say(s, changed, r, c,
                                may_leave(c, false) && !passed_over(c, e) && !redone ? 1 : 0);
      }
    }
  }
  print_counts(s, tried, counter);
  RecordProperty("fault_points", static_cast<int>(tried));
  EXPECT_GT(tried, 10);
}

// The same with a failure that stays: the call fails from its nth time on,
// as a full disk or a lost permission does. Every error line the run prints
// names that failure, and files stay whole.
TEST_P(FaultSweep, EveryFallibleCallFailingFromItsNthTimeOn) {
  const Scenario& s = GetParam();
  const Files changed = changed_files(s);
  FaultyPlatform counter;
  RunResult clean = run([](FaultyPlatform&) {}, &counter);
  ASSERT_EQ(clean.status, 0) << clean.out;

  long tried = 0;
  for (int ci = 0; ci < static_cast<int>(Call::fallible_end); ++ci) {
    const auto c = static_cast<Call>(ci);
    for (int e : errors_for(c)) {
      for (long nth = 1; nth <= counter.calls(c); ++nth) {
        ++tried;
        SCOPED_TRACE(std::string(platform::call_name(c)) + " #" + std::to_string(nth) +
                     " on, errno " + std::to_string(e));
        RunResult r = run([&](FaultyPlatform& p) { p.fail_from(c, nth, e); });
        auto lines = error_lines(r.out);
        // Another way that works every time: the clean run's result. An
        // exclusive create or a link that always meets a name runs out of
        // names.
        const bool other_way =
            passed_over(c, e) && c != Call::create_exclusive && c != Call::link_unnamed;
        if (lines.empty() && (other_way || may_pass_over(c))) {
          EXPECT_EQ(r.status, 0) << r.out;
          if (other_way) {
            EXPECT_EQ(r.out, clean.out);
            EXPECT_EQ(r.left, changed);
          }
        } else {
          ASSERT_GE(lines.size(), 1u) << r.out;
          for (const auto& text : lines) EXPECT_EQ(text, error_text(e)) << r.out;
          EXPECT_EQ(r.status, 1) << r.out;
        }
        // A rename that keeps failing puts each file back and goes on: a
        // work file stays for each.
        expect_left_as_rows_say(s, changed, r, c,
                                may_leave(c, true) && !other_way ? s.files.size() : 0);
      }
    }
  }
  print_counts(s, tried, counter);
  EXPECT_GT(tried, 10);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultSweep, ::testing::ValuesIn(scenarios()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace zt::test
