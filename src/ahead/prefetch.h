// A step the readers offer an action: once a look finds an occurrence, the
// action may make something of the file ahead of its turn (zt: its work file
// and a small file's copy), into the look's `premade`. The readers keep the
// budget, how many looks may hold what was made at once; what is made, and
// what it means, is the action's.
#pragma once

#include <atomic>

#include "ahead/look.h"
#include "search/aligned_buffer.h"
#include "walk/source.h"

namespace zt::engine {

class Prefetch {
 public:
  virtual ~Prefetch() = default;
  // For `look` at `item`, found to hold an occurrence, on a reader:
  // `buffer` is the reader's, the file read into its front as far as the
  // look read it; `halt` turns true when the readers stop. What it made
  // goes into `look->premade`, which holds a share of the budget while
  // `look->premade.holds_work_file()`.
  virtual void make(Look* look, const Item& item, search::AlignedBuffer& buffer,
                    const std::atomic<bool>& halt) = 0;
};

}  // namespace zt::engine
