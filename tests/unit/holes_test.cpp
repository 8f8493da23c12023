// Files with holes. The copy writes only what the original stores and the
// replacements: a hole stays a hole, shifted by what the replacements before
// it changed, and the bytes are those a copy of the same bytes written
// densely gives. The search reads no more of a hole than the strips beside
// the stored bytes, where an occurrence may reach, and finds what a search
// of the dense bytes finds. The new calls failing give their rows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "expected_lines.h"
#include "oracles.h"
#include "search/scan.h"
#include "search/split_scan.h"
#include "test_support.h"

namespace zt::test {
namespace {

using platform::Call;
using platform::FaultyPlatform;

// The block of the scratch file systems: the unit in which they store data.
constexpr off_t kFsBlock = 4096;
// The size of the small files below, and their blocks.
constexpr size_t k64KiB = size_t{64} << 10;
constexpr size_t k4KiB = 4096;

// A command-line argument that decodes to `bytes`.
std::string arg_of(const std::string& bytes) {
  std::string arg;
  for (unsigned char c : bytes) {
    if (c >= 0x21 && c <= 0x7e && c != '\\') {
      arg += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      arg += hex;
    }
  }
  return arg;
}

// The bytes of `size` zeros with `writes` put in at their offsets.
std::string layout(size_t size, const std::vector<std::pair<size_t, std::string>>& writes) {
  std::string s(size, '\0');
  for (const auto& [at, bytes] : writes) s.replace(at, bytes.size(), bytes);
  return s;
}

void add_range(Ranges* ranges, off_t from, off_t to) {
  if (from >= to) return;
  if (!ranges->empty() && ranges->back().second >= from) {
    ranges->back().second = std::max(ranges->back().second, to);
    return;
  }
  ranges->emplace_back(from, to);
}

// Where the changed file stores its bytes when the copy writes only what the
// original stores (`stored`) of the bytes that are no part of an occurrence,
// and the replacements: those ranges in the changed file's offsets, out to
// the file system's blocks. `read_through`: holes of the original that the
// copy writes as bytes (too short to skip, or holes where the string lies).
Ranges expected_stored(const std::string& in, const Ranges& stored, const std::string& old_s,
                       const std::string& new_s, const Ranges& read_through = {}) {
  Ranges written;
  off_t shift = 0;
  const auto unmatched = [&](size_t from, size_t to) {
    Ranges kept = stored;
    kept.insert(kept.end(), read_through.begin(), read_through.end());
    std::sort(kept.begin(), kept.end());
    for (const auto& [a, b] : kept) {
      const off_t lo = std::max<off_t>(a, static_cast<off_t>(from));
      const off_t hi = std::min<off_t>(b, static_cast<off_t>(to));
      if (lo < hi) add_range(&written, lo + shift, hi + shift);
    }
  };
  size_t at = 0;
  for (;;) {
    const size_t m = in.find(old_s, at);
    if (m == std::string::npos) break;
    unmatched(at, m);
    add_range(&written, static_cast<off_t>(m) + shift,
              static_cast<off_t>(m + new_s.size()) + shift);
    shift += static_cast<off_t>(new_s.size()) - static_cast<off_t>(old_s.size());
    at = m + old_s.size();
  }
  unmatched(at, in.size());
  const off_t size = static_cast<off_t>(in.size()) + shift;
  Ranges blocks;
  for (const auto& [a, b] : written)
    add_range(&blocks, a / kFsBlock * kFsBlock,
              std::min(size, (b + kFsBlock - 1) / kFsBlock * kFsBlock));
  return blocks;
}

std::string show(const Ranges& ranges) {
  std::string s;
  for (const auto& [a, b] : ranges) {
    s += '[';
    s += std::to_string(a);
    s += ',';
    s += std::to_string(b);
    s += ") ";
  }
  return s;
}

// ---------------------------------------------------------------------------
// Real files with holes, changed by a run.

struct SparseCase {
  const char* name;
  std::string bytes;  // the file's bytes; each block of zeros in them is a hole
  std::string old_s;
  std::string new_s;
  // Holes the copy writes as bytes: with a string of zero bytes only, every
  // hole from the first occurrence's block on.
  bool holes_read = false;
};

std::vector<SparseCase> sparse_cases() {
  const size_t MiB = size_t{1} << 20;
  const size_t KiB = 1024;
  return {
      {"InsideDataBetweenHoles",
       layout(MiB, {{256 * KiB + 100, "data KEY data"}, {768 * KiB, "more KEY"}}), "KEY",
       "LONGER KEY"},
      // The string ends in zero bytes: the occurrence ends inside the hole
      // behind the stored block.
      {"AcrossAnEdgeFromTheStoredSide", layout(MiB, {{128 * KiB - 3, "KEY"}, {512 * KiB, "KEY"}}),
       std::string("KEY\0\0\0", 6), "k"},
      // The string begins with zero bytes: the occurrence begins inside the
      // hole before the stored block.
      {"AcrossAnEdgeFromTheHoleSide", layout(MiB, {{256 * KiB, "KEY and more"}, {700 * KiB, "x"}}),
       std::string("\0\0\0\0KEY", 7), "[replaced]"},
      {"EndingInAHole", layout(MiB, {{0, "KEY at the start"}}), "KEY", "k"},
      {"StartingWithAHole", layout(MiB + 10, {{900 * KiB, "KEY"}, {MiB, "end KEY!!!"}}), "KEY",
       "KEYKEY"},
      {"OnlyZeroBytes", layout(64 * KiB, {{0, "abc"}, {40000, "def"}}), std::string("\0\0\0\0", 4),
       "Z", true},
      // Several occurrences before several holes, so that each hole is
      // shifted by what comes before it.
      {"ReplacementGrows",
       layout(MiB, {{0, "KEY KEY KEY"}, {300 * KiB, "KEY"}, {600 * KiB + 5, "KEY x KEY"}}), "KEY",
       "KEYKEYKEYKEY"},
      {"ReplacementShrinks",
       layout(MiB, {{0, "KEY KEY KEY"}, {300 * KiB, "KEY"}, {600 * KiB + 5, "KEY x KEY"}}), "KEY",
       "k"},
      {"Deletion",
       layout(MiB, {{10, "KEY KEY KEY"}, {300 * KiB, "KEY"}, {600 * KiB + 5, "KEY x KEY"}}), "KEY",
       "\x04"},
      // Large enough to be looked at in parts by the readers.
      {"LookedAtInParts",
       layout(40 * MiB, {{5 * MiB, "x"}, {17 * MiB - 2, "KEY"}, {33 * MiB, "KEY and KEY"}}), "KEY",
       "KEY!"},
  };
}

void PrintTo(const SparseCase& c, std::ostream* os) { *os << c.name; }

class SparseFiles : public ::testing::TestWithParam<SparseCase> {};

TEST_P(SparseFiles, KeepTheirHolesAndGetTheDenseBytes) {
  const SparseCase& c = GetParam();
  TempDir dir;
  if (!reports_holes(dir.path())) GTEST_SKIP() << "the scratch file system reports no holes";
  const bool deleting = c.new_s == "\x04";
  const std::string replacement = deleting ? "" : c.new_s;
  const std::string want = replace_all(c.bytes, c.old_s, replacement);
  ASSERT_NE(want, c.bytes) << "a case without an occurrence";
  for (const size_t block : {size_t{4096}, kBlockSize}) {
    SCOPED_TRACE("block " + std::to_string(block));
    write_with_holes(dir / "f.img", c.bytes);
    const Ranges before = stored_ranges(dir / "f.img");
    ASSERT_FALSE(before.empty());
    ASSERT_LT(before.size() * 2 * kFsBlock, c.bytes.size() + 2 * kFsBlock) << "no holes made";
    FaultyPlatform p;
    auto outcome = run_in(dir.path(), p,
                          {arg_of(c.old_s), deleting ? c.new_s : arg_of(c.new_s), "f.img"}, block);
    ASSERT_EQ(outcome.status, 0) << p.out;
    EXPECT_TRUE(read_file(dir / "f.img") == want) << "not the bytes of the dense copy";
    const Ranges after = stored_ranges(dir / "f.img");
    if (c.holes_read) {
      // Holes too are where the string lies: from the first occurrence on
      // the copy is dense, as for a file without holes.
      const off_t first = static_cast<off_t>(c.bytes.find(c.old_s)) / kFsBlock * kFsBlock;
      ASSERT_FALSE(after.empty());
      EXPECT_LE(after.front().first, first) << show(after);
      EXPECT_EQ(after.back().second, static_cast<off_t>(want.size())) << show(after);
    } else {
      EXPECT_EQ(show(after), show(expected_stored(c.bytes, before, c.old_s, replacement)));
    }
    struct stat st;
    ASSERT_EQ(::stat((dir / "f.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(want.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SparseFiles, ::testing::ValuesIn(sparse_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A hole shorter than the two strips beside it, which no file system of the
// tests makes, as the double reports one: it is read as stored bytes, and an
// occurrence that spans it is found. Holes long enough are still skipped.
TEST(SparseFiles, AHoleShorterThanTheStripsIsReadThrough) {
  TempDir dir;
  const std::string old_s = "ab" + std::string(10, '\0') + "cd";  // strips of 13 bytes
  std::string bytes = layout(k64KiB, {{0, std::string(4098, 'x') + "ab"},
                                      {4110, "cd and more"},
                                      {6010, "tail ab"},
                                      {40000, "cd"}});
  // With holes of its own, so that the run asks where it stores its bytes.
  write_with_holes(dir / "f.img", bytes);
  FaultyPlatform p;
  // Holes of 10 and 26 bytes (read through), and a long one (skipped).
  p.stored_ranges["f.img"] = {{0, 4100}, {4110, 6000}, {6026, 6040}, {39990, off_t{k64KiB}}};
  long read = 0;
  p.set_hook([&](Call c, long, const char* path, const size_t* length) {
    if (c == Call::pread && path != nullptr && std::string(path) == "f.img")
      read += static_cast<long>(*length);
    return 0;
  });
  auto outcome = run_in(dir.path(), p, {arg_of(old_s), "[X]", "f.img"}, 4096);
  ASSERT_EQ(outcome.status, 0) << p.out;
  EXPECT_TRUE(read_file(dir / "f.img") == replace_all(bytes, old_s, "[X]"));
  EXPECT_NE(p.out.find(" 1 TIME"), std::string::npos) << p.out;
  // The long hole between 6040 and 39990 is never read: only its strips.
  EXPECT_LT(read, static_cast<long>(k64KiB - (39990 - 6040) + 3 * k4KiB)) << read;
}

// ---------------------------------------------------------------------------
// The new calls failing: each gives the row of what it stands for.

const std::string kAWork = platform::work_file_of("a.txt");

struct HoleRow {
  const char* name;
  std::string input;  // written with holes
  std::function<void(FaultyPlatform&)> arm;
  bool header_shown;
  std::string error;  // the error line and what follows it, before the summary
  bool summary = true;
};

std::vector<HoleRow> hole_rows() {
  using namespace line;
  const std::string first_block = "one" + std::string(4093, 'x');
  return {
      // The size of a work file that ends in a hole is set at the end of the
      // copy: a write of the copy's bytes outside any partial match.
      {"SizeOfAFileEndingInAHole", layout(k64KiB, {{0, first_block}}),
       [](FaultyPlatform& p) { p.fail_from_at(Call::set_size, kAWork, 1, ENOSPC); }, true,
       err_regular_putc("No space left on device") + unchanged("a.txt") + kDiskFull},
      {"SizeFailsOtherwise", layout(k64KiB, {{0, first_block}}),
       [](FaultyPlatform& p) { p.fail_at(Call::set_size, kAWork, 1, EIO); }, true,
       err_regular_putc("unknown error") + unchanged("a.txt") + kDiskFull},
      // The hole is left by a seek before the bytes behind it are written:
      // here a large append, written at once with the buffer.
      {"SkipBeforeBulkBytes",
       layout(6 * k4KiB, {{0, first_block}, {4 * k4KiB, std::string(8192, 'y')}}),
       [](FaultyPlatform& p) { p.fail_at(Call::skip_ahead, kAWork, 1, EIO); }, true,
       err_regular_putc("unknown error") + unchanged("a.txt") + kDiskFull},
      // ... and here the few bytes behind it, written out at the commit.
      {"SkipBeforeTheLastBytes", layout(4 * k4KiB + 4, {{0, first_block}, {4 * k4KiB, "tail"}}),
       [](FaultyPlatform& p) { p.fail_at(Call::skip_ahead, kAWork, 1, EIO); }, true,
       err_close("unknown error"), false},
      // Where the file stores its bytes cannot be read: a read error.
      {"StoredRangesOfTheLook", layout(k64KiB, {{0, first_block}}),
       [](FaultyPlatform& p) { p.fail_at(Call::next_data, "a.txt", 1, EIO); }, false,
       err_read("unknown error", "a.txt") + unchanged("a.txt")},
  };
}

void PrintTo(const HoleRow& row, std::ostream* os) { *os << row.name; }

class HoleRows : public ::testing::TestWithParam<HoleRow> {};

TEST_P(HoleRows, PrintTheirRowAndLeaveTheFile) {
  const HoleRow& row = GetParam();
  TempDir dir;
  if (!reports_holes(dir.path())) GTEST_SKIP() << "the scratch file system reports no holes";
  write_with_holes(dir / "a.txt", row.input);
  write_file(dir / "b.txt", "one later");
  FaultyPlatform p;
  row.arm(p);
  const size_t descriptors = open_descriptors();
  auto outcome = run_in(dir.path(), p, {"one", "1", "*.txt"}, 4096);
  EXPECT_EQ(open_descriptors(), descriptors);
  std::string expected = line::pattern("*.TXT");
  if (row.header_shown) expected += line::replacing("one", "1", "a.txt");
  expected += row.error;
  if (row.summary) expected += line::summary("one", "1", 0, "*.TXT");
  const auto at = p.out.find("\nProcessing file pattern");
  EXPECT_EQ(at == std::string::npos ? p.out : p.out.substr(at), expected);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_TRUE(read_file(dir / "a.txt") == row.input);
  EXPECT_EQ(read_file(dir / "b.txt"), "one later");
}

INSTANTIATE_TEST_SUITE_P(Rows, HoleRows, ::testing::ValuesIn(hole_rows()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The query of the stored ranges fails as a read there does: at the look,
// the same lines as a failed read of the look; at the copy of the bytes
// before the first occurrence (the query just before its kernel copy), a
// read error with the work file made.
TEST(HoleRows, AFailedQueryIsAReadError) {
  TempDir dir;
  if (!reports_holes(dir.path())) GTEST_SKIP() << "the scratch file system reports no holes";
  const std::string input =
      layout(k64KiB, {{0, std::string(4096, 'x')}, {8 * k4KiB, "one" + std::string(100, 'x')}});
  const auto run = [&](const std::function<void(FaultyPlatform&)>& arm) {
    write_with_holes(dir / "a.txt", input);
    FaultyPlatform p;
    arm(p);
    auto outcome = run_in(dir.path(), p, {"one", "1", "a.txt"}, 4096);
    EXPECT_EQ(outcome.status, 1) << p.out;
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(read_file(dir / "a.txt") == input);
    const auto at = p.out.find("\nProcessing file pattern");
    return at == std::string::npos ? p.out : p.out.substr(at);
  };
  EXPECT_EQ(run([](FaultyPlatform& p) { p.fail_at(Call::next_data, "a.txt", 1, EIO); }),
            run([](FaultyPlatform& p) { p.fail_at(Call::pread, "a.txt", 1, EIO); }));
  // The queries before the first kernel copy, counted in a run without a
  // failure; the last of them is the copy's.
  long before_copy = 0;
  {
    write_with_holes(dir / "a.txt", input);
    FaultyPlatform p;
    p.on(Call::copy_file_range, 1, [&] { before_copy = p.calls(Call::next_data); });
    ASSERT_EQ(run_in(dir.path(), p, {"one", "1", "a.txt"}, 4096).status, 0) << p.out;
  }
  ASSERT_GT(before_copy, 1);
  EXPECT_EQ(run([&](FaultyPlatform& p) { p.fail_at(Call::next_data, "a.txt", before_copy, EIO); }),
            line::pattern("A.TXT") + line::err_read("unknown error", "a.txt") +
                line::unchanged("a.txt") + line::summary("one", "1", 0, "A.TXT"));
}

// A file system that cannot tell where a file stores its bytes: every byte
// is taken as stored, and the file changes as it would without holes.
TEST(HoleRows, AFileSystemThatCannotTellGivesADenseCopy) {
  TempDir dir;
  if (!reports_holes(dir.path())) GTEST_SKIP() << "the scratch file system reports no holes";
  const std::string input = layout(k64KiB, {{100, "one"}, {40000, "one"}});
  for (const int error : {EINVAL, EOPNOTSUPP}) {
    SCOPED_TRACE(error);
    write_with_holes(dir / "a.txt", input);
    FaultyPlatform p;
    p.fail_from(Call::next_data, 1, error);
    auto outcome = run_in(dir.path(), p, {"one", "1", "a.txt"}, 4096);
    EXPECT_EQ(outcome.status, 0) << p.out;
    EXPECT_TRUE(read_file(dir / "a.txt") == replace_all(input, "one", "1"));
    EXPECT_EQ(show(stored_ranges(dir / "a.txt")), show({{0, off_t{k64KiB} - 4}}));
  }
}

}  // namespace
}  // namespace zt::test

// ---------------------------------------------------------------------------
// The search over holes, on files whose holes the double reports.

namespace zt::search {
namespace {

// Rebuilds what the scan hands over; zeros as zero bytes.
class Rebuild final : public MatchSink {
 public:
  explicit Rebuild(bool stop_at_first) : stop_at_first_(stop_at_first) {}
  Next first_match(off_t block_offset) override {
    first_block = block_offset;
    return stop_at_first_ ? Next::stop : Next::go_on;
  }
  Next bytes(const uint8_t* data, size_t n, Piece) override {
    out.append(reinterpret_cast<const char*>(data), n);
    return Next::go_on;
  }
  Next zeros(off_t n, Piece) override {
    out.append(static_cast<size_t>(n), '\0');
    zero_bytes += n;
    return Next::go_on;
  }
  Next match() override {
    out += "<>";
    return Next::go_on;
  }
  Next match_run(size_t n) override {
    for (size_t i = 0; i < n; ++i) out += "<>";
    return Next::go_on;
  }
  Next after_read() override { return Next::go_on; }

  std::string out;
  off_t first_block = -1;
  off_t zero_bytes = 0;

 private:
  bool stop_at_first_;
};

// Random stored ranges over `size` bytes, holes of every length (many of
// them shorter than two strips), the hole bytes zero and the stored ones
// from a small alphabet with zero bytes in it.
std::string random_sparse(std::mt19937& rng, size_t size, test::Ranges* stored) {
  std::string s(size, '\0');
  stored->clear();
  size_t at = rng() % 2 == 0 ? 0 : rng() % 3000;
  while (at < size) {
    const size_t n = std::min(size - at, size_t{1} + rng() % 5000);
    stored->emplace_back(static_cast<off_t>(at), static_cast<off_t>(at + n));
    for (size_t i = at; i < at + n; ++i) s[i] = "ab\0\0x"[rng() % 5];
    const unsigned kind = static_cast<unsigned>(rng() % 3);
    at += n + 1 + (kind == 0 ? rng() % 8 : kind == 1 ? rng() % 40 : rng() % 30000);
  }
  return s;
}

TEST(ScanOverHoles, FindsWhatTheDenseScanFindsAndReadsOnlyTheStrips) {
  test::TempDir dir;
  platform::FaultyPlatform p;
  std::mt19937 rng(11);
  const std::string needles[] = {
      std::string("a\0b", 3),     std::string("\0\0ab", 4),
      std::string("ab\0\0\0", 5), "ab",
      std::string(20, 'a') + "b", std::string("\0b", 2) + std::string(30, '\0')};
  AlignedBuffer buffer(kHeldRoom + 4096);
  for (int round = 0; round < 120; ++round) {
    const std::string& needle = needles[round % 6];
    SCOPED_TRACE("round " + std::to_string(round));
    test::Ranges stored;
    const std::string text = random_sparse(rng, 60000 + rng() % 200000, &stored);
    test::write_file(dir / "f", text);
    p.stored_ranges[dir / "f"] = stored;
    long read = 0;
    p.set_hook([&](platform::Call c, long, const char*, const size_t* length) {
      if (c == platform::Call::pread) read += static_cast<long>(*length);
      return 0;
    });
    const int fd = p.open_read(platform::kCurrentDirectory, (dir / "f").c_str());
    ASSERT_GE(fd, 0);
    Searcher searcher(reinterpret_cast<const uint8_t*>(needle.data()), needle.size());
    ScanRange range;
    range.by_offset = true;
    range.holes = true;
    range.known_size = static_cast<off_t>(text.size());
    // The look: it stops at the first occurrence as the dense look does.
    Rebuild look(true);
    const ScanResult stop = scan_file(p, fd, searcher, buffer, look, range);
    ASSERT_TRUE(stop.ok);
    const size_t first = text.find(needle);
    ASSERT_EQ(stop.at_first, first != std::string::npos);
    // What is read: the stored bytes and at most two strips of each hole.
    long most = 0;
    off_t last_end = 0;
    for (const auto& [a, b] : stored) {
      most += (b - a) + std::min<off_t>(a - last_end, 2 * off_t(needle.size()));
      last_end = b;
    }
    EXPECT_LE(read, most + static_cast<long>(needle.size()));
    if (!stop.at_first) {
      p.close(fd);
      continue;
    }
    EXPECT_TRUE(stop.holes);
    EXPECT_LE(stop.block_offset, static_cast<off_t>(first));
    EXPECT_GT(stop.block_offset + static_cast<off_t>(stop.block_held + stop.block_size),
              static_cast<off_t>(first + needle.size() - 1));
    // The copy, resumed there: every byte from that block on, replaced.
    Rebuild copy(false);
    const ScanResult copied =
        scan_file(p, fd, searcher, buffer, copy, resume_at(stop, static_cast<off_t>(text.size())));
    ASSERT_TRUE(copied.ok);
    EXPECT_FALSE(copied.cut_short);
    EXPECT_TRUE(copy.out == test::naive_replace_all(
                                text.substr(static_cast<size_t>(stop.block_offset)), needle, "<>")
                                .bytes);
    // Split between threads, the look stops where the whole look stops.
    ScanResult split;
    const std::atomic<bool> never{false};
    const StartThread start = [&](std::thread* t, std::function<void()> body) {
      return round % 2 == 0 && p.start_thread(t, std::move(body));
    };
    split_scan(p, start, fd, static_cast<off_t>(text.size()), searcher, 4096, 4, &split, never,
               5000, true);
    p.close(fd);
    EXPECT_EQ(split.ok, stop.ok);
    EXPECT_EQ(split.at_first, stop.at_first);
    EXPECT_EQ(split.block_offset, stop.block_offset);
    EXPECT_EQ(split.block_held, stop.block_held);
    EXPECT_EQ(split.block_size, stop.block_size);
    EXPECT_TRUE(split.holes);
  }
}

}  // namespace
}  // namespace zt::search
