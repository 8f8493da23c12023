// The unified diff of one file against the bytes `zt` would write for it,
// streamed in a memory that does not grow with the file or its lines: a
// second consumer of the scan, which never holds a line or a hunk.
//
// A line of the file is touched when an occurrence overlaps it, or when the
// line before it ends with an occurrence whose new bytes end no line (in the
// new file the two are one line). Runs of touched lines are the changes;
// three untouched lines of context around them, and changes closer than
// twice that share one hunk. The first pass over the file finds each hunk's
// byte range and line counts and prints the hunk as soon as it is complete,
// by going over its range again: context lines and a run's old lines are
// copied from the file, a run's new lines come from a third scan of that run.
// Every range starts at the start of an untouched line (or of the file), a
// place no occurrence spans, so a scan of it finds what the whole file's scan
// finds there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "report/console.h"
#include "search/aligned_buffer.h"
#include "search/scan.h"
#include "search/searcher.h"

namespace zt::engine {

// The strings of a preview and the buffers of its passes, made once for all
// the files of a run.
struct DiffContext {
  // `new_string` is empty when the run deletes.
  DiffContext(std::string_view old_string, std::string_view new_string, size_t block_size);

  const std::string old_bytes;
  const std::string new_bytes;
  const search::Searcher searcher;
  std::vector<size_t> old_line_ends;  // where the search string holds '\n'
  uint64_t new_line_ends = 0;         // how many '\n' the new bytes hold
  // The diff in git's default colours, for a terminal.
  bool colour = false;

  search::AlignedBuffer whole;    // the passes over the whole file: as large as zt's
  search::AlignedBuffer hunk;     // a hunk's range, while the whole file's pass waits
  search::AlignedBuffer changed;  // a run of touched lines, for its new bytes
  search::AlignedBuffer copy;     // lines copied as they are; the binary probe
};

// How a pass over a file ended: whole, or stopped by a failed read
// (`error`) or, with error 0, because the file is no longer what an earlier
// pass read: it changed while it was read.
struct DiffResult {
  bool stopped = false;
  int error = 0;
  uint64_t occurrences = 0;
  bool binary = false;  // starts_binary: a zero byte in its first 8,000 bytes
};

// Whether the file holds a zero byte in its first 8,000 bytes, where git looks
// for one: git takes it for binary, and it gets no line diff.
DiffResult starts_binary(platform::FileSystem& fs, int fd, DiffContext& tools);

// Prints the diff of the open file `fd` under the name `path` (`--- a/PATH`,
// `+++ b/PATH`, then its hunks); its number of occurrences, more than 0.
DiffResult print_file_diff(platform::FileSystem& fs, int fd, DiffContext& tools,
                           report::Console& out, const std::string& path);

}  // namespace zt::engine
