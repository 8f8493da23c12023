#include "engine/process_file.h"

#include <cerrno>

#include "engine/copy.h"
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
  if (file.input.fd < 0 || p.check_writable(path) != 0)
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

void process_file(Run& run, Tools& tools, const std::string& directory, const std::string& name) {
  FileInProcess file(run.platform, tools.write_buffer, directory, name);
  InProcess in_process(run, file);
  if (!open_input(run, file)) return;
  WorkFileCopy copy(run, tools.names, file);
  ScanResult scanned =
      scan_file(run.platform, file.input.fd, tools.searcher, tools.read_buffer, copy);
  if (!scanned.ok) fail(run, scanned.error, rows::kReading, {file.input_path});
  commit_work_file(run, file);
}

}  // namespace zt::engine
