// What `zt OLD NEW PATTERN...` would change, shown without changing
// anything: a second action on the same pipeline as zt's. The same source
// (patterns, entries, exact names, listings), the same looks at each file
// from the same readers ahead within the same limits, and for each file
// that would change a unified diff (file_diff.h) or, for a file that git
// takes for binary, git's binary patch (binary_patch.h). Before a file's
// diff, the checks zt makes before it changes the file; at the first file
// that zt could not change, zt's own line and the end. Files are only
// opened for reading; nothing is created, written, renamed or re-timed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pipeline/pipeline.h"
#include "platform/platform.h"
#include "preview/file_diff.h"
#include "report/console.h"
#include "run/endings.h"
#include "run/replacement.h"

namespace zt::engine {

class Preview final : public Action {
 public:
  // The diff goes to `out` (in colour at a terminal whose TERM is set and not
  // "dumb", as git's), the counts and diagnostics to `err`. `workers` as
  // zt's, and `sharing`.
  Preview(platform::Platform& platform, report::Console& out, report::Console& err,
          const Replacement& replacement, size_t block_size, unsigned workers,
          const WalkSharing& sharing = {});

  // Each pattern in turn: the diffs of the files it finds, then its count;
  // the total at the end. Stops at the first file at which zt would end its
  // run, and early when the diff cannot be written.
  void run(const std::vector<std::string>& patterns);

  // Some file would change.
  bool would_change() const { return changed_; }
  // A diagnostic was printed, or zt would end its run at a file.
  bool failed() const { return failed_; }

 private:
  struct Tally {
    bool found = false;        // an ordinary file at all
    bool unreadable = false;   // its directory could not be read
    uint64_t files = 0;        // that would change
    uint64_t occurrences = 0;  // in them
    uint64_t shown_before = 0;
  };
  // A directory entry: zt changes it once per pattern that finds it, the
  // second time in its changed content.
  using Entry = std::tuple<dev_t, ino_t, std::string>;

  // The pipeline's action.
  void pattern_start(const Item& item) override;
  void directory_error(const Item& item) override;
  void file(const Item& item, Look look) override;
  void pattern_end(const Item& item) override;
  void key_while_waiting(const Item&) override {}
  bool ended() const override { return stopped_ || quit_; }
  void finish() override;
  void out_of_memory() override;
  bool ahead_holds(int) const override { return !pipeline_->readers().serial(); }
  void go_serial() override { pipeline_->readers().go_serial(); }
  Look look_now(const Item& item) override;
  const search::AlignedBuffer& look_buffer() const override { return context_.whole; }

  // `look` stays the caller's, which closes what it holds where memory is
  // refused on the way.
  void file_at_turn(const Item& item, Look& look);
  void changed_file(const std::string& path, const Entry& entry, int fd, mode_t mode);
  DiffResult show(int fd, const std::string& path, mode_t mode);
  void end_pattern();
  void print_total();
  void diagnose(std::string_view text, const std::string& path, int error);
  // zt's line for the file in `item` by the row of `failure`, on `err`.
  void stop(const Item& item, const Failure& failure);

  platform::Platform& platform_;
  report::Console& out_;
  report::Console& err_;
  const size_t block_size_;
  const unsigned workers_;
  const WalkSharing sharing_;
  DiffContext context_;
  Pipeline* pipeline_ = nullptr;  // while `run` runs
  const std::vector<std::string>* patterns_ = nullptr;
  Tally tally_;                // of the pattern in hand
  std::string shown_pattern_;  // the pattern in hand, as its lines name it
  std::set<Entry> shown_;      // the entries shown as changing so far
  Tally total_;
  bool changed_ = false;
  bool failed_ = false;
  bool stopped_ = false;      // at a file that zt could not change
  bool quit_ = false;         // the diff cannot be written: nothing more is said
  std::string refused_file_;  // the file whose turn memory was refused to
};

}  // namespace zt::engine
