// One file, from its open to its commit, and what the engine keeps for all
// the files of a run.
#pragma once

#include <string>

#include "engine/directory_cache.h"
#include "engine/searcher.h"
#include "engine/temp_names.h"
#include "run/run.h"

namespace zt::engine {

class OverlappedSyncs;

// What the engine keeps for the whole run besides the run's own state: the
// searcher, the read and write buffers (memory stays fixed per run), the
// directory listings and the generated-name counter.
struct Tools {
  explicit Tools(const Run& run);

  Searcher searcher;
  AlignedBuffer read_buffer;   // kHeldRoom bytes for held bytes, then one block
  AlignedBuffer write_buffer;  // the work stream's
  DirectoryCache directories;
  TempNames names;
  // Where syncs overlap: the files being made durable; else null.
  OverlappedSyncs* syncs = nullptr;
};

// Processes the entry `name` of the pattern's `directory`: only read when it
// holds no occurrence, else copied into a work file that then takes its
// place. Failures are reported and end the run.
void process_file(Run& run, Tools& tools, const std::string& directory, const std::string& name);

struct Probe;
// The same for a file that a worker has looked at ahead: it goes on from what
// the probe found, and reads it again only where the run has replaced it
// since.
void process_probed(Run& run, Tools& tools, const std::string& directory, const std::string& name,
                    const Probe& probe);

}  // namespace zt::engine
