// The work file protocol: the file in process is only read; its changed copy
// is written to a new file beside it, made durable, and swapped in so that
// the file's name points at complete content at every moment, and only
// while that name still names the file that was read. Each step returns
// what failed; the run ends by it in one place.
#pragma once

#include <sys/types.h>

#include "commit/temp_names.h"
#include "run/endings.h"
#include "run/premade.h"
#include "run/run.h"

namespace zt::engine {

// Makes the work file for `name` in `dir` ahead of its turn, for the file
// open as `input` whose look found `of`: without a name, with the
// original's access ACL, mode and owner, into `*made`. `made->refused`: the
// file system makes no files without a name, and the work file is made at
// its turn.
void premake_work_file(platform::FileSystem& fs, const Directory& dir, const std::string& name,
                       int input, const platform::FileInfo& of, Premade* made);

// Makes the work file of `file` once its first occurrence is found: the two
// generated names, the work file without a name (or, where the file system
// cannot, by an exclusive create under the first), the original's access
// ACL, permission bits and owner; or takes the one made ahead for it, only the
// names chosen now. Binds it to the file's work stream.
Failure create_work_file(Run& run, TempNames& names, FileInProcess& file);

// Copies the file's first `length` bytes into the work file: by the kernel
// where it can, else read again block by block.
Failure copy_leading_bytes(Run& run, FileInProcess& file, off_t length);

// Hands every byte of the work file to the system.
Failure write_out(FileInProcess& file);
// Its data on the disk (`sync_error`: what a sync made elsewhere gave, or -1
// to make it here), then both streams closed (an unnamed work file's stays
// open, which is all that keeps it): the file is durable.
Failure make_durable(Run& run, FileInProcess& file, int sync_error = -1);

// Whether a directory with the sticky bit keeps the process from renaming
// the file: neither the file nor the directory is its user's, and it may not
// override that.
bool sticky_forbids(platform::Host& host, const platform::FileInfo& directory,
                    const platform::FileInfo& file);

// The swap of a durable file, with no interrupt, hang-up or termination
// between its steps: checked first (the name still names the file read,
// unchanged; a sticky directory lets it be renamed), an unnamed work file
// given its name (the next candidate of `names` where that is taken), the
// work name checked to be still its work file, then the backup link, the
// rename over the file and the removal of the backup. Prints the count
// line. `*restored`: the work file could not take the file's place and the
// file was put back, so the run goes on.
Failure swap_in(Run& run, TempNames& names, FileInProcess& file, bool* restored);

}  // namespace zt::engine
