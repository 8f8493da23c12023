// The copy of the file in process into its work file, every occurrence of
// the search string replaced (or left out when deleting): the sink of the
// scan. It owns the work file: it makes it at the first occurrence, copies
// the leading bytes into it, and names each failed write by what it carried.
#pragma once

#include "engine/scan.h"
#include "engine/temp_names.h"
#include "run/run.h"

namespace zt::engine {

class WorkFileCopy final : public MatchSink {
 public:
  WorkFileCopy(Run& run, TempNames& names, FileInProcess& file)
      : run_(run), names_(names), file_(file) {}

  bool first_match(off_t block_offset) override;
  void bytes(const uint8_t* data, size_t n, Piece piece) override;
  void match() override;
  void match_run(size_t n) override;
  void after_read() override;

 private:
  static constexpr unsigned kReadsBetweenLooks = 8;

  Run& run_;
  TempNames& names_;
  FileInProcess& file_;
  unsigned reads_ = 0;
};

}  // namespace zt::engine
