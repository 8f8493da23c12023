// A look at one candidate, as far as it can go without changing anything:
// lstat (where nothing said what it is), open, write check, fstat, and a
// scan that stops at the first occurrence. The readers take it ahead of
// the main loop; with one worker the action takes it at the file's turn.
// It only reads, never prints, changes or ends anything: what it found is
// a value (`Look`), which the file's turn acts on.
#pragma once

#include <atomic>

#include "platform/platform.h"
#include "run/premade.h"
#include "search/scan.h"
#include "search/searcher.h"
#include "walk/source.h"

namespace zt::engine {

struct Look {
  enum class Kind {
    not_taken,    // nobody looked at it yet (or the look was stopped): look at its turn
    passed_over,  // gone, no ordinary file, or the run's own output: no entry at all
    open_failed,  // the open or the write check failed (fd open if it was the check)
    stat_failed,  // fstat of the open file failed (fd open)
    not_regular,  // opened, but no ordinary file after all (fd open)
    read_failed,  // a read failed (fd open)
    unchanged,    // read to its end without an occurrence; closed (close_error)
    found,        // an occurrence: fd open, `stop` says where the scan resumes
  };
  Kind kind = Kind::not_taken;
  int error = 0;        // errno of the failed call
  int close_error = 0;  // errno of a failed close of an unchanged file, or 0
  int fd = -1;
  platform::FileInfo info{};
  search::ScanResult stop;
  // What the action made ahead for a found file (zt's work file and copy).
  Premade premade;

  // The file was opened: a look that saw the file as it was then.
  bool opened() const {
    return kind == Kind::found || kind == Kind::unchanged || kind == Kind::read_failed ||
           kind == Kind::not_regular;
  }
  // The errno of a failed open, fstat or read where it is one of a resource
  // that what is ahead of the file may hold (is_resource_error), else 0.
  int resource_failure() const;
};

// Looks at the candidate up to its scan: `found` when the file is open and
// ready to be scanned. `own_output`: the run's standard output and error,
// which are no entries. `key`, for the main loop's own look: a key pressed
// by the time an entry of unknown kind is known to be a file stops the look
// there (not_taken, nothing open).
Look open_candidate(platform::FileSystem& fs, const Item& item, size_t block_size,
                    const platform::StandardStreams& own_output, platform::Host* key = nullptr);

// Scans an opened candidate up to its first occurrence with `buffer` (held
// room and one block). When `halt` turns true, or `key` says so (the main
// loop's own look), the scan stops within one read and the look is
// not_taken again (its file closed).
void scan_candidate(platform::FileSystem& fs, Look* look, const search::Searcher& searcher,
                    const search::AlignedBuffer& buffer, const std::atomic<bool>& halt,
                    platform::Host* key);

// What a scan's result makes of the look: a read error, no occurrence
// (then the file is closed), a stop (closed, not_taken), or where the copy
// goes on.
void finish_scan(platform::FileSystem& fs, Look* look);

// Closes what a look holds open, unreported: a look that is not used (what
// was made ahead for it goes with it).
void drop(platform::FileSystem& fs, Look* look);

}  // namespace zt::engine
