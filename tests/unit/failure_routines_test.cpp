#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "report/messages.h"
#include "run/endings.h"
#include "run/failure_rows.h"
#include "run/run.h"
#include "test_support.h"

namespace zt {

namespace msg = report::msg;
namespace {

using platform::Call;

// Gives back a copy of the RunEnded that f throws, or nullopt when f returns normally, so a test
// can check both outcomes. Other exceptions pass through and fail the test.
template <class F>
std::optional<RunEnded> ends(F&& f) {
  try {
    f();
  } catch (const RunEnded& e) {
    return e;
  }
  return std::nullopt;
}

// Asks the kernel, not the stream object. The answer holds only until another open reuses the same
// number.
bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A file in process of a run, as the engine makes one: the pattern's
// directory and the entry's name, the run pointing at it.
struct FileFixture {
  FileFixture(Run& run, const std::string& dir, const std::string& name)
      : buffer(4096),
        file(run.platform, buffer, test::open_directory(run.platform, dir + "/"), name, 3) {
    run.file = &file;
  }
  AlignedBuffer buffer;
  FileInProcess file;
};

// What the run knows of its work file once it has made it.
void made_work_file(platform::FileSystem& fs, FileInProcess& file) {
  file.work_file_exists = true;
  ASSERT_EQ(fs.lstat(file.directory->fd(), file.work_name.c_str(), &file.work_info), 0);
}

// The close_files step, as the rows run it.
void close_files_step(Run& run) {
  constexpr Step kClose[] = {Step::close_files};
  run_steps(run, run.file, kClose, 1, false);
}

// A run with a file in process: its input open, a work file beside it, and
// an argument vector for which a summary would print (so that its absence
// shows).
class FailureRoutines : public ::testing::Test {
 protected:
  void SetUp() override {
    run.saved_argv = {"zt", "a", "b", "*"};
    run.pattern_index = 3;
    file.work_name = "_15.AAA";
    file.work_path = dir / "_15.AAA";
    test::write_file(file.input_path, "input bytes");
  }
  void open_streams() {
    in_fd = p.open_read(file.directory->fd(), file.name.c_str());
    ASSERT_GE(in_fd, 0);
    file.input.fd = in_fd;
    work_fd = p.create_exclusive(file.directory->fd(), file.work_name.c_str());
    ASSERT_GE(work_fd, 0);
    file.work.attach(work_fd);
    made_work_file(p, file);
  }
  std::string printed() {
    run.console.flush();
    return p.out;
  }

  test::TempDir dir;
  platform::FaultyPlatform p;
  // The order of these members matters: the run needs the platform, and the fixture needs both the
  // run and the directory.
  zt::Run run{p, 4096};
  FileFixture fixture{run, dir.path(), "in.txt"};
  FileInProcess& file = fixture.file;
  int in_fd = -1;
  int work_fd = -1;
};

// The wording is spelled out here, not taken from report::msg, so a changed message constant makes
// the tests fail.
std::string close_line(std::string_view text) {
  return "\n\nERROR: << " + std::string(text) +
         " >> closing all open streams in 'close_files()'.\n\nAborting\n";
}

TEST_F(FailureRoutines, CloseFilesWithNothingOpenDoesNothing) {
  const long before = p.total_calls();
  EXPECT_EQ(close_files(p, file), 0);
  EXPECT_EQ(p.total_calls(), before);
  EXPECT_EQ(printed(), "");
}

TEST_F(FailureRoutines, CloseFilesWritesOutTheWorkFileAndClosesBoth) {
  open_streams();
  ASSERT_TRUE(file.work.append("buffered", 8));
  EXPECT_EQ(close_files(p, file), 0);
  EXPECT_EQ(test::read_file(file.work_path), "buffered");
  EXPECT_FALSE(file.input.is_open());
  EXPECT_FALSE(file.work.is_open());
  EXPECT_FALSE(fd_open(in_fd));
  EXPECT_FALSE(fd_open(work_fd));
  EXPECT_EQ(p.calls(Call::close), 2);
  // Called again once both are closed: nothing.
  EXPECT_EQ(close_files(p, file), 0);
  EXPECT_EQ(p.calls(Call::close), 2);
  EXPECT_EQ(printed(), "");
  EXPECT_FALSE(run.console.error_printed());
}

TEST_F(FailureRoutines, CloseFilesFailureReportsOnceAndEndsTheRunWithoutSummary) {
  struct Case {
    const char* name;
    Call call;
    long nth;
    bool every;
    int error;
    const char* text;
  };
  const Case cases[] = {
      {"first close fails", Call::close, 1, false, EBADF, "Bad file number"},
      {"second close fails", Call::close, 2, false, EIO, "unknown error"},
      {"both closes fail", Call::close, 1, true, EBADF, "Bad file number"},
      {"write-out fails", Call::write, 1, false, ENOSPC, "No space left on device"},
  };
  // close_files itself gives back the first failure and ends nothing; the
  // step of a row reports it and ends the run.
  for (bool as_step : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (as_step ? ", as the step of a row" : ", called alone"));
      test::TempDir d;
      platform::FaultyPlatform fp;
      if (c.every)
        fp.fail_from(c.call, c.nth, c.error);
      else
        fp.fail(c.call, c.nth, c.error);
      zt::Run r{fp, 4096};
      r.saved_argv = {"zt", "a", "b", "*"};
      r.pattern_index = 3;
      FileFixture f{r, d.path(), "in"};
      test::write_file(d / "in", "x");
      int fd_in = fp.open_read(f.file.directory->fd(), "in");
      int fd_work = fp.create_exclusive(f.file.directory->fd(), "_w");
      ASSERT_GE(fd_in, 0);
      ASSERT_GE(fd_work, 0);
      f.file.input.fd = fd_in;
      f.file.work.attach(fd_work);
      ASSERT_TRUE(f.file.work.append("pending", 7));
      if (as_step) {
        auto end = ends([&] { close_files_step(r); });
        ASSERT_TRUE(end);
        EXPECT_EQ(end->status, 1);
        EXPECT_FALSE(end->interrupted);
        EXPECT_EQ(fp.out, close_line(c.text)) << "one line, flushed, and no summary";
      } else {
        EXPECT_EQ(close_files(fp, f.file), c.error);
        r.console.flush();
        EXPECT_EQ(fp.out, "") << "nothing printed by the routine itself";
      }
      // Both descriptors are released even when one of them failed.
      EXPECT_EQ(fp.calls(Call::close), 2);
      EXPECT_FALSE(fd_open(fd_in));
      EXPECT_FALSE(fd_open(fd_work));
      EXPECT_FALSE(f.file.input.is_open());
      EXPECT_FALSE(f.file.work.is_open());
    }
  }
}

TEST_F(FailureRoutines, DeleteWorkFileWithoutAWorkFileTouchesNothing) {
  test::write_file(file.work_path, "not ours to delete");
  file.work_file_exists = false;
  delete_work_file(run, &file);
  EXPECT_EQ(p.calls(Call::unlink), 0);
  EXPECT_TRUE(test::file_exists(file.work_path));
  EXPECT_EQ(printed(), "");
}

TEST_F(FailureRoutines, DeleteWorkFileRemovesIt) {
  test::write_file(file.work_path, "w");
  made_work_file(p, file);
  delete_work_file(run, &file);
  EXPECT_FALSE(test::file_exists(file.work_path));
  EXPECT_FALSE(file.work_file_exists);
  EXPECT_EQ(printed(), "");
  // A second call has nothing left to delete.
  delete_work_file(run, &file);
  EXPECT_EQ(p.calls(Call::unlink), 1);
}

// Another program has put a file of its own under the work name: it is not
// the run's to remove, and nothing is reported, since the run's own work
// file is not there any more.
TEST_F(FailureRoutines, DeleteWorkFileLeavesWhatAnotherProgramPutUnderTheName) {
  test::write_file(file.work_path, "w");
  made_work_file(p, file);
  // The run's own work file lives on while it holds it; another program
  // renames a file of its own over the name.
  const int held = ::open(file.work_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  test::write_file(dir / "theirs", "another program's");
  ASSERT_EQ(::rename((dir / "theirs").c_str(), file.work_path.c_str()), 0);
  EXPECT_TRUE(delete_work_file(run, &file));
  EXPECT_EQ(p.calls(Call::unlink), 0);
  EXPECT_EQ(test::read_file(file.work_path), "another program's");
  EXPECT_FALSE(file.work_file_exists);
  EXPECT_EQ(printed(), "");
  ::close(held);
}

TEST_F(FailureRoutines, DeleteWorkFileFailureIsReportedAndTheRunGoesOn) {
  test::write_file(file.work_path, "w");
  made_work_file(p, file);
  p.fail(Call::unlink, 1, EACCES);
  EXPECT_FALSE(ends([&] { delete_work_file(run, &file); }));
  EXPECT_TRUE(test::file_exists(file.work_path));
  EXPECT_EQ(printed(),
            "\n\nERROR: << Permission denied >> deleting work file: " + file.work_path + ".\n\n");
  auto end = ends([&] { end_run(run, 0); });
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status, 1) << "an error line was printed";
}

TEST_F(FailureRoutines, FileUnchangedAndDiskFullLines) {
  report_file_unchanged(run, &file);
  report_disk_full(run);
  EXPECT_EQ(printed(), "\nFILE: " + file.input_path +
                           " was in process but un-modified.\n\n"
                           "\n(Probably out of disk space.)\n");
  EXPECT_FALSE(run.console.error_printed()) << "neither is an error line";
}

TEST_F(FailureRoutines, ErrorLineForm) {
  // The error text comes first, then the line's own values.
  set_last_error(run, ENOSPC);
  // ENOSPC is stored as 12, a number of the run's own that selects the error text.
  EXPECT_EQ(run.last_error, 12);
  // The first %s takes the text for last_error and the second takes dir/a.txt, so the list holds
  // one value fewer than the format has places.
  error_line(run, "\n\nERROR: << %s >> while getting file handle for %s.\n\n", {"dir/a.txt"});
  set_last_error(run, ENOENT);
  error_line(run, "\n\nERROR: << %s >> while re-naming work file: %s to original file name: %s.",
             {"dir/_15.AAA", "dir/a.txt"});
  set_last_error(run, EROFS);
  // EROFS has no number of its own, so it becomes -1 and prints as "unknown error".
  EXPECT_EQ(run.last_error, -1);
  error_line(run, msg::kErrCloseFiles);
  EXPECT_TRUE(run.console.error_printed());
  EXPECT_EQ(printed(),
            "\n\nERROR: << No space left on device >> while getting file handle for dir/a.txt.\n\n"
            "\n\nERROR: << No such file or directory >> while re-naming work file: dir/_15.AAA to "
            "original file name: dir/a.txt."
            "\n\nERROR: << unknown error >> closing all open streams in 'close_files()'.\n\n"
            "Aborting\n");
}

TEST_F(FailureRoutines, EndRunFlushesAndGivesTheStatus) {
  run.console.print("\nProcessing file pattern < %s >.", {"*"});
  EXPECT_EQ(p.out, "") << "standard output is a pipe here: fully buffered";
  auto end = ends([&] { end_run(run, 0); });
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status, 0);
  EXPECT_FALSE(end->interrupted);
  // Read directly, not through printed(), which would flush and hide a missing flush in end_run.
  EXPECT_EQ(p.out, "\nProcessing file pattern < * >.");

  // No error line was printed, so this 1 comes from the argument alone.
  auto asked = ends([&] { end_run(run, 1); });
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->status, 1);
}

TEST_F(FailureRoutines, EndRunAfterAnErrorLineGivesOne) {
  set_last_error(run, EIO);
  error_line(run, msg::kErrReading, {file.input_path});
  auto end = ends([&] { end_run(run, 0); });
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status, 1);
  EXPECT_EQ(p.out, "\n\nERROR: << unknown error >> while reading " + file.input_path + ".\n\n");
}

}  // namespace
}  // namespace zt
