// What a look at one candidate found, as far as it could go without changing
// anything: the value a probe gives and the file's turn acts on.
#pragma once

#include "platform/platform.h"
#include "run/endings.h"
#include "search/scan.h"

namespace zt::engine {

struct Probe {
  enum class Kind {
    not_probed,   // nobody looked at it yet (or the look was stopped): look at its turn
    passed_over,  // gone, no ordinary file, or the run's own output: no entry at all
    open_failed,  // the open or the write check failed (fd open if it was the check)
    bind_failed,  // fstat of the open file failed (fd open)
    not_regular,  // opened, but no ordinary file after all (fd open)
    read_failed,  // a read failed (fd open)
    unchanged,    // read to its end without an occurrence; closed (close_error)
    found,        // an occurrence: fd open, `stop` says where the scan resumes
  };
  Kind kind = Kind::not_probed;
  int error = 0;        // errno of the failed call
  int close_error = 0;  // errno of a failed close of an unchanged file, or 0
  int fd = -1;
  platform::FileInfo info{};
  search::ScanResult stop;
  // For a found file, its work file made ahead (a reader's, where the file
  // system makes files without a name): its descriptor and what fstat gave,
  // or the errno of its create or of its binding to the original's mode and
  // owner. Nothing of it has a name yet.
  int work_fd = -1;
  platform::FileInfo work_info{};
  int work_error = 0;
  bool work_bind_failed = false;
  bool work_refused = false;  // the file system makes no file without a name
  bool work_tried = false;    // made ahead, or tried to be
  // For a small file, its copy too, made ahead into that work file and
  // written out: `copied` once it ran to its end. `copy_started`: it came
  // to the first occurrence (where the copy takes the work file);
  // `copy_failure`: what it met, to be reported at the file's turn;
  // `copy_matches`: the replacements it made.
  bool copied = false;
  bool copy_started = false;
  Failure copy_failure;
  size_t copy_matches = 0;
};

}  // namespace zt::engine
