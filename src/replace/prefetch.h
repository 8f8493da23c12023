// What zt makes of a file ahead of its turn, on a reader, once its look
// found an occurrence: the work file (without a name, its access ACL, mode
// and owner the original's) and, for a small file, the copy into it.
#pragma once

#include <atomic>
#include <string_view>

#include "ahead/prefetch.h"
#include "platform/platform.h"
#include "search/searcher.h"

namespace zt::engine {

class WorkFilesAhead final : public Prefetch {
 public:
  // `replacement`: what each occurrence becomes (empty when deleting); it
  // outlives the readers, as the run's Replacement does.
  WorkFilesAhead(platform::FileSystem& fs, const search::Searcher& searcher,
                 std::string_view replacement)
      : fs_(fs), searcher_(searcher), replacement_(replacement) {}

  void make(Look* look, const Item& item, search::AlignedBuffer& buffer,
            const std::atomic<bool>& halt) override;

 private:
  platform::FileSystem& fs_;
  const search::Searcher& searcher_;
  const std::string_view replacement_;
};

}  // namespace zt::engine
