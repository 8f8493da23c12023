#include "engine/pattern_loop.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/overlapped_syncs.h"
#include "engine/process_file.h"
#include "engine/read_ahead.h"
#include "engine/wildcard.h"
#include "report/messages.h"
#include "report/summary.h"
#include "run/endings.h"
#include "run/interrupt.h"

namespace zt::engine {

namespace {

// The pattern in hand: its parts as typed; the entry shown upper-cased from
// now on.
PatternParts take_pattern(Run& run) {
  std::string& entry = run.saved_argv[static_cast<size_t>(run.pattern_index)];
  PatternParts parts = split_pattern(entry);
  entry = upper_ascii(entry);
  return parts;
}

const std::string& pattern_shown(const Run& run) {
  return run.saved_argv[static_cast<size_t>(run.pattern_index)];
}

void announce(Run& run) {
  run.console.print(report::msg::kProcessingPattern, {pattern_shown(run)});
  if (run.saved_argv[2] == "\x04") run.delete_mode = true;
}

// The end of a pattern that found files: every swap of the run durable
// before its last summary says so. A summary that prints counts the files
// swapped in, so the files being made durable are completed first.
void close_pattern(Run& run) {
  check_interrupt(run);
  if (report::summary_prints(run.saved_argv, run.pattern_index, run.delete_mode))
    complete_pending(run);
  if (run.pattern_index == run.saved_argc() - 1) sync_directories(run);
  print_summary(run);
}

void run_serially(Run& run, Tools& tools) {
  std::vector<std::string> files;
  for (run.pattern_index = 3; run.pattern_index < run.saved_argc(); ++run.pattern_index) {
    check_interrupt(run);
    PatternParts parts = take_pattern(run);
    list_ordinary_files(run.platform, tools.directories, parts.directory, parts.name, &files,
                        [&run] { check_interrupt(run); });
    check_interrupt(run);
    if (files.empty()) {
      run.console.print(report::msg::kNoMatchingFiles, {pattern_shown(run)});
      continue;
    }
    announce(run);
    for (const auto& name : files) {
      check_interrupt(run);
      process_file(run, tools, parts.directory, name);
    }
    close_pattern(run);
  }
}

// Every pattern's candidates, found before the first file, so that the
// workers can look ahead across patterns. The candidates themselves go to
// the workers; a pattern keeps only how many are its own.
struct Planned {
  size_t count = 0;
  // A plain name, looked at without reading its directory: it finds the
  // entry of exactly that name where there is one (the workers' lstat says
  // so), and only where there is none is the directory read for other
  // spellings of it.
  bool by_name = false;
};

// A last component that can only find an entry of exactly that name, if
// there is one: no wildcards. A name that begins like the command's own work
// files goes by the listing, whose names the run's work files never join.
bool plain_name(std::string_view name) {
  return !name.empty() && !has_wildcards(name) && name[0] != '_';
}

std::vector<Planned> plan(Run& run, Tools& tools, std::vector<Candidate>* candidates) {
  std::vector<Planned> planned;
  planned.reserve(static_cast<size_t>(run.saved_argc() - 3));
  candidates->reserve(planned.capacity());
  std::vector<std::string> names;
  std::vector<platform::EntryKind> kinds;
  for (int i = 3; i < run.saved_argc(); ++i) {
    check_interrupt(run);
    const std::string& typed = run.saved_argv[static_cast<size_t>(i)];
    Planned p;
    p.by_name = plain_name(last_component(typed));
    if (p.by_name) {
      // Its directory and name as typed: the pattern itself.
      candidates->push_back({typed, platform::EntryKind::unknown});
      p.count = 1;
    } else {
      PatternParts parts = split_pattern(typed);
      tools.directories.find(run.platform, parts.directory, parts.name, &names, &kinds);
      for (size_t n = 0; n < names.size(); ++n)
        candidates->push_back({parts.directory + names[n], kinds[n]});
      p.count = names.size();
    }
    planned.push_back(p);
  }
  return planned;
}

// A plain name that could not be looked at by itself (no entry of exactly
// that name, or a name or path the system refuses): the pattern goes by the
// directory's listing after all, one file after the other.
bool process_by_listing(Run& run, Tools& tools, const PatternParts& parts) {
  std::vector<std::string> files;
  list_ordinary_files(run.platform, tools.directories, parts.directory, parts.name, &files,
                      [&run] { check_interrupt(run); });
  if (files.empty()) return false;
  complete_pending(run);
  announce(run);
  for (const auto& name : files) {
    check_interrupt(run);
    process_file(run, tools, parts.directory, name);
  }
  return true;
}

// One pattern's files, from the probes the workers took of its candidates:
// false when none of them is an ordinary file.
bool process_pattern(Run& run, Tools& tools, const PatternParts& parts, const Planned& p,
                     ReadAhead& ahead, size_t* next) {
  bool announced = false;
  for (size_t n = 0; n < p.count; ++n) {
    if (announced || ((n + 1) & 255) == 0) check_interrupt(run);
    const size_t i = (*next)++;
    Probe probe = ahead.take(i);
    if (p.by_name && probe.lstat_error != 0) {
      if (probe.fd >= 0) run.platform.close(probe.fd);
      return process_by_listing(run, tools, parts);
    }
    if (probe.kind == Probe::Kind::missing || probe.kind == Probe::Kind::not_a_file) continue;
    if (!announced) announce(run);
    announced = true;
    // The entry's name as listed: its path past the directory as typed.
    process_probed(run, tools, parts.directory, ahead.path(i).substr(parts.directory.size()),
                   probe);
  }
  return announced;
}

void run_with_read_ahead(Run& run, Tools& tools) {
  std::vector<Candidate> candidates;
  std::vector<Planned> planned = plan(run, tools, &candidates);
  // Each probe ahead may hold a file open, each pending file two: together
  // they keep to half the files the process may open.
  const size_t open_files = run.platform.open_files_limit() / 2;
  const size_t window = std::clamp<size_t>(open_files / 2, 1, size_t{16} * run.workers);
  const size_t most_work_files = std::clamp<size_t>(open_files / 4, 2, kMostWorkFiles);
  run.recent_swaps_kept = window + most_work_files + 1;
  ReadAhead ahead(run.platform, tools.searcher, run.block_size, std::move(candidates), run.workers,
                  window);
  OverlappedSyncs syncs(run, most_work_files);
  tools.syncs = &syncs;
  size_t next = 0;
  for (run.pattern_index = 3; run.pattern_index < run.saved_argc(); ++run.pattern_index) {
    check_interrupt(run);
    const PatternParts parts = take_pattern(run);
    const Planned& p = planned[static_cast<size_t>(run.pattern_index - 3)];
    if (process_pattern(run, tools, parts, p, ahead, &next))
      close_pattern(run);
    else
      run.console.print(report::msg::kNoMatchingFiles, {pattern_shown(run)});
  }
  complete_pending(run);
  tools.syncs = nullptr;
}

}  // namespace

void run_patterns(Run& run) {
  Tools tools(run);
  if (run.workers > 1)
    run_with_read_ahead(run, tools);
  else
    run_serially(run, tools);
  sync_directories(run);
}

}  // namespace zt::engine
