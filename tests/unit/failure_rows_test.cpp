// Every failure path of a run, driven through the platform double: the exact
// text from the pattern line to the end, the exit status, whether later files
// were processed, and what is left in the directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "expected_lines.h"
#include "test_support.h"

namespace zt::test {
namespace {

using platform::Call;
using platform::FaultyPlatform;

using Files = std::map<std::string, std::string>;

// The runs below replace "one" by "1" in the files of "*.txt", but where a
// row says otherwise.
std::string header(const std::string& file, const std::string& old_arg = "one",
                   const std::string& new_arg = "1") {
  return line::replacing(old_arg, new_arg, file);
}
std::string summary(int files, const std::string& old_arg = "one",
                    const std::string& new_arg = "1") {
  return line::summary(old_arg, new_arg, files, "*.TXT");
}

// What the run printed from its first pattern line on.
std::string from_pattern_line(const std::string& out) {
  auto at = out.find("\nProcessing file pattern");
  return at == std::string::npos ? "<no pattern line in: " + out + ">" : out.substr(at);
}

// The whole directory, name by name, with each file's bytes.
Files snapshot(const std::string& dir) {
  Files files;
  const std::string in_dir = dir + "/";
  for (const auto& name : list_dir(dir)) files[name] = read_file(in_dir + name);
  return files;
}

// ---------------------------------------------------------------------------
// Three small files, of which a.txt and c.txt hold the search string; one
// failure is armed, and the run is compared with what that failure's row says.

const Files kThreeOld = {{"a.txt", "one two one"}, {"b.txt", "two three"}, {"c.txt", "one more"}};
const std::string kA = "1 two 1";
const std::string kC = "1 more";

// The files with one more, or one fewer.
Files with(Files f, const std::string& name, const std::string& bytes) {
  f[name] = bytes;
  return f;
}
Files without(Files f, const std::string& name) {
  f.erase(name);
  return f;
}

struct Row {
  const char* name;
  std::function<void(FaultyPlatform&)> arm;
  std::string out;  // from the pattern line on
  int status;
  Files left;  // the whole directory afterwards
};

// The swap's rows where the file system cannot exchange two names: the
// backup, the rename of the work file and the removal of the backup.
void add_three_step_rows(std::vector<Row>* rows, const Files& a_changed,
                         const Files& both_changed) {
  using namespace line;
  const std::string P = pattern("*.TXT");
  const std::string HA = header("a.txt");
  const std::string HC = header("c.txt");
  auto S = [](int n) { return summary(n); };
  std::vector<Row> swap_rows = {
      // Making the backup name. One taken since it was chosen is passed
      // over, as the work file's is.
      {"BackupNameMeetsExistingNameTakesNext",
       [](FaultyPlatform& p) { p.fail(Call::link, 1, EEXIST); },
       P + HA + count(2) + HC + count(1) + S(2), 0, both_changed},
      {"BackupLinkFailsPermission", [](FaultyPlatform& p) { p.fail(Call::link, 1, EACCES); },
       P + HA + err_backup("Permission denied", "_15.AAB") + unchanged("a.txt") + S(0), 1,
       kThreeOld},
      {"NoHardLinksFallsBackToRename", [](FaultyPlatform& p) { p.fail(Call::link, 1, EPERM); },
       P + HA + count(2) + HC + count(1) + S(2), 0, both_changed},
      {"NoHardLinksAndFallbackRenameMeetsExistingNameTakesNext",
       [](FaultyPlatform& p) {
         p.fail(Call::link, 1, EPERM);
         p.fail(Call::rename_noreplace, 1, EEXIST);
       },
       P + HA + count(2) + HC + count(1) + S(2), 0, both_changed},
      {"NoHardLinksAndFallbackRenameFails",
       [](FaultyPlatform& p) {
         p.fail(Call::link, 1, EPERM);
         p.fail(Call::rename_noreplace, 1, EACCES);
       },
       P + HA + err_backup("Permission denied", "_15.AAB") + unchanged("a.txt") + S(0), 1,
       kThreeOld},

      // Putting the work file in place. Restore succeeds: the run goes on,
      // the work file with the changed content stays.
      {"RenameOfWorkFileFailsAndRestoreSucceeds",
       [](FaultyPlatform& p) { p.fail(Call::rename, 1, EACCES); },
       P + HA + err_rename_work("Permission denied", "_15.AAA", "a.txt") + unchanged("a.txt") + HC +
           count(1) + S(1),
       1, with(with(kThreeOld, "c.txt", kC), "_15.AAA", kA)},
      // The restore is the removal of the backup link; when that fails the
      // file still has its old content and so does the backup name.
      {"RenameOfWorkFileFailsAndRestoreFails",
       [](FaultyPlatform& p) {
         p.fail(Call::rename, 1, EACCES);
         p.fail(Call::unlink, 1, EIO);
       },
       P + HA + err_rename_work("Permission denied", "_15.AAA", "a.txt") +
           err_restore("unknown error", "a.txt") + S(0),
       1, with(kThreeOld, "_15.AAB", "one two one")},
      {"RenamedBackupRenameOfWorkFileFailsAndRestoreSucceeds",
       [](FaultyPlatform& p) {
         p.fail(Call::link, 1, EPERM);
         p.fail(Call::rename, 1, EACCES);
       },
       P + HA + err_rename_work("Permission denied", "_15.AAA", "a.txt") + unchanged("a.txt") + HC +
           count(1) + S(1),
       1, with(with(kThreeOld, "c.txt", kC), "_15.AAA", kA)},
      // With a renamed backup a failed restore leaves the old content under
      // the backup name only.
      {"RenamedBackupRenameOfWorkFileFailsAndRestoreFails",
       [](FaultyPlatform& p) {
         p.fail(Call::link, 1, EPERM);
         p.fail(Call::rename, 1, EACCES);
         p.fail(Call::rename_noreplace, 2, EIO);
       },
       P + HA + err_rename_work("Permission denied", "_15.AAA", "a.txt") +
           err_restore("unknown error", "a.txt") + S(0),
       1, with(without(kThreeOld, "a.txt"), "_15.AAB", "one two one")},

      // Removing the backup: the file is changed, the backup stays, no count
      // line, not counted.
      {"UnlinkOfBackupFails", [](FaultyPlatform& p) { p.fail(Call::unlink, 1, EACCES); },
       P + HA + err_delete_backup("Permission denied", "_15.AAB") + S(0), 1,
       with(a_changed, "_15.AAB", "one two one")},
      {"UnlinkOfSecondBackupFails", [](FaultyPlatform& p) { p.fail(Call::unlink, 2, EACCES); },
       P + HA + count(2) + HC + err_delete_backup("Permission denied", "_15.AAD") + S(1), 1,
       with(both_changed, "_15.AAD", "one more")},

  };
  rows->insert(rows->end(), swap_rows.begin(), swap_rows.end());
}

// The swap's rows where it is one exchange: the work name is the backup
// name of every message, and holds the old content once the names traded.
void add_exchange_rows(std::vector<Row>* rows, const Files& a_changed, const Files& both_changed,
                       bool unnamed) {
  using namespace line;
  const std::string P = pattern("*.TXT");
  const std::string HA = header("a.txt");
  const std::string HC = header("c.txt");
  auto S = [](int n) { return summary(n); };
  // What another program saves by rename at the file's name in the instant
  // before its exchange (hooked inside that call).
  auto saved_before = [](long nth) {
    return [nth](FaultyPlatform& p) {
      p.on(Call::exchange, nth, [] {
        write_file("saved.tmp", "saved");
        ASSERT_EQ(::rename("saved.tmp", "a.txt"), 0);
      });
    };
  };
  std::vector<Row> exchange_rows = {
      // Nothing has changed: the work file goes, as after a failed backup.
      {"ExchangeFailsPermission", [](FaultyPlatform& p) { p.fail(Call::exchange, 1, EACCES); },
       P + HA + err_backup("Permission denied", "_15.AAA") + unchanged("a.txt") + S(0), 1,
       kThreeOld},
      // The file gone since its check.
      {"ExchangeMeetsNoFile", [](FaultyPlatform& p) { p.fail(Call::exchange, 1, ENOENT); },
       P + HA + changed_by_another("a.txt") + unchanged("a.txt") + S(0), 1, kThreeOld},
      // Another program's save at the name is found under the work name
      // after the exchange and put back; the work file goes.
      {"SavedByAnotherProgramJustBeforeTheExchangeIsPutBack", saved_before(1),
       P + HA + changed_by_another("a.txt") + unchanged("a.txt") + S(0), 1,
       with(kThreeOld, "a.txt", "saved")},
      // A save in the instant after the exchange (before the look at the
      // work name that follows it; a named work file's name was looked at
      // once before): it stays at the name, the old content under the
      // work name.
      {"SavedByAnotherProgramJustAfterTheExchangeStays",
       [unnamed](FaultyPlatform& p) {
         p.on_at(Call::lstat, "_15.AAA", unnamed ? 1 : 2, [] {
           write_file("saved.tmp", "saved");
           ASSERT_EQ(::rename("saved.tmp", "a.txt"), 0);
         });
       },
       P + HA + changed_by_another("a.txt") + unchanged("a.txt") + S(0), 1,
       with(with(kThreeOld, "a.txt", "saved"), "_15.AAA", "one two one")},
      // The exchange that puts it back fails: the name holds the changed
      // content, the work name the other program's file.
      {"ExchangeBackFails",
       [=](FaultyPlatform& p) {
         saved_before(1)(p);
         p.fail(Call::exchange, 2, EIO);
       },
       P + HA + err_restore("unknown error", "a.txt") + S(0), 1,
       with(with(kThreeOld, "a.txt", kA), "_15.AAA", "saved")},
      // Removing the work name, which holds the old content by then.
      {"UnlinkOfWorkNameAfterTheExchangeFails",
       [](FaultyPlatform& p) { p.fail(Call::unlink, 1, EACCES); },
       P + HA + err_delete_backup("Permission denied", "_15.AAA") + S(0), 1,
       with(a_changed, "_15.AAA", "one two one")},
      {"UnlinkOfSecondWorkNameFails", [](FaultyPlatform& p) { p.fail(Call::unlink, 2, EACCES); },
       P + HA + count(2) + HC + err_delete_backup("Permission denied", "_15.AAC") + S(1), 1,
       with(both_changed, "_15.AAC", "one more")},
      // A file system that refuses it (FUSE, NFS) has the three steps.
      {"ExchangeRefusedTakesThreeSteps",
       [](FaultyPlatform& p) { p.fail_from(Call::exchange, 1, EINVAL); },
       P + HA + count(2) + HC + count(1) + S(2), 0, both_changed},
  };
  rows->insert(rows->end(), exchange_rows.begin(), exchange_rows.end());
}

// The rows for work files without a name (`unnamed`), or for a file system
// that cannot make them, where every work file is made under its name; for
// a swap by exchange, or in three steps where the file system cannot.
std::vector<Row> three_file_rows(bool unnamed, bool exchange) {
  using namespace line;
  const Call create = unnamed ? Call::create_unnamed : Call::create_exclusive;
  // How the create of a file's work file is known: by the file it is for
  // (unnamed, made ahead or not), or by its own name.
  const auto made_as = [unnamed](const std::string& file, const std::string& work_name) {
    return unnamed ? platform::work_file_of(file) : work_name;
  };
  const std::string P = pattern("*.TXT");
  const std::string HA = header("a.txt");
  const std::string HC = header("c.txt");
  auto S = [](int n) { return summary(n); };
  Files a_changed = kThreeOld;
  a_changed["a.txt"] = kA;
  Files both_changed = a_changed;
  both_changed["c.txt"] = kC;

  std::vector<Row> rows = {
      {"NoFailureChangesBothFiles", [](FaultyPlatform&) {},
       P + HA + count(2) + HC + count(1) + S(2), 0, both_changed},

      // Opening the file in process.
      {"OpenOfFirstFileFailsNotFound",
       [](FaultyPlatform& p) { p.fail_at(Call::open_read, "a.txt", 1, ENOENT); },
       P + err_open("No such file or directory", "a.txt") + S(0), 1, kThreeOld},
      {"OpenFailsPermission",
       [](FaultyPlatform& p) { p.fail_at(Call::open_read, "a.txt", 1, EACCES); },
       P + err_open("Permission denied", "a.txt") + S(0), 1, kThreeOld},
      {"OpenFailsOnLinkLoopAsUnknownError",
       [](FaultyPlatform& p) { p.fail_at(Call::open_read, "a.txt", 1, ELOOP); },
       P + err_open("unknown error", "a.txt") + S(0), 1, kThreeOld},
      {"OpenOfThirdFileFailsAfterFirstChanged",
       [](FaultyPlatform& p) { p.fail_at(Call::open_read, "c.txt", 1, EACCES); },
       P + HA + count(2) + err_open("Permission denied", "c.txt") + S(1), 1, a_changed},
      {"WriteCheckFailsPermission",
       [](FaultyPlatform& p) { p.fail_at(Call::check_writable, "a.txt", 1, EACCES); },
       P + err_open("Permission denied", "a.txt") + S(0), 1, kThreeOld},

      // Binding the file in process.
      {"FstatOfInputFails", [](FaultyPlatform& p) { p.fail_at(Call::fstat, "a.txt", 1, EIO); },
       P + err_bind("unknown error", "a.txt") + S(0), 1, kThreeOld},

      // Creating the work file. A full disk stays full: each ENOSPC below
      // holds from its call on, since where work files made ahead hold
      // space, the file is made again at its turn with nothing ahead.
      {"WorkFileCreateFailsPermission",
       [=](FaultyPlatform& p) { p.fail_at(create, made_as("a.txt", "_15.AAA"), 1, EACCES); },
       P + err_open_work("Permission denied", "_15.AAA") + S(0), 1, kThreeOld},
      {"WorkFileCreateFailsDiskFull",
       [=](FaultyPlatform& p) { p.fail_from_at(create, made_as("a.txt", "_15.AAA"), 1, ENOSPC); },
       P + err_open_work("No space left on device", "_15.AAA") + S(0), 1, kThreeOld},
      {"SecondWorkFileCreateFailsWithItsOwnName",
       // A disk that stays full: with files ahead in flight the create is
       // tried again once they are swapped in, and fails again.
       [=](FaultyPlatform& p) { p.fail_from_at(create, made_as("c.txt", "_15.AAC"), 1, ENOSPC); },
       P + HA + count(2) + err_open_work("No space left on device", "_15.AAC") + S(1), 1,
       a_changed},
      // A name taken since it was chosen: at the create of a named work
      // file, at the link of an unnamed one as its swap begins.
      {"WorkFileNameMeetsExistingNameTakesNext",
       [unnamed](FaultyPlatform& p) {
         p.fail(unnamed ? Call::link_unnamed : Call::create_exclusive, 1, EEXIST);
       },
       P + HA + count(2) + HC + count(1) + S(2), 0, both_changed},

      // Binding the work file: an empty named work file stays; an unnamed
      // one is gone with its descriptor.
      {"WorkFileFchmodFails",
       [=](FaultyPlatform& p) { p.fail_at(Call::fchmod, made_as("a.txt", "_15.AAA"), 1, EACCES); },
       P + err_bind_work("Permission denied", "_15.AAA") + S(0), 1,
       unnamed ? kThreeOld : with(kThreeOld, "_15.AAA", "")},
      // Its access ACL, read from the file in process and set on the work
      // file before its mode: either failing is the same binding's row.
      {"AccessAclReadFails",
       [](FaultyPlatform& p) { p.fail_at(Call::get_access_acl, "a.txt", 1, EACCES); },
       P + err_bind_work("Permission denied", "_15.AAA") + S(0), 1,
       unnamed ? kThreeOld : with(kThreeOld, "_15.AAA", "")},
      {"AccessAclSetFails",
       [=](FaultyPlatform& p) {
         p.fail_at(Call::set_access_acl, made_as("a.txt", "_15.AAA"), 1, EACCES);
       },
       P + err_bind_work("Permission denied", "_15.AAA") + S(0), 1,
       unnamed ? kThreeOld : with(kThreeOld, "_15.AAA", "")},
      // The second changed file's, made ahead while the first is in flight:
      // the first is swapped in, the second is named by its own work name.
      {"SecondAccessAclSetFails",
       [=](FaultyPlatform& p) {
         p.fail_at(Call::set_access_acl, made_as("c.txt", "_15.AAC"), 1, EIO);
       },
       P + HA + count(2) + err_bind_work("unknown error", "_15.AAC") + S(1), 1,
       unnamed ? a_changed : with(a_changed, "_15.AAC", "")},

      // The final write-out, sync and close at the commit: ends at once, no
      // summary; the work file, complete or cut short, is deleted, and a
      // failed delete has its own line.
      {"CommitWriteFailsDiskFull",
       [=](FaultyPlatform& p) {
         p.fail_from_at(Call::write, made_as("a.txt", "_15.AAA"), 1, ENOSPC);
       },
       P + HA + err_close("No space left on device"), 1, kThreeOld},
      {"CommitFdatasyncFails",
       [unnamed](FaultyPlatform& p) {
         p.fail_at(Call::fdatasync, unnamed ? platform::work_file_of("a.txt") : "_15.AAA", 1, EIO);
       },
       P + HA + err_close("unknown error"), 1, kThreeOld},
      {"CommitCloseOfWorkFileFails",
       [](FaultyPlatform& p) { p.fail_at(Call::close, "_15.AAA", 1, EIO); },
       P + HA + err_close("unknown error"), 1, kThreeOld},
      {"CommitCloseOfInputFails",
       [](FaultyPlatform& p) { p.fail_at(Call::close, "a.txt", 1, EIO); },
       P + HA + err_close("unknown error"), 1, kThreeOld},
      // Deleting an unnamed work file is closing it, which cannot leave it.
      {"CommitWriteFailsAndTheWorkFileCannotBeDeleted",
       [=](FaultyPlatform& p) {
         p.fail_from_at(Call::write, made_as("a.txt", "_15.AAA"), 1, ENOSPC);
         p.fail(Call::unlink, 1, EACCES);
       },
       P + HA + err_close("No space left on device") +
           (unnamed ? "" : err_delete_work("Permission denied", "_15.AAA")),
       1, unnamed ? kThreeOld : with(kThreeOld, "_15.AAA", "")},
      {"CloseOfUnchangedFileFails",
       [](FaultyPlatform& p) { p.fail_at(Call::close, "b.txt", 1, EIO); },
       P + HA + count(2) + err_close("unknown error"), 1, a_changed},

      // A directory whose entries cannot be removed: found before any name
      // is linked into it (a named work file's, at its create), nothing
      // left. Its backup is the work name: no exchange has been refused yet.
      // A named work file fails before it exists, so before the header.
      {"AppendOnlyDirectory", [](FaultyPlatform& p) { p.append_only_directories = {"."}; },
       P + (unnamed ? HA : "") + err_backup("Permission denied", "_15.AAA") + unchanged("a.txt") +
           S(0),
       1, kThreeOld},

      // Reading: no work file yet, so nothing to delete.
      {"ReadFailsBeforeAnyWorkFile",
       [](FaultyPlatform& p) { p.fail_at(Call::pread, "a.txt", 1, EIO); },
       P + err_read("unknown error", "a.txt") + unchanged("a.txt") + S(0), 1, kThreeOld},
      // A small file's look is one read: a short one that ends at its size.
      {"ReadOfSecondFileFails", [](FaultyPlatform& p) { p.fail_at(Call::pread, "b.txt", 1, EIO); },
       P + HA + count(2) + err_read("unknown error", "b.txt") + unchanged("b.txt") + S(1), 1,
       a_changed},
  };
  if (exchange)
    add_exchange_rows(&rows, a_changed, both_changed, unnamed);
  else
    add_three_step_rows(&rows, a_changed, both_changed);
  if (unnamed) {
    // Naming the work file as its swap begins: its failure is that of
    // making it, under the name chosen for it; nothing is left.
    rows.push_back({"WorkFileLinkFailsDiskFull",
                    [](FaultyPlatform& p) { p.fail(Call::link_unnamed, 1, ENOSPC); },
                    P + HA + err_open_work("No space left on device", "_15.AAA") + S(0), 1,
                    kThreeOld});
    rows.push_back({"SecondWorkFileLinkFailsWithItsOwnName",
                    [](FaultyPlatform& p) { p.fail(Call::link_unnamed, 2, EACCES); },
                    P + HA + count(2) + HC + err_open_work("Permission denied", "_15.AAC") + S(1),
                    1, a_changed});
  }
  return rows;
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ThreeFiles : public ::testing::TestWithParam<Row> {};
class ThreeFilesNamed : public ThreeFiles {};
class ThreeFilesNoExchange : public ThreeFiles {};
class ThreeFilesNamedNoExchange : public ThreeFiles {};

void check_row(const Row& row, bool unnamed, bool exchange) {
  TempDir dir;
  for (const auto& [name, bytes] : kThreeOld) write_file(dir / name, bytes);
  FaultyPlatform p;
  p.refuse_unnamed = !unnamed;
  p.refuse_exchange = !exchange;
  row.arm(p);
  const size_t descriptors = open_descriptors();
  auto outcome = run_in(dir.path(), p, {"one", "1", "*.txt"}, 4096);
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(from_pattern_line(p.out), row.out);
  EXPECT_EQ(outcome.status, row.status);
  EXPECT_FALSE(outcome.interrupted);
  EXPECT_EQ(snapshot(dir.path()), row.left);
}

TEST_P(ThreeFiles, PrintsItsRowAndLeavesWhatItSays) { check_row(GetParam(), true, true); }
TEST_P(ThreeFilesNamed, PrintsItsRowAndLeavesWhatItSays) { check_row(GetParam(), false, true); }
TEST_P(ThreeFilesNoExchange, PrintsItsRowAndLeavesWhatItSays) {
  check_row(GetParam(), true, false);
}
TEST_P(ThreeFilesNamedNoExchange, PrintsItsRowAndLeavesWhatItSays) {
  check_row(GetParam(), false, false);
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Rows, ThreeFiles, ::testing::ValuesIn(three_file_rows(true, true)),
                         row_name);
INSTANTIATE_TEST_SUITE_P(Rows, ThreeFilesNamed, ::testing::ValuesIn(three_file_rows(false, true)),
                         row_name);
INSTANTIATE_TEST_SUITE_P(Rows, ThreeFilesNoExchange,
                         ::testing::ValuesIn(three_file_rows(true, false)), row_name);
INSTANTIATE_TEST_SUITE_P(Rows, ThreeFilesNamedNoExchange,
                         ::testing::ValuesIn(three_file_rows(false, false)), row_name);

// A run that ends because the work file cannot be created closes the
// input's descriptor too: runs in one process leak none.
TEST(Descriptors, WorkFileCreateFailureClosesTheInput) {
  TempDir dir;
  write_file(dir / "a.txt", "one two one");
  FaultyPlatform p;
  p.fail(Call::create_unnamed, 1, EACCES);
  const size_t descriptors = open_descriptors();
  auto outcome = run_in(dir.path(), p, {"one", "1", "*.txt"}, 4096);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(p.calls(Call::close), p.calls(Call::open_read));
}

// The binding of a work file made ahead by a reader, and of one made at its
// turn: its access ACL's read or set failing gives the same row byte for
// byte. To have b.txt's made ahead, the reader that opens b.txt is held
// until the main loop chooses a.txt's names (by then the readers make work
// files ahead), and the main loop there until the failing call has come;
// the thread it came from says which path it took.
TEST(BindingAheadAndNow, AccessAclFailureIsTheBindRowEitherWay) {
  using namespace line;
  struct Case {
    const char* name;
    Call call;
    std::string path;  // the descriptor's: b.txt itself, or its work file
  };
  const std::vector<Case> cases = {
      {"read from the file in process", Call::get_access_acl, "b.txt"},
      {"set on the work file", Call::set_access_acl, platform::work_file_of("b.txt")},
  };
  const std::string row = pattern("*.TXT") + header("a.txt") + count(2) +
                          err_bind_work("Permission denied", "_15.AAC") + summary(1);
  const std::thread::id main_thread = std::this_thread::get_id();
  for (const auto& c : cases) {
    for (const bool ahead : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (ahead ? ", made ahead" : ", made at its turn"));
      TempDir dir;
      write_file(dir / "a.txt", "one two one");
      write_file(dir / "b.txt", "one more");
      FaultyPlatform p;
      std::mutex mutex;
      std::condition_variable came;
      bool at_turn = false;
      bool failed = false;
      std::thread::id failed_on;
      // Bounded only so that a run that does not come the way it is held
      // ends; the checks below then fail.
      const auto wait_for = [&](const bool& flag) {
        std::unique_lock<std::mutex> lock(mutex);
        came.wait_for(lock, std::chrono::seconds(60), [&] { return flag; });
      };
      p.set_hook([&](Call call, long, const char* path, size_t*) {
        if (call != c.call || path == nullptr || c.path != path) return 0;
        const std::lock_guard<std::mutex> lock(mutex);
        failed = true;
        failed_on = std::this_thread::get_id();
        came.notify_all();
        return EACCES;
      });
      if (ahead) {
        // A listing that gives one of the run's names makes it look each
        // name up as it chooses it, which is where the main loop is held.
        p.listed_also = "_15.ZZZ";
        p.hold_at(Call::open_read, "b.txt", 1, [&] { wait_for(at_turn); });
        p.hold_at(Call::exists, "_15.AAA", 1, [&] {
          {
            const std::lock_guard<std::mutex> lock(mutex);
            at_turn = true;
            came.notify_all();
          }
          wait_for(failed);
        });
      }
      const size_t descriptors = open_descriptors();
      auto outcome = run_in(dir.path(), p, {"one", "1", "*.txt"}, 4096, ahead ? 4 : 1);
      EXPECT_EQ(open_descriptors(), descriptors);
      EXPECT_EQ(from_pattern_line(p.out), row);
      EXPECT_EQ(outcome.status, 1);
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed_on != main_thread, ahead);
      EXPECT_EQ(snapshot(dir.path()), (Files{{"a.txt", "1 two 1"}, {"b.txt", "one more"}}));
    }
  }
}

// A name taken since it was tested, met by the exclusive create of a named
// work file or by the link of an unnamed one as its swap begins, moves on to
// the next free name; the backup name stays the one chosen first. An
// unnamed work file is not in the directory before its swap.
TEST(WorkFileNames, NameMetTakenUsesNextCandidate) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    TempDir dir;
    write_file(dir / "a.txt", "one two one");
    FaultyPlatform p;
    p.refuse_unnamed = !unnamed;
    p.fail(unnamed ? Call::link_unnamed : Call::create_exclusive, 1, EEXIST);
    std::vector<std::string> at_sync;
    p.on(Call::fdatasync, 1, [&] { at_sync = list_dir(dir.path()); });
    std::vector<std::string> during_swap;
    long synced_before_swap = -1;
    p.on(Call::exchange, 1, [&] {
      during_swap = list_dir(dir.path());
      synced_before_swap = p.calls(Call::fdatasync);
    });
    auto outcome = run_in(dir.path(), p, {"one", "1", "*.txt"}, 4096);
    EXPECT_EQ(outcome.status, 0);
    if (unnamed) {
      EXPECT_EQ(p.calls(Call::link_unnamed), 2);
      EXPECT_EQ(p.calls(Call::create_exclusive), 0);
      EXPECT_EQ(at_sync, (std::vector<std::string>{"a.txt"}));
    } else {
      EXPECT_EQ(p.calls(Call::create_exclusive), 2);
      EXPECT_EQ(at_sync, (std::vector<std::string>{"_15.AAC", "a.txt"}));
    }
    // One generated name beside the file as the names trade.
    EXPECT_EQ(during_swap, (std::vector<std::string>{"_15.AAC", "a.txt"}));
    EXPECT_EQ(synced_before_swap, 1);
    EXPECT_EQ(snapshot(dir.path()), (Files{{"a.txt", "1 two 1"}}));
  }
}

// ---------------------------------------------------------------------------
// A read error once the work file exists: the file is larger than a block,
// its first block holds an occurrence (read by its look, then again by the
// copy, which makes the work file there), and the read of its second block
// fails.

TEST(ReadError, WithWorkFileDeletesIt) {
  TempDir dir;
  const std::string big = "one" + std::string(5000, 'x');
  write_file(dir / "a.txt", big);
  write_file(dir / "b.txt", "one");
  FaultyPlatform p;
  long work_files_made = 0;
  std::vector<std::string> seen;
  p.on_at(Call::create_unnamed, platform::work_file_of("a.txt"), 1, [&] { ++work_files_made; });
  p.on_at(Call::pread, "a.txt", 3, [&] { seen = list_dir(dir.path()); });
  p.fail_at(Call::pread, "a.txt", 3, EIO);
  auto outcome = run_in(dir.path(), p, {"one", "1", "*.txt"}, 4096);
  // Made, and nobody could see it.
  EXPECT_EQ(work_files_made, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(from_pattern_line(p.out), line::pattern("*.TXT") + header("a.txt") +
                                          line::err_read("unknown error", "a.txt") +
                                          line::unchanged("a.txt") + summary(0));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(snapshot(dir.path()), (Files{{"a.txt", big}, {"b.txt", "one"}}));
}

// A second failure inside a failure's clean-up. The work file that cannot
// be deleted is reported and the clean-up goes on. Only a named work file
// can fail so: an unnamed one is deleted by closing it.
TEST(CleanUpFailures, WorkFileThatCannotBeDeletedIsReportedAndStays) {
  TempDir dir;
  const std::string big = "one" + std::string(8189, 'x');
  write_file(dir / "a.txt", big);
  FaultyPlatform p;
  p.refuse_unnamed = true;
  p.fail(Call::writev, 1, ENOSPC);
  p.fail(Call::unlink, 1, EACCES);
  auto outcome = run_in(dir.path(), p, {"one", "1", "*.txt"}, 4096);
  EXPECT_EQ(from_pattern_line(p.out), line::pattern("*.TXT") + header("a.txt") +
                                          line::err_regular_putc("No space left on device") +
                                          line::err_delete_work("Permission denied", "_15.AAA") +
                                          line::unchanged("a.txt") + line::kDiskFull + summary(0));
  EXPECT_EQ(outcome.status, 1);
  auto left = snapshot(dir.path());
  EXPECT_EQ(left.size(), 2u);
  EXPECT_EQ(left["a.txt"], big);
  std::string changed(8190, 'x');
  changed[0] = '1';
  ASSERT_EQ(left.count("_15.AAA"), 1u);
  EXPECT_TRUE(changed.starts_with(left["_15.AAA"]));
}

// Closing the streams fails after a read error: that ends the run at once,
// with no further clean-up, so a cut-short named work file stays; an
// unnamed one was never in the directory.
TEST(CleanUpFailures, CloseFailingAfterReadErrorEndsAtOnce) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    TempDir dir;
    const std::string big = "one" + std::string(5000, 'x');
    write_file(dir / "a.txt", big);
    FaultyPlatform p;
    p.refuse_unnamed = !unnamed;
    p.fail_at(Call::pread, "a.txt", 3, EIO);
    p.fail(Call::close, 1, EBADF);
    auto outcome = run_in(dir.path(), p, {"one", "1", "*.txt"}, 4096);
    EXPECT_EQ(from_pattern_line(p.out), line::pattern("*.TXT") + header("a.txt") +
                                            line::err_read("unknown error", "a.txt") +
                                            line::err_close("Bad file number"));
    EXPECT_EQ(outcome.status, 1);
    const Files left = unnamed ? Files{{"a.txt", big}} : Files{{"_15.AAA", ""}, {"a.txt", big}};
    EXPECT_EQ(snapshot(dir.path()), left);
  }
}

// ---------------------------------------------------------------------------
// Write failures inside the copy. The work buffer holds one block (4096
// bytes); the inputs are laid out so that the append named by each row is
// the one whose write-out meets the failure. b.txt would change if it were
// reached. A full disk stays full, as in the rows above.

struct WriteRow {
  const char* name;
  std::string old_arg;
  std::string new_arg;
  std::string input;
  std::function<void(FaultyPlatform&)> arm;
  bool header_shown;  // the first occurrence was found before the failure
  std::string error;  // the error line and the closing lines before the summary
};

// The writes of a.txt's work file: those of the later file's copy, which a
// reader may make first, are not the ones these rows fail.
const std::string kAWork = platform::work_file_of("a.txt");

std::vector<WriteRow> write_rows() {
  using namespace line;
  // "one" + 4093 bytes fill the first block; 4094 bytes are buffered then.
  const std::string first_block = "one" + std::string(4093, 'x');
  // An occurrence (replaced by 5 or 3 bytes), 4091 plain bytes and the first
  // two bytes of the search string at the block's end: 4096 or 4094 bytes
  // buffered, two held.
  const std::string held_at_boundary = "abc" + std::string(4091, 'x') + "ab";
  return {
      // The second block is one large append: written directly with the
      // buffer, and that write fails.
      {"BulkBytesWrittenDirectly", "one", "1", first_block + std::string(4096, 'y'),
       [](FaultyPlatform& p) { p.fail_from_at(Call::writev, kAWork, 1, ENOSPC); }, true,
       err_regular_putc("No space left on device") + unchanged("a.txt") + kDiskFull},
      // The second block: an occurrence (its replacement fills the buffer up
      // to one byte short), then a few plain bytes that fill it and need the
      // write-out.
      {"BulkBytesToppingUpTheBuffer", "one", "1", first_block + "one" + "zzzzz",
       [](FaultyPlatform& p) { p.fail_from_at(Call::write, kAWork, 1, ENOSPC); }, true,
       err_regular_putc("No space left on device") + unchanged("a.txt") + kDiskFull},
      {"BulkWriteFailsOtherwise", "one", "1", first_block + std::string(4096, 'y'),
       [](FaultyPlatform& p) { p.fail_at(Call::writev, kAWork, 1, EIO); }, true,
       err_regular_putc("unknown error") + unchanged("a.txt") + kDiskFull},
      // A part-stored write followed by a failure is a full disk, whatever
      // the second call said.
      {"ShortWriteThenFailureIsDiskFull", "one", "1", first_block + std::string(4096, 'y'),
       [](FaultyPlatform& p) {
         p.add({Call::writev, 1, EIO, true, true, {}, kAWork});
       },
       true, err_regular_putc("No space left on device") + unchanged("a.txt") + kDiskFull},
      // The first occurrence lies in the third block: the two blocks before
      // it are copied by the kernel when the work file is made.
      {"KernelCopyOfBytesBeforeFirstOccurrence", "one", "1", std::string(8192, 'x') + "one",
       [](FaultyPlatform& p) { p.fail_from(Call::copy_file_range, 1, ENOSPC); }, false,
       err_regular_putc("No space left on device") + unchanged("a.txt") + kDiskFull},
      // Without the kernel copy they are read again into the buffer, which is
      // written out whenever it is full.
      {"HandCopyOfBytesBeforeFirstOccurrence", "one", "1", std::string(8192, 'x') + "one",
       [](FaultyPlatform& p) {
         // No kernel copy between these files, at the turn as ahead of it.
         p.fail_from(Call::copy_file_range, 1, EXDEV);
         p.fail_from_at(Call::write, kAWork, 1, ENOSPC);
       },
       false, err_regular_putc("No space left on device") + unchanged("a.txt") + kDiskFull},
      {"HandCopyReadFails", "one", "1", std::string(8192, 'x') + "one",
       // Three reads of the file's look, the copy's read of the block of
       // the occurrence again, then the hand copy's two reads of the start.
       [](FaultyPlatform& p) {
         p.fail(Call::copy_file_range, 1, EXDEV);
         p.fail_at(Call::pread, "a.txt", 6, EIO);
       },
       false, err_read("unknown error", "a.txt") + unchanged("a.txt")},
      // The replacement meets a buffer with three bytes of room.
      {"ReplacementWrite", "one", "12345", std::string(4093, 'x') + "one",
       [](FaultyPlatform& p) { p.fail_from_at(Call::write, kAWork, 1, ENOSPC); }, false,
       err_put_a_string("No space left on device") + kDiskFull + unchanged("a.txt")},
      // The held "ab" turn out to be no occurrence and meet a full buffer.
      {"HeldBytesAcrossBlockBoundary", "abc", "XXXXX", held_at_boundary + "d tail",
       [](FaultyPlatform& p) { p.fail_from_at(Call::write, kAWork, 1, ENOSPC); }, true,
       err_put_a_string("No space left on device") + kDiskFull + unchanged("a.txt")},
      // The held bytes just fit; the byte behind them needs the write-out.
      {"ByteAfterHeldBytes", "abc", "XXX", held_at_boundary + "d tail",
       [](FaultyPlatform& p) { p.fail_from_at(Call::write, kAWork, 1, ENOSPC); }, true,
       err_putc_after_hold("No space left on device") + kDiskFull},
      // The file ends in the held bytes, and they meet a full buffer.
      {"HeldBytesAtEndOfInput", "abc", "XXXXX", held_at_boundary,
       [](FaultyPlatform& p) { p.fail_from_at(Call::write, kAWork, 1, ENOSPC); }, true,
       err_ungotten("No space left on device") + kDiskFull},
  };
}

void PrintTo(const WriteRow& row, std::ostream* os) { *os << row.name; }

class CopyWrites : public ::testing::TestWithParam<WriteRow> {};

TEST_P(CopyWrites, NameTheAppendWhoseWriteOutFailed) {
  const WriteRow& row = GetParam();
  TempDir dir;
  write_file(dir / "a.txt", row.input);
  const std::string later = row.old_arg + " later";
  write_file(dir / "b.txt", later);
  FaultyPlatform p;
  row.arm(p);
  const size_t descriptors = open_descriptors();
  auto outcome = run_in(dir.path(), p, {row.old_arg, row.new_arg, "*.txt"}, 4096);
  EXPECT_EQ(open_descriptors(), descriptors);
  std::string expected = line::pattern("*.TXT");
  if (row.header_shown) expected += header("a.txt", row.old_arg, row.new_arg);
  expected += row.error + summary(0, row.old_arg, row.new_arg);
  EXPECT_EQ(from_pattern_line(p.out), expected);
  EXPECT_EQ(outcome.status, 1);
  // The file untouched, its work file deleted, the later file not reached
  // (readers may have looked at it ahead, but nothing was made for it).
  EXPECT_EQ(snapshot(dir.path()), (Files{{"a.txt", row.input}, {"b.txt", later}}));
  // One work file made for a.txt (readers ahead may make one for b.txt too,
  // which has no name and goes with its descriptor).
  if (test_workers() == 1) {
    EXPECT_EQ(p.calls(Call::create_unnamed), 1);
  }
  EXPECT_GE(p.calls(Call::create_unnamed), 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, CopyWrites, ::testing::ValuesIn(write_rows()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The same inputs without a failure change the file as expected, so the rows
// above fail where they say and not somewhere else.
TEST(CopyWrites, InputsChangeCleanlyWithoutFailure) {
  for (const auto& row : write_rows()) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    write_file(dir / "a.txt", row.input);
    FaultyPlatform p;
    auto outcome = run_in(dir.path(), p, {row.old_arg, row.new_arg, "a.txt"}, 4096);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(snapshot(dir.path()),
              (Files{{"a.txt", replace_all(row.input, row.old_arg, row.new_arg)}}));
  }
}

// The file is cut short while its first bytes are copied by the kernel: the
// copy would not be complete, and the file is not what was read, so nothing
// is swapped and the work file goes.
TEST(PrefixCopy, FileCutShortDuringKernelCopyIsAChange) {
  TempDir dir;
  write_file(dir / "a.txt", std::string(8192, 'x') + "one");
  FaultyPlatform p;
  p.on(Call::copy_file_range, 1, [&] { ASSERT_EQ(::truncate((dir / "a.txt").c_str(), 100), 0); });
  auto outcome = run_in(dir.path(), p, {"one", "1", "*.txt"}, 4096);
  EXPECT_EQ(from_pattern_line(p.out), line::pattern("*.TXT") + line::changed_by_another("a.txt") +
                                          line::unchanged("a.txt") + summary(0));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(snapshot(dir.path()), (Files{{"a.txt", std::string(100, 'x')}}));
}

// Another program puts a file of its own under the work name between the
// swap's checks and its rename (a second run that took the work name for an
// entry, and whose copy may hold only part of the work file): that file is
// not left standing in for this one. The file is put back from its backup
// as it was, and the run says that another program changed it.
// Another program puts a file under the work name in the instant before the
// swap. The exchange (or the rename) then puts that file at the file's name,
// where it is found right after. It stays there: a file that another
// program put at the name in that instant (a save by rename) looks the same
// and must not be moved. The old content stays too, under the work name
// (or the backup's), and the run says so.
TEST(CheckedSwap, AFilePutUnderTheWorkNameBeforeTheSwapIsNotSwappedIn) {
  for (const bool unnamed : {true, false}) {
    for (const bool exchange : {true, false}) {
      SCOPED_TRACE(std::string(unnamed ? "unnamed" : "named") +
                   (exchange ? ", exchange" : ", three steps"));
      TempDir dir;
      write_file(dir / "a.txt", "one two one");
      FaultyPlatform p;
      p.refuse_unnamed = !unnamed;
      p.refuse_exchange = !exchange;
      bool put = false;
      p.on(exchange ? Call::exchange : Call::rename, 1, [&] {
        // The work file is the name beside a.txt that holds the new bytes.
        for (const auto& name : list_dir(dir.path())) {
          if (name == "a.txt" || read_file(dir / name) != "1 two 1") continue;
          write_file(dir / "other", "1 tw");
          put = ::rename((dir / "other").c_str(), (dir / name).c_str()) == 0;
        }
      });
      auto outcome = run_in(dir.path(), p, {"one", "1", "*.txt"}, 4096);
      ASSERT_TRUE(put) << "no work file was found under its name at the swap";
      EXPECT_EQ(from_pattern_line(p.out), line::pattern("*.TXT") + header("a.txt") +
                                              line::changed_by_another("a.txt") +
                                              line::unchanged("a.txt") + summary(0));
      EXPECT_EQ(outcome.status, 1);
      const Files left = {{exchange ? "_15.AAA" : "_15.AAB", "one two one"}, {"a.txt", "1 tw"}};
      EXPECT_EQ(snapshot(dir.path()), left);
    }
  }
}

// A part-stored final write-out followed by a failure: the close line names a
// full disk whatever the second call said.
TEST(CommitWrites, ShortFinalWriteThenFailureIsDiskFull) {
  TempDir dir;
  write_file(dir / "a.txt", "one two one");
  FaultyPlatform p;
  p.short_write(Call::write, 1, EIO);
  auto outcome = run_in(dir.path(), p, {"one", "1", "*.txt"}, 4096);
  EXPECT_EQ(from_pattern_line(p.out),
            line::pattern("*.TXT") + header("a.txt") + line::err_close("No space left on device"));
  EXPECT_EQ(outcome.status, 1);
  // The work file, holding only the part that was stored, is deleted.
  EXPECT_EQ(snapshot(dir.path()), (Files{{"a.txt", "one two one"}}));
}

}  // namespace
}  // namespace zt::test
