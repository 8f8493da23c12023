// A large file looked at by several threads at once: each searches one part
// of it (the parts overlap by the search string's length less one byte, so
// that no occurrence falls between two), and the first occurrence of the
// file is the first of the first part that has one. From its offset follows
// exactly where a scan of the whole file from its start would have stopped.
#pragma once

#include <sys/types.h>

#include "engine/scan.h"
#include "engine/searcher.h"
#include "platform/platform.h"

namespace zt::engine {

// Files from this size on are split; a part is at least this long.
inline constexpr off_t kSplitFrom = off_t{32} << 20;

// Looks at the open file `fd` of `size` bytes with up to `parts` threads,
// each part at least `shortest_part` bytes: `*stop` becomes what scan_file
// would have given with a sink that stops at the first occurrence, for
// blocks of `block_size`.
void split_scan(platform::Platform& platform, int fd, off_t size, const Searcher& searcher,
                size_t block_size, unsigned parts, ScanResult* stop,
                off_t shortest_part = kSplitFrom / 2);

}  // namespace zt::engine
