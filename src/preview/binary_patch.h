// git's binary patch of a file that git takes for binary, the form `git
// apply` applies (`patch` cannot): the `diff --git` line, an `index` line with
// the object names of the old and the new content, and the new content whole
// as one deflated `literal` in git's base85 lines. No reverse hunk: `git
// apply` does not need one, and it would cost a pass over the old bytes and
// their deflate.
//
// Three scans, each of the whole file and each holding nothing but fixed
// buffers: the first finds the old size and the occurrences, and so the new
// size; the second hashes both contents, each behind its size; the third
// deflates the new bytes to the output and hashes them again. A pass that does
// not find what the one before it found is a file that changed while it was
// read.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/platform.h"
#include "preview/file_diff.h"
#include "report/console.h"

namespace zt::engine {

// Prints the binary patch of the open file `fd` under the name `path`, whose
// mode is `mode`; its number of occurrences, more than 0.
DiffResult print_binary_patch(platform::FileSystem& fs, int fd, DiffContext& tools,
                              report::Console& out, const std::string& path, mode_t mode);

}  // namespace zt::engine
