#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/build_stamp.h"
#include "test_support.h"
#include "usage_screen.h"

namespace zt::test {
namespace {

using platform::Call;
using platform::KeyResult;

// Passes every call to a FaultyPlatform and records what standard output had
// received when the key wait began: the prompt must be showing by then.
class KeyWaitProbe final : public platform::Platform {
 public:
  explicit KeyWaitProbe(platform::FaultyPlatform& f) : f_(f) {}
  std::string shown_at_wait;

  int open_read(const char* path) override { return f_.open_read(path); }
  int check_writable(const char* path) override { return f_.check_writable(path); }
  int create_exclusive(const char* path) override { return f_.create_exclusive(path); }
  int fstat(int fd, platform::FileInfo* info) override { return f_.fstat(fd, info); }
  int lstat(const char* path, platform::FileInfo* info) override { return f_.lstat(path, info); }
  int stat(const char* path, platform::FileInfo* info) override { return f_.stat(path, info); }
  ssize_t read(int fd, void* buf, size_t n) override { return f_.read(fd, buf, n); }
  ssize_t pread(int fd, void* buf, size_t n, off_t offset) override {
    return f_.pread(fd, buf, n, offset);
  }
  ssize_t write(int fd, const void* buf, size_t n) override { return f_.write(fd, buf, n); }
  ssize_t writev(int fd, const struct iovec* iov, int count) override {
    return f_.writev(fd, iov, count);
  }
  ssize_t copy_file_range(int in, off_t* offset, int out, size_t n) override {
    return f_.copy_file_range(in, offset, out, n);
  }
  int fchmod(int fd, mode_t mode) override { return f_.fchmod(fd, mode); }
  int fchown(int fd, uid_t uid, gid_t gid) override { return f_.fchown(fd, uid, gid); }
  int fdatasync(int fd) override { return f_.fdatasync(fd); }
  int close(int fd) override { return f_.close(fd); }
  void advise_sequential(int fd) override { f_.advise_sequential(fd); }
  void start_writeback(int fd, off_t offset, off_t length) override {
    f_.start_writeback(fd, offset, length);
  }
  int link(const char* from, const char* to) override { return f_.link(from, to); }
  int rename(const char* from, const char* to) override { return f_.rename(from, to); }
  int rename_noreplace(const char* from, const char* to) override {
    return f_.rename_noreplace(from, to);
  }
  int unlink(const char* path) override { return f_.unlink(path); }
  bool exists(const char* path) override { return f_.exists(path); }
  int list_directory(const char* dir, std::vector<std::string>* names) override {
    return f_.list_directory(dir, names);
  }
  long process_id() override { return f_.process_id(); }
  ssize_t write_stdout(const void* buf, size_t n) override { return f_.write_stdout(buf, n); }
  bool stdout_is_terminal() override { return f_.stdout_is_terminal(); }
  KeyResult wait_for_key() override {
    shown_at_wait = f_.out;
    return f_.wait_for_key();
  }
  void install_interrupt_handler() override { f_.install_interrupt_handler(); }
  bool interrupt_requested() override { return f_.interrupt_requested(); }
  void block_signals() override { f_.block_signals(); }
  void unblock_signals() override { f_.unblock_signals(); }

 private:
  platform::FaultyPlatform& f_;
};

std::string expected_for(const std::string& printed) {
  return expected_usage_screen(cli::kBuildDate, cli::kBuildTime, publisher_lines(printed));
}

TEST(UsageScreen, FewerThanThreeArgumentsShowTheWholeScreen) {
  const std::vector<std::vector<std::string>> arg_sets = {
      {}, {"old"}, {"old", "new"}, {"\\x5g", "\\x"}, {"", ""}};
  for (const auto& args : arg_sets) {
    for (KeyResult key : {KeyResult::key, KeyResult::no_terminal}) {
      SCOPED_TRACE(std::to_string(args.size()) + " arguments" +
                   (key == KeyResult::key ? ", a key pressed" : ", no terminal"));
      TempDir dir;
      write_file(dir / "a.txt", "old");
      platform::FaultyPlatform p;
      p.key = key;
      cli::Outcome o = run_in(dir.path(), p, args);
      EXPECT_EQ(o.status, 0);
      EXPECT_FALSE(o.interrupted);
      const auto publisher = publisher_lines(p.out);
      ASSERT_EQ(publisher.size(), 3u);
      for (const auto& line : publisher) {
        EXPECT_FALSE(line.empty());
        EXPECT_EQ(line.find('\r'), std::string::npos);
      }
      EXPECT_EQ(p.out, expected_for(p.out));
      EXPECT_EQ(p.waits, 1) << "one key wait";
      // Nothing decoded, nothing listed or opened.
      EXPECT_EQ(p.total_calls(), 0);
      EXPECT_EQ(read_file(dir / "a.txt"), "old");
      EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.txt"});
    }
  }
}

TEST(UsageScreen, BannerCarriesTheBuildStamp) {
  platform::FaultyPlatform p;
  TempDir dir;
  run_in(dir.path(), p, {});
  const std::string banner =
      "\nVARNOK v2.0 (for OS/2) - " + std::string(cli::kBuildDate) + " " + cli::kBuildTime + "\n";
  EXPECT_EQ(p.out.substr(0, banner.size()), banner);
  // The stamp has the compiler's form: "Mmm dd yyyy" and "hh:mm:ss".
  EXPECT_EQ(std::string(cli::kBuildDate).size(), 11u);
  EXPECT_EQ(std::string(cli::kBuildTime).size(), 8u);
}

TEST(UsageScreen, ThePromptShowsBeforeTheKeyWait) {
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "not a terminal");
    platform::FaultyPlatform p;
    p.terminal = terminal;
    p.key = KeyResult::key;
    KeyWaitProbe probe(p);
    cli::Outcome o = cli::run_command(probe, {"zt"});
    EXPECT_EQ(o.status, 0);
    const std::string prompt = std::string(24, ' ') + "<< PRESS ANY KEY FOR USAGE >>";
    ASSERT_GE(probe.shown_at_wait.size(), prompt.size());
    EXPECT_EQ(probe.shown_at_wait.substr(probe.shown_at_wait.size() - prompt.size()), prompt)
        << "what had been written when the wait began must end in the prompt";
    EXPECT_EQ(p.out, expected_for(p.out));
  }
}

}  // namespace
}  // namespace zt::test
