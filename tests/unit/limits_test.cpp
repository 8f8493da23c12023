// How far a run reads ahead, from the files it may open, the workers it may
// use and the room under an address-space limit: the figures of chosen
// limits, what holds for every limit, and the host's limits read (the soft
// limit of open files raised first) and its descriptor table made ready by
// plan_for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "faulty_platform.h"
#include "run/limits.h"

namespace zt {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
// What a run without threads needs under an address-space limit, and what
// each reader needs on top (its stack, its block buffer and a quarter MiB
// of the library's, and as much again for a sync thread): with blocks of
// 1 MiB, 2 * 2.25 MiB; with blocks of 4 KiB, 2 * (1.25 MiB + 4 KiB).
constexpr size_t kSerialRoom = 16 * kMiB;
constexpr size_t kPerReader = 4718592;
constexpr size_t kPerReaderSmallBlocks = 2629632;
// Room for two readers with blocks of 1 MiB, and for three with 4 KiB.
constexpr size_t kRoomForTwo = kSerialRoom + 2 * kPerReader;
static_assert(kRoomForTwo == 26214400);
static_assert(kSerialRoom + 3 * kPerReaderSmallBlocks <= kRoomForTwo);
static_assert(kSerialRoom + 4 * kPerReaderSmallBlocks > kRoomForTwo);

// A run that looks at each file at its turn: no reader, one item at a
// time, each work file swapped in at once, nothing remembered or listed
// ahead, no descriptor table to make; only the directories kept unsynced
// still follow the limit.
Limits serial(size_t most_unsynced, size_t kept_directories) {
  return Limits{.readers = 0,
                .window = 1,
                .most_work_files = 1,
                .recent_kept = 0,
                .most_unsynced = most_unsynced,
                .listed_ahead = 0,
                .descriptors = 0,
                .kept_directories = kept_directories};
}

struct Case {
  const char* name;
  size_t open_files;
  unsigned workers;
  size_t room = SIZE_MAX;  // SIZE_MAX: no address-space limit
  size_t block_size = kBlockSize;
  Limits expected;
};

std::vector<Case> cases() {
  return {
      // Serial: one worker, none, or too few descriptors to look ahead with.
      {.name = "NoWorkers", .open_files = 1024, .workers = 0, .expected = serial(128, 64)},
      {.name = "OneWorker", .open_files = 1024, .workers = 1, .expected = serial(128, 64)},
      {.name = "ThirtyOneOpenFiles", .open_files = 31, .workers = 8, .expected = serial(3, 1)},
      // Fewer than 8 files: still one directory kept unsynced.
      {.name = "SevenOpenFiles", .open_files = 7, .workers = 4, .expected = serial(1, 1)},
      {.name = "NoOpenFiles", .open_files = 0, .workers = 4, .expected = serial(1, 1)},

      // The fewest files that read ahead: every field at its least, and what
      // they hold open is more than the limit, which caps the table.
      {.name = "ThirtyTwoOpenFiles",
       .open_files = 32,
       .workers = 8,
       .expected = {.readers = 8,
                    .window = 4,
                    .most_work_files = 4,
                    .recent_kept = 9,
                    .most_unsynced = 4,
                    .listed_ahead = 2,
                    .descriptors = 32,
                    .kept_directories = 2}},
      {.name = "FortySevenOpenFiles",
       .open_files = 47,
       .workers = 2,
       .expected = {.readers = 2,
                    .window = 5,
                    .most_work_files = 5,
                    .recent_kept = 11,
                    .most_unsynced = 5,
                    .listed_ahead = 2,
                    .descriptors = 47,
                    .kept_directories = 2}},
      // Enough files for all that the limits hold open: the table is that
      // and the run's own few, short of the limit.
      {.name = "FiveHundredTwelveOpenFiles",
       .open_files = 512,
       .workers = 4,
       .expected = {.readers = 4,
                    .window = 64,
                    .most_work_files = 64,
                    .recent_kept = 129,
                    .most_unsynced = 64,
                    .listed_ahead = 32,
                    .descriptors = 464,
                    .kept_directories = 32}},
      // The most work files reached exactly.
      {.name = "ThousandTwentyFourOpenFiles",
       .open_files = 1024,
       .workers = 4,
       .expected = {.readers = 4,
                    .window = 128,
                    .most_work_files = 128,
                    .recent_kept = 257,
                    .most_unsynced = 128,
                    .listed_ahead = 64,
                    .descriptors = 848,
                    .kept_directories = 64}},
      // Above it: the work files and the unsynced directories at their
      // most, the window at 64 items a worker.
      {.name = "WindowAtItsMostForTwoWorkers",
       .open_files = 4096,
       .workers = 2,
       .expected = {.readers = 2,
                    .window = 128,
                    .most_work_files = 128,
                    .recent_kept = 257,
                    .most_unsynced = 256,
                    .listed_ahead = 256,
                    .descriptors = 1168,
                    .kept_directories = 64}},
      {.name = "AMillionOpenFilesAndManyWorkers",
       .open_files = size_t{1} << 20,
       .workers = 64,
       .expected = {.readers = 64,
                    .window = 4096,
                    .most_work_files = 128,
                    .recent_kept = 4225,
                    .most_unsynced = 256,
                    .listed_ahead = 256,
                    .descriptors = 9104,
                    .kept_directories = 64}},

      // Under an address-space limit: the workers that fit, and serial
      // where fewer than two do.
      {.name = "NoRoom", .open_files = 1024, .workers = 4, .room = 0, .expected = serial(128, 64)},
      {.name = "RoomForTheSerialRunOnly",
       .open_files = 1024,
       .workers = 4,
       .room = kSerialRoom,
       .expected = serial(128, 64)},
      {.name = "RoomForOneReaderIsSerial",
       .open_files = 1024,
       .workers = 4,
       .room = kRoomForTwo - 1,
       .expected = serial(128, 64)},
      // Two of the eight fit, and the window follows the two.
      {.name = "RoomForTwoReaders",
       .open_files = 4096,
       .workers = 8,
       .room = kRoomForTwo,
       .expected = {.readers = 2,
                    .window = 128,
                    .most_work_files = 128,
                    .recent_kept = 257,
                    .most_unsynced = 256,
                    .listed_ahead = 256,
                    .descriptors = 1168,
                    .kept_directories = 64}},
      {.name = "SmallerBlocksLeaveRoomForMore",
       .open_files = 4096,
       .workers = 8,
       .room = kRoomForTwo,
       .block_size = 4096,
       .expected = {.readers = 3,
                    .window = 192,
                    .most_work_files = 128,
                    .recent_kept = 321,
                    .most_unsynced = 256,
                    .listed_ahead = 256,
                    .descriptors = 1296,
                    .kept_directories = 64}},
      // Room for more than are asked for gives those asked for.
      {.name = "RoomBeyondTheWorkers",
       .open_files = 1024,
       .workers = 4,
       .room = size_t{1} << 40,
       .expected = {.readers = 4,
                    .window = 128,
                    .most_work_files = 128,
                    .recent_kept = 257,
                    .most_unsynced = 128,
                    .listed_ahead = 64,
                    .descriptors = 848,
                    .kept_directories = 64}},
  };
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void expect_limits(const Limits& got, const Limits& want) {
  EXPECT_EQ(got.readers, want.readers);
  EXPECT_EQ(got.window, want.window);
  EXPECT_EQ(got.most_work_files, want.most_work_files);
  EXPECT_EQ(got.recent_kept, want.recent_kept);
  EXPECT_EQ(got.most_unsynced, want.most_unsynced);
  EXPECT_EQ(got.listed_ahead, want.listed_ahead);
  EXPECT_EQ(got.descriptors, want.descriptors);
  EXPECT_EQ(got.kept_directories, want.kept_directories);
}

class PlanLimits : public ::testing::TestWithParam<Case> {};

TEST_P(PlanLimits, GivesTheFiguresOfItsCase) {
  const Case& c = GetParam();
  expect_limits(plan_limits(c.open_files, c.workers, c.room, c.block_size), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlanLimits, ::testing::ValuesIn(cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Half the work files may be made ahead, the rest being in flight; a serial
// run makes none ahead.
TEST(PlanLimits, MadeAheadIsHalfTheWorkFiles) {
  EXPECT_EQ(plan_limits(1024, 4).made_ahead(), 64u);
  EXPECT_EQ(plan_limits(47, 2).made_ahead(), 2u);
  EXPECT_EQ(plan_limits(32, 8).made_ahead(), 2u);
  EXPECT_EQ(plan_limits(1024, 1).made_ahead(), 0u);
}

// What holds for every limit: the table never asks for more than the files
// the process may open and, up to that, covers all that the limits may hold
// open at once; the looks ahead and the files in flight keep to half the
// limit; every look ahead that may be stale is remembered against.
TEST(PlanLimits, HoldsForEveryLimit) {
  const std::vector<size_t> open_files = {0,    1,    7,    8,    31,    32,      33,     47,
                                          48,   63,   64,   100,  255,   256,     512,    1000,
                                          1024, 2048, 4096, 4097, 65536, 1 << 20, 1 << 30};
  const std::vector<unsigned> workers = {0, 1, 2, 3, 4, 8, 16, 64, 256};
  const std::vector<size_t> rooms = {SIZE_MAX, 0, kSerialRoom, kRoomForTwo, size_t{1} << 32};
  for (const size_t files : open_files) {
    for (const unsigned w : workers) {
      for (const size_t room : rooms) {
        SCOPED_TRACE(std::to_string(files) + " open files, " + std::to_string(w) +
                     " workers, room " + std::to_string(room));
        const Limits l = plan_limits(files, w, room);
        EXPECT_LE(l.descriptors, files);
        EXPECT_GE(l.most_unsynced, 1u);
        EXPECT_LE(l.most_unsynced, 256u);
        EXPECT_GE(l.kept_directories, 1u);
        EXPECT_LE(l.kept_directories, std::max<size_t>(files / 16, 1));
        EXPECT_LE(l.readers, w);
        if (files < 32 || w <= 1) {
          EXPECT_EQ(l.readers, 0u);
        }
        if (l.readers == 0) {
          expect_limits(l, serial(l.most_unsynced, l.kept_directories));
          EXPECT_EQ(l.made_ahead(), 0u);
          continue;
        }
        const size_t held = 2 * l.window + 2 * l.most_work_files + kClosesPerHandOver +
                            l.listed_ahead + l.most_unsynced + l.kept_directories;
        EXPECT_GE(l.descriptors, std::min(files, held));
        EXPECT_LE(2 * l.window + 2 * l.most_work_files, files / 2);
        EXPECT_GE(l.window, 1u);
        EXPECT_LE(l.window, size_t{64} * l.readers);
        EXPECT_GE(l.most_work_files, 2u);
        EXPECT_LE(l.most_work_files, kMostWorkFiles);
        EXPECT_GE(l.listed_ahead, 2u);
        EXPECT_LE(l.listed_ahead, 256u);
        EXPECT_GT(l.recent_kept, l.window + l.most_work_files);
        EXPECT_GE(l.made_ahead(), 1u);
        EXPECT_LT(l.made_ahead(), l.most_work_files);
      }
    }
  }
}

// More files to open never reads ahead less.
TEST(PlanLimits, MoreOpenFilesNeverLookLessFarAhead) {
  for (const unsigned w : {2u, 4u, 16u}) {
    Limits before = plan_limits(0, w);
    for (size_t files = 1; files <= 5000; ++files) {
      SCOPED_TRACE(std::to_string(files) + " open files, " + std::to_string(w) + " workers");
      const Limits l = plan_limits(files, w);
      EXPECT_GE(l.readers, before.readers);
      EXPECT_GE(l.window, before.window);
      EXPECT_GE(l.most_work_files, before.most_work_files);
      EXPECT_GE(l.listed_ahead, before.listed_ahead);
      EXPECT_GE(l.most_unsynced, before.most_unsynced);
      before = l;
    }
  }
}

// ---------------------------------------------------------------------------
// plan_for: the same from the host's limits, and the descriptor table made
// as large as the limits may need (recorded by the double, which passes it
// on to the real table).

TEST(PlanFor, ReadsTheHostsLimitsAndReservesTheDescriptors) {
  platform::FaultyPlatform p;
  p.open_files = 1024;
  p.address_space = size_t{1} << 40;
  expect_limits(plan_for(p, 4, kBlockSize), Limits{.readers = 4,
                                                   .window = 128,
                                                   .most_work_files = 128,
                                                   .recent_kept = 257,
                                                   .most_unsynced = 128,
                                                   .listed_ahead = 64,
                                                   .descriptors = 848,
                                                   .kept_directories = 64});
  EXPECT_EQ(p.reservations, (std::vector<size_t>{848}));
}

TEST(PlanFor, TheHostsAddressSpaceAndTheBlockSizeDecideTheReaders) {
  struct Row {
    size_t block_size;
    unsigned readers;
    size_t descriptors;
  };
  for (const Row& row : {Row{kBlockSize, 2, 1168}, Row{4096, 3, 1296}}) {
    SCOPED_TRACE(row.block_size);
    platform::FaultyPlatform p;
    p.open_files = 4096;
    p.address_space = kRoomForTwo;
    const Limits l = plan_for(p, 8, row.block_size);
    EXPECT_EQ(l.readers, row.readers);
    EXPECT_EQ(l.descriptors, row.descriptors);
    EXPECT_EQ(p.reservations, (std::vector<size_t>{row.descriptors}));
  }
}

// The soft limit is raised before it is read, once: the run plans from the
// hard limit where the raise works, from the soft limit as it was where it
// is refused or nothing lies above it.
TEST(PlanFor, PlansFromTheSoftLimitRaisedToTheHardOne) {
  struct Row {
    const char* why;
    size_t soft;
    size_t hard;  // 0: none above the soft limit
    int refused;  // errno of the raise; 0: it works
    size_t planned_from;
    unsigned readers;
  };
  for (const Row& row : {Row{"soft below hard", 16, 4096, 0, 4096, 8},
                         Row{"soft below hard, the raise refused", 16, 4096, EPERM, 16, 0},
                         Row{"soft below a low hard limit", 16, 64, 0, 64, 8},
                         Row{"soft as hard", 256, 256, 0, 256, 8},
                         Row{"nothing above the soft limit", 1024, 0, 0, 1024, 8}}) {
    SCOPED_TRACE(row.why);
    platform::FaultyPlatform p;
    p.open_files = row.soft;
    p.open_files_hard = row.hard;
    p.open_files_raise_error = row.refused;
    p.address_space = size_t{1} << 40;
    const Limits l = plan_for(p, 8, kBlockSize);
    EXPECT_EQ(p.open_files_raises, 1);
    EXPECT_EQ(l.readers, row.readers);
    expect_limits(l, plan_limits(row.planned_from, 8, size_t{1} << 40, kBlockSize));
    EXPECT_EQ(p.reservations,
              l.descriptors > 0 ? std::vector<size_t>{l.descriptors} : std::vector<size_t>{});
  }
}

// A run without threads has no table to make ahead of them.
TEST(PlanFor, ASerialRunReservesNothing) {
  struct Row {
    const char* why;
    size_t open_files;
    size_t address_space;
    unsigned workers;
  };
  for (const Row& row : {Row{"one worker", 1024, size_t{1} << 40, 1},
                         Row{"thirty-one open files", 31, size_t{1} << 40, 8},
                         Row{"room for one reader", 1024, kRoomForTwo - 1, 8}}) {
    SCOPED_TRACE(row.why);
    platform::FaultyPlatform p;
    p.open_files = row.open_files;
    p.address_space = row.address_space;
    const Limits l = plan_for(p, row.workers, kBlockSize);
    EXPECT_EQ(l.readers, 0u);
    EXPECT_EQ(l.descriptors, 0u);
    EXPECT_TRUE(p.reservations.empty());
  }
}

}  // namespace
}  // namespace zt
