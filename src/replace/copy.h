// The copy of the file in process into its work file, every occurrence of
// the search string replaced (or left out when deleting): the sink of the
// scan. It owns the work file: it makes it at the first occurrence, copies
// the leading bytes into it, and names each failed write by what it
// carried. What it met comes back as a value; it prints only the file's
// header line, after the first replacement.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>

#include "ahead/look.h"
#include "commit/temp_names.h"
#include "run/endings.h"
#include "run/replacement.h"
#include "run/run.h"
#include "search/scan.h"

namespace zt::engine {

// The copy from `range` on (where the file's look stopped at its first
// occurrence): the work file is made and written. `between_reads` runs every
// few reads of a long copy (files before it that are durable by now are
// swapped in); the key is looked at after every read. The failure met, the
// key, or none; `file.match_count` counts the replacements made.
Failure copy_file(Run& run, TempNames& names, const search::Searcher& searcher,
                  const search::AlignedBuffer& read_buffer, FileInProcess& file,
                  const search::ScanRange& range, const std::function<void()>& between_reads);

// A small file's copy on a reader, ahead of its turn, into the work file
// made ahead for it (`look->premade`): the same reads and the same write as
// its copy at its turn would make. `buffer` is the reader's: the file is read
// into its front and the copy gathered behind it. Only where the whole file
// is the block its look read and its copy fits the buffer until the one
// write at its end; otherwise, or once `halt` turns true, nothing is written
// and the copy is left to the file's turn. `replacement`: what each
// occurrence becomes (empty when deleting).
void copy_ahead(platform::FileSystem& fs, const search::Searcher& searcher,
                const search::AlignedBuffer& buffer, std::string_view replacement,
                const std::atomic<bool>& halt, Look* look);

// At the file's turn, the copy made ahead (`file.premade.copy`): its work
// file taken (the names chosen now, as for a copy made now), its
// replacements counted, and what it met, as copy_file would return it.
Failure take_copy_ahead(Run& run, TempNames& names, FileInProcess& file);

}  // namespace zt::engine
