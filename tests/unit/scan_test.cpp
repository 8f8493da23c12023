// The scan of a file hands its sink every byte from the block of the first
// occurrence on, once and in order, as pieces or as occurrences; handing
// over every byte, or scanning a range by offset, gives what a naive
// replace-all of those bytes gives; a sink can stop it at the first
// occurrence.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "faulty_platform.h"
#include "oracles.h"
#include "search/scan.h"
#include "search/split_scan.h"
#include "test_support.h"

namespace zt::search {
namespace {

// Rebuilds the bytes the scan hands over, each occurrence replaced.
class Collect final : public MatchSink {
 public:
  Collect(std::string replacement, bool go_on)
      : replacement_(std::move(replacement)), go_on_(go_on) {}

  Next first_match(off_t block_offset) override {
    first_block = block_offset;
    return go_on_ ? Next::go_on : Next::stop;
  }
  Next bytes(const uint8_t* data, size_t n, Piece) override {
    if (fail_after >= 0 && out.size() + n > static_cast<size_t>(fail_after)) return Next::fail;
    out.append(reinterpret_cast<const char*>(data), n);
    return Next::go_on;
  }
  Next match() override {
    out += replacement_;
    ++count;
    return Next::go_on;
  }
  Next match_run(size_t n) override {
    for (size_t i = 0; i < n; ++i) out += replacement_;
    count += n;
    return Next::go_on;
  }
  Next after_read() override {
    ++reads;
    return reads == stop_at_read ? Next::stop : Next::go_on;
  }

  std::string out;
  uint64_t count = 0;
  off_t first_block = -1;
  long reads = 0;
  long stop_at_read = -1;  // after_read stops the scan at this read
  long fail_after = -1;    // bytes() fails once this many bytes would be exceeded

 private:
  std::string replacement_;
  bool go_on_;
};

class Scan : public ::testing::Test {
 protected:
  ScanResult scan(const std::string& bytes, const std::string& needle, Collect& sink,
                  const ScanRange& range = {}) {
    test::write_file(dir / "f", bytes);
    int fd = p.open_read(platform::kCurrentDirectory, (dir / "f").c_str());
    EXPECT_GE(fd, 0);
    Searcher searcher(reinterpret_cast<const uint8_t*>(needle.data()), needle.size());
    ScanResult r = scan_file(p, fd, searcher, buffer, sink, range);
    p.close(fd);
    return r;
  }

  test::TempDir dir;
  platform::FaultyPlatform p;
  AlignedBuffer buffer{kHeldRoom + 4096};
};

// Text over a small alphabet, so that whole and partial occurrences are
// common and fall across the 4096-byte blocks.
std::string random_text(std::mt19937& rng, size_t n) {
  std::string s(n, 'a');
  for (auto& c : s) c = "aab\n"[rng() % 4];
  return s;
}

TEST_F(Scan, EveryByteGivesTheNaiveReplaceAll) {
  std::mt19937 rng(7);
  const std::string needles[] = {"a", "ab", "aab", "b\na", std::string(255, 'a')};
  for (const std::string& needle : needles) {
    SCOPED_TRACE(needle);
    std::string text = random_text(rng, 20000);
    Collect sink("<>", true);
    ScanRange all;
    all.every_byte = true;
    ASSERT_TRUE(scan(text, needle, sink, all).ok);
    auto want = test::naive_replace_all(text, needle, "<>");
    EXPECT_EQ(sink.out, want.bytes);
    EXPECT_EQ(sink.count, want.count);
    EXPECT_EQ(sink.first_block, -1) << "no first_match when every byte is handed over";
  }
}

TEST_F(Scan, FromTheFirstOccurrencesBlockOn) {
  // The occurrence in the third block: what the sink gets is the file from
  // that block's start (held bytes included), replaced.
  std::string text(10000, 'x');
  text.replace(9000, 3, "abc");
  Collect sink("!", true);
  ASSERT_TRUE(scan(text, "abc", sink).ok);
  ASSERT_EQ(sink.first_block, 8192);
  EXPECT_EQ(sink.out, test::naive_replace_all(text.substr(8192), "abc", "!").bytes);
  EXPECT_EQ(sink.count, 1u);
}

TEST_F(Scan, ARangeByOffsetFindsWhatTheWholeScanFindsThere) {
  std::mt19937 rng(11);
  const std::string text = random_text(rng, 30000);
  const std::string needle = "aab";
  for (off_t from : {0, 1, 4095, 4096, 12345}) {
    for (off_t to : {off_t{-1}, off_t{20000}, from + 1}) {
      // Start and end only where no occurrence spans, as a caller does.
      auto spans = [&](off_t at) {
        for (off_t s = std::max<off_t>(0, at - 2); s < at; ++s)
          if (text.compare(static_cast<size_t>(s), 3, needle) == 0) return true;
        return false;
      };
      if (spans(from) || (to >= 0 && spans(to))) continue;
      SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
      Collect sink("#", true);
      ScanRange range;
      range.from = from;
      range.to = to;
      range.by_offset = true;
      range.every_byte = true;
      ASSERT_TRUE(scan(text, needle, sink, range).ok);
      const size_t end = to < 0 ? text.size() : static_cast<size_t>(to);
      const std::string part =
          text.substr(static_cast<size_t>(from), end - static_cast<size_t>(from));
      EXPECT_EQ(sink.out, test::naive_replace_all(part, needle, "#").bytes);
      EXPECT_EQ(p.calls(platform::Call::read), 0) << "by offset only";
    }
  }
}

// A read that gives less than it asked and ends at the size fstat gave is
// the end: no read more to see it. Anywhere else (a file grown or shrunk
// since, or no size known) the scan reads on to the read that gives nothing.
TEST_F(Scan, AShortReadAtTheKnownSizeIsTheEnd) {
  struct Case {
    const char* name;
    size_t size;
    off_t known;
    long reads;
    bool cut_short;  // it ended before the size it had
  };
  const Case cases[] = {
      {"short last block at the size", 10000, 10000, 3, false},
      {"whole blocks: the last read is not short", 8192, 8192, 3, false},
      {"grown since fstat", 10000, 6000, 4, false},
      {"shrunk since fstat", 5000, 9000, 3, true},
      {"no size known", 10000, -1, 4, false},
      {"empty", 0, 0, 1, false},
  };
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = random_text(rng, c.size);
    Collect sink("<>", true);
    ScanRange range;
    range.every_byte = true;
    range.known_size = c.known;
    const long before = p.calls(platform::Call::read);
    const ScanResult r = scan(text, "aab", sink, range);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(sink.out, test::naive_replace_all(text, "aab", "<>").bytes);
    EXPECT_EQ(p.calls(platform::Call::read) - before, c.reads);
    EXPECT_EQ(r.cut_short, c.cut_short);
  }
}

TEST_F(Scan, ASinkStopsTheScanAtTheFirstOccurrence) {
  std::string text(20000, 'x');
  text.replace(5000, 2, "ab");
  text.replace(15000, 2, "ab");
  Collect sink("-", false);
  ScanResult r = scan(text, "ab", sink);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.at_first);
  EXPECT_EQ(sink.first_block, 4096);
  EXPECT_EQ(sink.out, "") << "nothing handed over after the stop";
  EXPECT_EQ(sink.count, 0u);
  EXPECT_EQ(p.calls(platform::Call::read), 2) << "no block read after the first occurrence's";
}

// A sink that fails or stops ends the scan there and says so; nothing more
// is handed over, and no block is read after it.
TEST_F(Scan, ASinkThatFailsOrStopsEndsItThere) {
  std::string text(20000, 'x');
  text.replace(100, 2, "ab");
  {
    Collect sink("-", true);
    sink.fail_after = 5000;
    ScanResult r = scan(text, "ab", sink);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.sink_failed);
    EXPECT_FALSE(r.stopped);
    EXPECT_LE(sink.out.size(), 5000u);
    EXPECT_EQ(sink.reads, 2) << "the block that failed, and none after it";
  }
  {
    Collect sink("-", true);
    sink.stop_at_read = 3;
    ScanResult r = scan(text, "ab", sink);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.at_first);
    EXPECT_FALSE(r.sink_failed);
    EXPECT_EQ(sink.out, test::naive_replace_all(text.substr(0, 8192), "ab", "-").bytes)
        << "the blocks before the stop, whole";
  }
}

TEST_F(Scan, AFailedReadIsGivenBack) {
  p.fail(platform::Call::read, 2, EIO);
  Collect sink("-", true);
  ScanResult r = scan(std::string(9000, 'x'), "ab", sink);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, EIO);
}

}  // namespace
}  // namespace zt::search

namespace zt::search {
namespace {

// A large file split between threads stops where a scan of the whole file
// from its start stops: the block of the first occurrence, its held bytes
// and the bytes read behind them.
TEST(SplitScan, StopsWhereTheWholeScanStops) {
  test::TempDir dir;
  platform::FaultyPlatform p;
  const std::string needle = "aab";
  const size_t block = 4096;
  AlignedBuffer buffer(kHeldRoom + block);
  Searcher searcher(reinterpret_cast<const uint8_t*>(needle.data()), needle.size());
  std::mt19937 rng(3);
  bool held_seen = false;
  for (int round = 0; round < 60; ++round) {
    // 'a's before block and part boundaries give held bytes and occurrences
    // across them; some files have none.
    std::string text(40000 + rng() % 30000, 'x');
    for (int k = 0; k < 40; ++k) text[rng() % text.size()] = 'a';
    for (size_t edge = 4095; edge < text.size(); edge += 4096)
      if (rng() % 3 == 0) text.replace(edge - 1, 2, "aa");
    // Some rounds put the first occurrence across a block boundary, where it
    // begins in the held bytes, or across the boundary of two parts.
    if (round % 4 == 1)
      text.replace(4096 * (1 + rng() % 8) - 1 - rng() % 2, 3, needle);
    else if (round % 4 == 2)
      text.replace(text.size() / 4 - 1 - rng() % 2, 3, needle);
    else if (round % 4 == 3)
      text.replace(rng() % (text.size() - 3), 3, needle);
    SCOPED_TRACE(round);
    test::write_file(dir / "f", text);
    int fd = p.open_read(platform::kCurrentDirectory, (dir / "f").c_str());
    ASSERT_GE(fd, 0);
    struct Stopper final : MatchSink {
      Next first_match(off_t) override { return Next::stop; }
      Next bytes(const uint8_t*, size_t, Piece) override { return Next::go_on; }
      Next match() override { return Next::go_on; }
      Next match_run(size_t) override { return Next::go_on; }
      Next after_read() override { return Next::go_on; }
    } sink;
    ScanRange by_offset;
    by_offset.by_offset = true;
    ScanResult whole = scan_file(p, fd, searcher, buffer, sink, by_offset);
    ScanResult split;
    const std::atomic<bool> never{false};
    // Every other round the system gives no helper thread: the caller
    // searches every part itself.
    const bool threads = round % 2 == 0;
    const StartThread start = [&](std::thread* t, std::function<void()> body) {
      return threads && p.start_thread(t, std::move(body));
    };
    split_scan(p, start, fd, static_cast<off_t>(text.size()), searcher, block, 4, &split, never,
               5000);
    p.close(fd);
    EXPECT_EQ(split.ok, whole.ok);
    EXPECT_EQ(split.stopped, whole.stopped);
    EXPECT_EQ(split.at_first, whole.at_first);
    EXPECT_EQ(split.block_offset, whole.block_offset);
    EXPECT_EQ(split.block_held, whole.block_held);
    EXPECT_EQ(split.block_size, whole.block_size);
    held_seen = held_seen || whole.block_held > 0;
  }
  EXPECT_TRUE(held_seen) << "no round stopped in a block that begins with held bytes";
}

}  // namespace
}  // namespace zt::search
