// A large file looked at by several threads at once: each searches one part
// of it (the parts overlap by the search string's length less one byte, so
// that no occurrence falls between two), and the first occurrence of the
// file is the first of the first part that has one. From its offset follows
// exactly where a scan of the whole file from its start would have stopped.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/platform.h"
#include "search/scan.h"
#include "search/searcher.h"

namespace zt::search {

// Files from this size on are split; a part is at least this long.
inline constexpr off_t kSplitFrom = off_t{32} << 20;

// Starts a helper thread for one part; false when none is to be had, and
// the caller then searches that part itself.
using StartThread = std::function<bool(std::thread*, std::function<void()>)>;

// Looks at the open file `fd` of `size` bytes with up to `parts` threads,
// each part at least `shortest_part` bytes: `*stop` becomes what scan_file
// would have given with a sink that stops at the first occurrence, for
// blocks of `block_size`. When `halt` turns true the parts stop within one
// read, and `*stop` says stopped, not at the first occurrence. Memory that
// is refused is a failed read with ENOMEM. `holes`: the file may have
// holes, and is looked at as scan_file looks at it with ScanRange::holes,
// reading no more of a hole than its strips.
void split_scan(platform::FileSystem& fs, const StartThread& start, int fd, off_t size,
                const Searcher& searcher, size_t block_size, unsigned parts, ScanResult* stop,
                const std::atomic<bool>& halt, off_t shortest_part = kSplitFrom / 2,
                bool holes = false);

}  // namespace zt::search
