// What zt makes of a file ahead of its turn, on a reader: its work file
// (without a name, its access ACL, mode and owner already the original's)
// and, for a small file, the copy into it. One value, moved from the look
// into the file in process, whose copy takes the work file at the first
// occurrence; whoever holds it last closes what is left, which deletes a
// work file that has no name.
#pragma once

#include <cstddef>
#include <utility>

#include "platform/platform.h"

namespace zt {

struct FailureRow;

struct Premade {
  Premade() = default;
  ~Premade() { release(); }
  Premade(Premade&& other) noexcept { *this = std::move(other); }
  Premade& operator=(Premade&& other) noexcept {
    if (this == &other) return *this;
    release();
    fs = other.fs;
    fd = std::exchange(other.fd, -1);
    info = other.info;
    error = other.error;
    mode_failed = other.mode_failed;
    refused = other.refused;
    tried = other.tried;
    copy = other.copy;
    return *this;
  }
  Premade(const Premade&) = delete;
  Premade& operator=(const Premade&) = delete;

  // Closes the work file unused.
  void release() {
    if (fd >= 0 && fs != nullptr) fs->release(fd);
    fd = -1;
  }
  // Takes the work file's descriptor: the caller closes it from now on.
  int take_fd() { return std::exchange(fd, -1); }
  bool holds_work_file() const { return fd >= 0; }

  platform::FileSystem* fs = nullptr;  // of `fd`
  int fd = -1;
  platform::FileInfo info{};  // what fstat gave for it
  // The errno of its create, or of its fstat or access ACL, mode and owner
  // (`mode_failed`); the work file is then gone.
  int error = 0;
  bool mode_failed = false;
  bool refused = false;  // no file without a name here: made under its name at its turn
  bool tried = false;    // made, or tried to be

  // A small file's copy into the work file, written out.
  struct Copy {
    bool done = false;     // it ran to its end: the file's turn takes it as it is
    bool started = false;  // it came to the first occurrence, where it takes the work file
    const FailureRow* failed_row = nullptr;  // what it met, reported at the file's turn
    int failed_error = 0;
    size_t matches = 0;  // the replacements it made
  } copy;
};

}  // namespace zt
