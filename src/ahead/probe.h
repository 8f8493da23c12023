// A look at one candidate as far as it can go without changing anything:
// lstat (where nothing said what it is), open, write check, fstat, and a scan
// that stops at the first occurrence. The readers take it ahead of the main
// loop; with one worker the main loop takes it at the file's turn. Either
// way it only reads, never prints, changes or ends anything: what it found
// is a value, which the file's turn acts on.
#pragma once

#include <atomic>

#include "ahead/look.h"
#include "platform/platform.h"
#include "search/scan.h"
#include "search/searcher.h"
#include "walk/source.h"

namespace zt::engine {

// Looks at the candidate up to its scan: `found` when the file is open and
// ready to be scanned. `own_output`: the run's standard output and error,
// which are no entries. `key`, for the main loop's own look: a key pressed
// by the time an entry of unknown kind is known to be a file stops the look
// there (not_probed, nothing open).
Probe open_candidate(platform::FileSystem& fs, const Item& item, size_t block_size,
                     const platform::StandardStreams& own_output, platform::Host* key = nullptr);

// Scans an opened candidate up to its first occurrence with `buffer` (held
// room and one block). When `halt` turns true, or `key` says so (the main
// loop's own look), the scan stops within one read and the look is
// not_probed again (its file closed).
void scan_candidate(platform::FileSystem& fs, Probe* probe, const search::Searcher& searcher,
                    const search::AlignedBuffer& buffer, const std::atomic<bool>& halt,
                    platform::Host* key);

// What a scan's result makes of the probe: a read error, no occurrence
// (then the file is closed), a stop (closed, not_probed), or where the copy
// goes on.
void finish_scan(platform::FileSystem& fs, Probe* probe);

// Closes what a probe holds open, unreported: a look that is not used (its
// work file made ahead, which has no name, goes with it).
void drop(platform::FileSystem& fs, Probe* probe);

}  // namespace zt::engine
