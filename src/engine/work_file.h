// The work file protocol: the file in process is only read; its changed copy
// is written to a new file beside it, made durable, and swapped in so that
// the file's name points at complete content at every moment. Failures are
// reported where they happen and end the run.
#pragma once

#include <sys/types.h>

#include "engine/temp_names.h"
#include "run/run.h"

namespace zt::engine {

// Makes the work file of `file` once its first occurrence is found: the two
// generated names, an exclusive create under the first, the original's
// permission bits and owner. Binds it to the file's work stream.
void create_work_file(Run& run, TempNames& names, FileInProcess& file);

// Copies the file's first `length` bytes into the work file: by the kernel
// where it can, else read again block by block.
void copy_leading_bytes(Run& run, FileInProcess& file, off_t length);

// Ends the file: closes it when it held no occurrence; else writes out,
// syncs and closes the work file and swaps it in, printing the count.
void commit_work_file(Run& run, FileInProcess& file);

// The same in parts, for syncs that overlap: true (and closed) when the file
// held no occurrence; the write-out of the work file; and, once its sync has
// given `sync_error` (0 or an errno), the close and the swap.
bool close_if_unchanged(Run& run, FileInProcess& file);
void write_out(Run& run, FileInProcess& file);
void swap_in_synced(Run& run, FileInProcess& file, int sync_error);

}  // namespace zt::engine
