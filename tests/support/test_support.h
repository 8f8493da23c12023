// Shared helpers of the tests: scratch directories, files, running the
// command as a process or in-process.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "cli/app.h"
#include "faulty_platform.h"
#include "run/directory.h"

namespace zt::test {

// A scratch directory, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// Names in a directory (not "." and ".."), sorted.
std::vector<std::string> list_dir(const std::string& dir);
void remove_tree(const std::string& path);
// Descriptors open in this process now: a run must close all it opened.
size_t open_descriptors();
// How many files without a name (a work file not yet swapped in) process
// `pid` holds open in `dir`; with `pid` 0, every process whose current
// directory is `dir`.
size_t unnamed_files_open(pid_t pid, const std::string& dir);
// Whether the file system of `dir` makes files without a name (O_TMPFILE).
// Where it refuses, a run makes each work file under its generated name, and
// that name is in the directory for the whole of the file's copy.
bool makes_unnamed_files(const std::string& dir);
// Whether the file system of `dir` can exchange two names in one step
// (renameat2 RENAME_EXCHANGE), as the swap does where it can.
bool exchanges_names(const std::string& dir);

// Files with holes. write_with_holes() writes only the blocks of `bytes` that
// are not all zero bytes and leaves the others holes (the size set by
// ftruncate); stored_ranges() is what SEEK_DATA and SEEK_HOLE say the file
// stores, [start, end) in order; reports_holes() whether the file system of
// `dir` keeps and reports holes at all.
using Ranges = std::vector<std::pair<off_t, off_t>>;
void write_with_holes(const std::string& path, const std::string& bytes, size_t block = 4096);
Ranges stored_ranges(const std::string& path);
bool reports_holes(const std::string& dir);

// The directory `path` ("" for the current one) held open, as a run holds
// the directory of a pattern; its path as messages print it is `path`.
DirectoryRef open_directory(platform::FileSystem& fs, const std::string& path);

// The bytes of naive_replace_all (oracles.h): every occurrence of `from`,
// leftmost first and without overlap, replaced by `to` (nothing for an
// empty `from`).
std::string replace_all(const std::string& s, const std::string& from, const std::string& to);

// The built command, and the built preview.
// The path of git as PATH finds it, "" where it is not installed.
std::string git_program();

std::string zt_binary();
std::string zt_preview_binary();

struct ProcessResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;   // the signal that ended it, or 0
};

struct ProcessOptions {
  std::string cwd;               // "" = the test's own
  std::vector<std::string> env;  // extra NAME=VALUE entries
  bool new_session = true;       // no controlling terminal (as in CI)
  int timeout_seconds = 120;
};

// Runs a program with its arguments (args[0] is the program), standard input
// from /dev/null, and waits for it.
ProcessResult run_process(const std::vector<std::string>& args, const ProcessOptions& options = {});

// The command line for `git ARGS...` with what a test repository needs
// whatever the machine's configuration: a committer, local submodules, one
// name for the first branch.
std::vector<std::string> git_command(const std::string& git, const std::vector<std::string>& args);

// Runs build/zt with the given arguments (without the program name).
ProcessResult run_zt(const std::vector<std::string>& args, const std::string& cwd,
                     const ProcessOptions& options = {});

// Runs build/zt-preview with the given arguments (without the program name).
ProcessResult run_zt_preview(const std::vector<std::string>& args, const std::string& cwd,
                             const ProcessOptions& options = {});

// The readers of an in-process run: ZT_TEST_WORKERS, else 1 (the serial
// run). The suites that must hold for the parallel engine too run again with
// it set (tests/CMakeLists.txt).
unsigned test_workers();

// Runs the command in-process inside `cwd` on a test double; returns its
// outcome. The double's `out` holds what it printed. `workers` 0 takes
// test_workers(). `sharing`: how a walk serves later patterns.
cli::Outcome run_in(const std::string& cwd, platform::FaultyPlatform& platform,
                    const std::vector<std::string>& args, size_t block_size = kBlockSize,
                    unsigned workers = 0, const WalkSharing& sharing = {});

// Runs the preview in-process inside `cwd` on a test double; returns its exit
// status. The double's `out` and `err` hold what it printed on each.
// `workers` 0 is test_workers().
int preview_in(const std::string& cwd, platform::FaultyPlatform& platform,
               const std::vector<std::string>& args, size_t block_size = kBlockSize,
               unsigned workers = 0, const WalkSharing& sharing = {});

}  // namespace zt::test
