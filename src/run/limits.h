// How far a run reads ahead and how many files it keeps in flight: one
// place decides it, for zt and zt-preview alike, from the workers it may use
// and the files it may have open.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace zt {

// Work files that exist at once at most: those made ahead and those in flight.
inline constexpr size_t kMostWorkFiles = 128;
// Old contents held by the main loop at most before a sync thread is woken
// for them alone.
inline constexpr size_t kClosesPerHandOver = 16;
// Read and write buffers of the copy.
inline constexpr size_t kBlockSize = 1 << 20;
// Bytes of names that a walk keeps at most for the later patterns it serves.
inline constexpr size_t kMostKeptBytes = size_t{8} << 20;

// Whether one walk serves the later patterns of its typed directory, and
// the bytes it keeps for them at most: a test may turn it off or lower the
// bound, to compare.
struct WalkSharing {
  bool on = true;
  size_t most_bytes = kMostKeptBytes;
};

struct Limits {
  unsigned readers = 0;        // reader threads; 0 looks at each file at its turn
  size_t window = 1;           // items taken ahead of the main loop at most
  size_t most_work_files = 1;  // work files at once; 1 swaps each in at once
  size_t recent_kept = 0;      // swapped-in files remembered, against stale looks
  size_t most_unsynced = 1;    // directories kept open until they are synced
  size_t listed_ahead = 0;     // directories a walk keeps listed, and open, ahead of it
  size_t descriptors = 0;      // about the most descriptors open at once; 0 with no threads
  // Directories held open at most by what a walk keeps for the later
  // patterns it serves.
  size_t kept_directories = 1;

  // Of the most work files, those the readers may make ahead; the rest are
  // in flight, being made durable and swapped in.
  size_t made_ahead() const { return most_work_files / 2; }
};

// The limits with `workers` threads, given the files the run may open and
// the bytes it may still map (each thread a stack and a block buffer of
// `block_size`).
Limits plan_limits(size_t open_files, unsigned workers, size_t address_space_room = SIZE_MAX,
                   size_t block_size = kBlockSize);
// The same from what `host` allows, its soft limit of open files raised to
// the hard one first, with the descriptor table made as large as the limits
// may need. Called before the run's first thread starts: the kernel grows a
// table that threads share only once every thread is past the old one,
// which holds each of them up.
Limits plan_for(platform::Host& host, unsigned workers, size_t block_size);

}  // namespace zt
