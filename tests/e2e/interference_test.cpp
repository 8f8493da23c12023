// Another process changes a file while the command works on it: cut short or
// grown during the copy, shrunk or replaced by something else between the
// listing and the open. Nothing may crash or hang, nothing is read that the
// file does not hold, and a file that changed after its open is never
// replaced: the run says so and the file keeps what the other program made
// of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "expected_lines.h"
#include "test_support.h"

namespace zt::test {
namespace {

using platform::Call;

const std::string kOld = "NEEDLE";
const std::string kNew = "pin";  // shorter, so the size tells how much was copied

// Filler that never holds the search string (lower case only).
char filler(uint64_t i) { return static_cast<char>('a' + (i % 251) % 26); }

// The search string, then filler up to `size` bytes.
std::string original(size_t size) {
  std::string s = kOld;
  for (size_t i = s.size(); i < size; ++i) s += filler(i);
  return s;
}

// Writes original(size) without holding it in memory.
void write_large(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::vector<char> buf(1 << 20);
  for (uint64_t off = 0; off < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
    for (size_t j = 0; j < n; ++j) buf[j] = filler(off + j);
    if (off == 0) std::memcpy(buf.data(), kOld.data(), kOld.size());
    ASSERT_EQ(::write(fd, buf.data(), n), static_cast<ssize_t>(n));
    off += n;
  }
  ::close(fd);
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The first `n` bytes of a file.
std::string first_bytes(const std::string& path, size_t n) {
  std::string out(n, '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  ssize_t got = ::pread(fd, out.data(), n, 0);
  ::close(fd);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

// Calls `act` once the command's work file exists in `dir`: open without a
// name, or under a generated one where the file system cannot make that.
std::thread when_work_file_appears(const std::string& dir, std::atomic<bool>& seen,
                                   const std::function<void()>& act) {
  return std::thread([dir, &seen, act] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      bool made = unnamed_files_open(0, dir) > 0;
      for (const auto& n : list_dir(dir)) made = made || n[0] == '_';
      if (made) {
        act();
        seen = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
}

constexpr uint64_t kLarge = 200ull << 20;

// What a run that met a change prints for the file, and how it ends: the
// file's header line, the change, the file named unchanged, and a summary
// that counts nothing.
void expect_reported_as_changed(const ProcessResult& r, const std::string& file) {
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find(line::changed_by_another(file)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(line::unchanged(file)), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(" TIME"), std::string::npos) << "nothing was swapped in\n" << r.out;
}

TEST(FileChangedDuringCopy, CutToHalfWhileCopiedIsLeftAsCut) {
  TempDir dir;
  const std::string path = dir / "big.dat";
  write_large(path, kLarge);
  std::atomic<bool> seen{false};
  auto t = when_work_file_appears(dir.path(), seen,
                                  [&] { ASSERT_EQ(::truncate(path.c_str(), kLarge / 2), 0); });
  ProcessOptions o;
  o.timeout_seconds = 120;  // a hang ends as a kill, and fails below
  auto r = run_zt({kOld, kNew, "*.dat"}, dir.path(), o);
  t.join();
  ASSERT_TRUE(seen) << "the work file never appeared";
  ASSERT_EQ(r.signal, 0) << r.out;
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"big.dat"});
  // The copy met the end before the size the file had when it was opened:
  // nothing is swapped in, and the file is what the other program left.
  expect_reported_as_changed(r, "big.dat");
  EXPECT_EQ(file_size(path), kLarge / 2);
  EXPECT_EQ(first_bytes(path, kOld.size()), kOld) << "its first occurrence is still there";
}

TEST(FileChangedDuringCopy, GrownWhileCopiedIsLeftAsGrown) {
  TempDir dir;
  const std::string path = dir / "big.dat";
  write_large(path, kLarge);
  const std::string appended = "tail-" + kOld + "-end";
  std::atomic<bool> seen{false};
  auto t = when_work_file_appears(dir.path(), seen, [&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, appended.data(), appended.size()), static_cast<ssize_t>(appended.size()));
    ::close(fd);
  });
  auto r = run_zt({kOld, kNew, "*.dat"}, dir.path());
  t.join();
  ASSERT_TRUE(seen);
  ASSERT_EQ(r.signal, 0);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"big.dat"});
  // Whether or not the copy read the appended bytes, the file is not what
  // was opened any more: it keeps every byte the other program wrote.
  expect_reported_as_changed(r, "big.dat");
  EXPECT_EQ(file_size(path), kLarge + appended.size());
}

// Runs `act` inside the copy's read of the nth block of the file: its first
// pread is the file's look, and the copy then reads by offset, the block of
// the first occurrence (here always the first) again first.
void inside_copy_read(platform::FaultyPlatform& p, long n, const std::function<void()>& act) {
  p.on_at(Call::pread, "f.dat", n + 1, act);
}

// Runs `act` inside the open of the file named `name`, whoever opens it.
void inside_open_of(platform::FaultyPlatform& p, const std::string& name,
                    const std::function<void()>& act) {
  auto done = std::make_shared<bool>(false);
  p.set_hook([=](Call c, long, const char* path, size_t*) {
    if (c == Call::open_read && !*done && std::string(path).ends_with(name)) {
      *done = true;
      act();
    }
    return 0;
  });
}

// The same in-process, with the change made inside a chosen call so that it
// falls exactly where the test wants it.
class ChangedInsideACall : public ::testing::Test {
 protected:
  void SetUp() override { ::alarm(60); }  // a hang ends the test binary
  void TearDown() override { ::alarm(0); }
  TempDir dir;
};

// What an in-process run that met a change prints for the file.
void expect_reported_as_changed(const cli::Outcome& o, const std::string& out,
                                const std::string& file) {
  EXPECT_EQ(o.status, 1) << out;
  EXPECT_NE(out.find(line::changed_by_another(file)), std::string::npos) << out;
  EXPECT_NE(out.find(line::unchanged(file)), std::string::npos) << out;
  EXPECT_EQ(out.find(" TIME"), std::string::npos) << "nothing was swapped in\n" << out;
}

TEST_F(ChangedInsideACall, CutShortDuringTheCopyOfBlocks) {
  const size_t size = size_t{256} * 1024, cut = size / 2;
  // 4096-byte blocks: the copy's read n starts at byte 4096 * (n - 1). Cut
  // while the copy is before, at and past the new end.
  for (long nth_read : {3L, 33L, 40L}) {
    SCOPED_TRACE(nth_read);
    const std::string orig = original(size);
    write_file(dir / "f.dat", orig);
    platform::FaultyPlatform p;
    inside_copy_read(p, nth_read, [&] {
      ASSERT_EQ(::truncate((dir / "f.dat").c_str(), static_cast<off_t>(cut)), 0);
    });
    auto o = run_in(dir.path(), p, {kOld, kNew, "f.dat"}, 4096);
    expect_reported_as_changed(o, p.out, "f.dat");
    EXPECT_EQ(read_file(dir / "f.dat"), orig.substr(0, cut));
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"f.dat"});
  }
}

TEST_F(ChangedInsideACall, CutShortWhileTheBytesBeforeTheFirstOccurrenceAreCopied) {
  // The first occurrence lies far in; the bytes before it are copied when it
  // is found. Cut meanwhile, the file is not what was read any more.
  std::string orig(size_t{64} * 1024, 'x');
  orig += kOld;
  for (bool by_kernel : {true, false}) {
    SCOPED_TRACE(by_kernel);
    write_file(dir / "f.dat", orig);
    platform::FaultyPlatform p;
    auto cut = [&] { ASSERT_EQ(::truncate((dir / "f.dat").c_str(), 1000), 0); };
    bool refused = false;  // lives as long as the hook that sets it
    if (by_kernel) {
      p.on(Call::copy_file_range, 1, cut);
    } else {
      // The copy by hand: its first pread comes right after the kernel
      // copy was refused.
      p.fail(Call::copy_file_range, 1, EXDEV);
      p.set_hook([&](Call call, long, const char*, size_t*) {
        if (call == Call::copy_file_range) refused = true;
        if (call == Call::pread && refused) {
          refused = false;
          cut();
        }
        return 0;
      });
    }
    auto o = run_in(dir.path(), p, {kOld, kNew, "f.dat"}, 4096);
    expect_reported_as_changed(o, p.out, "f.dat");
    EXPECT_EQ(read_file(dir / "f.dat"), orig.substr(0, 1000));
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"f.dat"});
  }
}

TEST_F(ChangedInsideACall, GrownDuringTheCopyIsLeftAsGrown) {
  const std::string orig = original(size_t{64} * 1024);
  write_file(dir / "f.dat", orig);
  const std::string more = "..." + kOld + "...";
  platform::FaultyPlatform p;
  inside_copy_read(p, 5, [&] {
    int fd = ::open((dir / "f.dat").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    ::close(fd);
  });
  auto o = run_in(dir.path(), p, {kOld, kNew, "f.dat"}, 4096);
  expect_reported_as_changed(o, p.out, "f.dat");
  EXPECT_EQ(read_file(dir / "f.dat"), orig + more);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"f.dat"});
}

TEST_F(ChangedInsideACall, ShrunkBetweenListingAndOpen) {
  const std::string orig = "abc" + kOld + "def" + kOld + "ghi";
  struct Case {
    size_t keep;
    bool changed;
  };
  for (Case c : {Case{12, true}, Case{5, false}, Case{0, false}}) {
    SCOPED_TRACE(c.keep);
    write_file(dir / "f.dat", orig);
    platform::FaultyPlatform p;
    inside_open_of(p, "f.dat", [&] {
      ASSERT_EQ(::truncate((dir / "f.dat").c_str(), static_cast<off_t>(c.keep)), 0);
    });
    auto o = run_in(dir.path(), p, {kOld, kNew, "*.dat"});
    EXPECT_EQ(o.status, 0) << p.out;
    std::string now = orig.substr(0, c.keep);
    EXPECT_EQ(read_file(dir / "f.dat"), replace_all(now, kOld, kNew));
    EXPECT_EQ(p.out.find(" TIME") != std::string::npos, c.changed) << p.out;
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"f.dat"});
  }
}

TEST_F(ChangedInsideACall, ReplacedByFifoOrDirectoryBetweenListingAndOpenIsPassedOver) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    write_file(d / "a.dat", "x" + kOld);
    write_file(d / "b.dat", "y" + kOld);
    platform::FaultyPlatform p;
    inside_open_of(p, "a.dat", [&] {
      ASSERT_EQ(::unlink((d / "a.dat").c_str()), 0);
      c.make(d / "a.dat");
    });
    auto o = run_in(d.path(), p, {kOld, kNew, "*.dat"});
    // a.dat is passed over; b.dat is still done.
    EXPECT_EQ(o.status, 0) << p.out;
    EXPECT_EQ(p.out, line::pattern("*.DAT") + line::replacing(kOld, kNew, "b.dat", 1) +
                         line::summary(kOld, kNew, 1, "*.DAT"));
    EXPECT_EQ(read_file(d / "b.dat"), "y" + kNew);
    EXPECT_EQ(list_dir(d.path()), (std::vector<std::string>{"a.dat", "b.dat"}));
  }
}

TEST_F(ChangedInsideACall, ReplacedBySymlinkBetweenListingAndOpenIsNeverFollowed) {
  TempDir outside;
  write_file(outside / "target", "keep " + kOld);
  write_file(dir / "a.dat", "x" + kOld);
  platform::FaultyPlatform p;
  inside_open_of(p, "a.dat", [&] {
    ASSERT_EQ(::unlink((dir / "a.dat").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "target").c_str(), (dir / "a.dat").c_str()), 0);
  });
  auto o = run_in(dir.path(), p, {kOld, kNew, "*.dat"});
  // Refused at the open, with the system's reason, and the run ends there.
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(p.out.find(" >> while getting file handle for a.dat.\n"), std::string::npos) << p.out;
  EXPECT_EQ(read_file(outside / "target"), "keep " + kOld);
  EXPECT_EQ(list_dir(outside.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.dat"});
}

}  // namespace
}  // namespace zt::test
