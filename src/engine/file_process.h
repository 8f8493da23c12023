// One file, from its open to its commit: the work file protocol
// (work_file.cpp) and the copy with its replacements (matcher.cpp).
#pragma once

#include <string>

#include "engine/searcher.h"
#include "engine/streams.h"
#include "platform/platform.h"
#include "report/run_state.h"

namespace zt::engine {

struct FileJob {
  const Searcher& searcher;
  AlignedBuffer& read_buffer;  // kCarryRoom bytes for held bytes, then one block
  platform::FileInfo info{};   // of the file in process, from its open
};

// Room in front of each block for the held bytes of a partial match.
inline constexpr size_t kCarryRoom = 4096;

// Processes the file named by run.input_path: only read when it holds no
// occurrence, else copied into a work file that then takes its place.
// Failures are reported and end the run.
void process_file(RunState& run, FileJob& job);

// Opens the file in process; false when it is not an ordinary file after all
// (it changed since it was listed) and is passed over.
bool open_file_streams(RunState& run, FileJob& job);

// Makes the work file once the first occurrence is found, binds it to the
// work stream and copies the file's first `prefix` bytes into it.
void open_work_file(RunState& run, FileJob& job, off_t prefix);

// Copies the file into the work stream with every occurrence replaced.
void copy_with_replacements(RunState& run, FileJob& job);

// Writes out, syncs and closes, and swaps the work file in.
void commit_work_file(RunState& run, FileJob& job);

// The next free generated name, tested in the current directory and in
// `directory`; false (errno EEXIST) when every one of them is taken.
bool make_temp_name(RunState& run, const std::string& directory, std::string* name);

// The read-error ending of a file.
[[noreturn]] void fail_read(RunState& run, int errnum);

}  // namespace zt::engine
