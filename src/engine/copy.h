// The copy of the file in process into its work file, every occurrence of
// the search string replaced (or left out when deleting): the sink of the
// scan. It owns the work file: it makes it at the first occurrence, copies
// the leading bytes into it, and names each failed write by what it
// carried. What it met comes back as a value; it prints only the file's
// header line, after the first replacement.
#pragma once

#include <functional>

#include "engine/temp_names.h"
#include "run/endings.h"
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

}  // namespace zt::engine
