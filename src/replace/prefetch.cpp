#include "replace/prefetch.h"

#include "commit/work_file.h"
#include "replace/copy.h"

namespace zt::engine {

namespace {

// Files up to this size, nearly all of a source tree, are copied by the
// readers, in the half of a reader's buffer behind the file.
constexpr off_t kCopyAheadMost = off_t{128} << 10;

}  // namespace

void WorkFilesAhead::make(Look* look, const Item& item, search::AlignedBuffer& buffer,
                          const std::atomic<bool>& halt) {
  // The create of a file without a name, and its ACL, mode and owner, are
  // most of what a changed file costs the main loop: made here, off its path.
  premake_work_file(fs_, *item.dir, item.entry.name, look->fd, look->info, &look->premade);
  if (!look->premade.holds_work_file()) return;
  // The copy of a small file, too, is most of what is left of it for the
  // main loop.
  if (look->info.size <= kCopyAheadMost)
    copy_ahead(fs_, searcher_, buffer, replacement_, halt, look);
}

}  // namespace zt::engine
