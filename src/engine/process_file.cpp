#include "engine/process_file.h"

#include <cerrno>
#include <memory>

#include "engine/copy.h"
#include "engine/overlapped_syncs.h"
#include "engine/read_ahead.h"
#include "engine/scan.h"
#include "engine/work_file.h"
#include "run/endings.h"
#include "run/failure_rows.h"

namespace zt::engine {

namespace {

// Opens the file in process; false when it is not an ordinary file after all
// (it changed since it was listed) and is passed over.
bool open_input(Run& run, FileInProcess& file) {
  auto& p = run.platform;
  const char* path = file.input_path.c_str();
  file.input.fd = p.open_read(path);
  if (file.input.fd < 0 || p.check_writable(file.input.fd, path) != 0)
    fail(run, errno, rows::kOpenInput, {file.input_path});
  if (p.fstat(file.input.fd, &file.info) != 0)
    fail(run, errno, rows::kBindInput, {file.input_path});
  if (!file.info.is_regular()) {
    // Replaced by something else since it was listed: passed over.
    if (int err = close_files(run)) fail(run, err, rows::kCloseFiles);
    return false;
  }
  // Read-ahead is the system's own business for a file of one block.
  if (file.info.size > static_cast<off_t>(run.block_size)) p.advise_sequential(file.input.fd);
  return true;
}

// Points the run at the file while it is in process.
class InProcess {
 public:
  InProcess(Run& run, FileInProcess& file) : run_(run) { run_.file = &file; }
  ~InProcess() { run_.file = nullptr; }
  InProcess(const InProcess&) = delete;
  InProcess& operator=(const InProcess&) = delete;

 private:
  Run& run_;
};

}  // namespace

Tools::Tools(const Run& run)
    : searcher(run.old_string.data(), static_cast<size_t>(run.old_len)),
      read_buffer(kHeldRoom + run.block_size),
      write_buffer(run.block_size) {}

namespace {

// The copy from `range` on, and the commit; where syncs overlap, the file
// is handed on to be made durable once written out.
void copy_and_commit(Run& run, Tools& tools, std::unique_ptr<FileInProcess>& file,
                     const ScanRange& range) {
  WorkFileCopy copy(run, tools.names, *file);
  ScanResult scanned =
      scan_file(run.platform, file->input.fd, tools.searcher, tools.read_buffer, copy, range);
  if (!scanned.ok) fail(run, scanned.error, rows::kReading, {file->input_path});
  if (tools.syncs == nullptr) {
    commit_work_file(run, *file);
    return;
  }
  if (close_if_unchanged(run, *file)) return;
  write_out(run, *file);
  tools.syncs->hand_off(std::move(file));
}

bool opened(const Probe& probe) {
  return probe.kind != Probe::Kind::missing && probe.kind != Probe::Kind::not_a_file &&
         probe.kind != Probe::Kind::open_failed && probe.kind != Probe::Kind::bind_failed;
}

// Whether the probe looked at a file that this run has replaced since, or
// is about to: a file named again by a later pattern is read in its changed
// form.
bool stale(const Run& run, const Tools& tools, const Probe& probe) {
  if (!opened(probe)) return false;
  return (tools.syncs != nullptr && tools.syncs->holds(probe.info)) ||
         run.replaced_lately(probe.info);
}

// At the file's turn, what the serial run does with what the probe found.
void go_on_from(Run& run, Tools& tools, std::unique_ptr<FileInProcess>& owned, const Probe& probe) {
  using K = Probe::Kind;
  FileInProcess& file = *owned;
  file.input.fd = probe.fd;
  file.info = probe.info;
  switch (probe.kind) {
    case K::open_failed: fail(run, probe.error, rows::kOpenInput, {file.input_path});
    case K::bind_failed: fail(run, probe.error, rows::kBindInput, {file.input_path});
    case K::read_failed: fail(run, probe.error, rows::kReading, {file.input_path});
    case K::not_regular:
      if (int err = close_files(run)) fail(run, err, rows::kCloseFiles);
      return;
    case K::unchanged:
      if (probe.close_error != 0) fail(run, probe.close_error, rows::kCloseFiles);
      return;
    case K::found:
      copy_and_commit(run, tools, owned, resume_at(probe.stop, probe.info.size));
      return;
    case K::missing:
    case K::not_a_file: return;
  }
}

}  // namespace

void process_file(Run& run, Tools& tools, const std::string& directory, const std::string& name) {
  auto file = std::make_unique<FileInProcess>(run.platform, tools.write_buffer, directory, name);
  InProcess in_process(run, *file);
  if (!open_input(run, *file)) return;
  ScanRange whole;
  whole.known_size = file->info.size;
  copy_and_commit(run, tools, file, whole);
}

void process_probed(Run& run, Tools& tools, const std::string& directory, const std::string& name,
                    const Probe& probe) {
  if (stale(run, tools, probe)) {
    if (probe.fd >= 0) run.platform.close(probe.fd);
    // Read again once every file before it is swapped in: one of them may
    // be this file again.
    complete_pending(run);
    process_file(run, tools, directory, name);
    return;
  }
  auto file = std::make_unique<FileInProcess>(run.platform, tools.write_buffer, directory, name);
  InProcess in_process(run, *file);
  go_on_from(run, tools, file, probe);
}

}  // namespace zt::engine
