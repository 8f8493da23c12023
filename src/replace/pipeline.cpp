#include "replace/pipeline.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ahead/probe.h"
#include "ahead/readers.h"
#include "commit/committer.h"
#include "commit/work_file.h"
#include "replace/copy.h"
#include "report/messages.h"
#include "report/summary.h"
#include "run/failure_rows.h"
#include "run/interrupt.h"
#include "run/wake.h"
#include "search/wildcard.h"
#include "walk/source.h"

namespace zt::engine {

namespace {

using report::Arg;

// What the main loop keeps for all the files of a run: the searcher, the
// read and write buffers (memory stays fixed per run), the generated names
// and the directories.
struct Tools {
  explicit Tools(const Run& run)
      : searcher(run.old_string.data(), static_cast<size_t>(run.old_len)),
        read_buffer(search::kHeldRoom + run.block_size),
        write_buffer(run.block_size),
        names(run.platform.process_id()),
        directories(run.platform, &names) {}

  search::Searcher searcher;
  search::AlignedBuffer read_buffer;  // kHeldRoom bytes for held bytes, then one block
  search::AlignedBuffer write_buffer;
  TempNames names;
  Directories directories;
};

class Pipeline {
 public:
  Pipeline(Run& run, const Limits& limits)
      : run_(run),
        tools_(run),
        own_output_(run.platform.standard_streams()),
        source_(run.platform, tools_.directories, patterns_of(run), own_output_, true,
                limits.listed_ahead),
        readers_(run.platform, run.crew, wake_, source_, tools_.searcher, own_output_,
                 run.block_size, limits.readers, limits.window),
        committer_(run, wake_, tools_.names,
                   readers_.running() > 0 ? limits.most_work_files - limits.made_ahead() : 1,
                   limits.recent_kept) {
    run_.most_unsynced = limits.most_unsynced;
    if (!committer_.serial()) readers_.make_work_files(limits.made_ahead(), replacement_of(run));
  }

  void run() {
    const auto meanwhile = [this] { settle(committer_.swap_due()); };
    for (;;) {
      Item item;
      Probe probe;
      const Readers::Took took = readers_.take(&item, &probe, meanwhile);
      if (took == Readers::Took::end) break;
      if (took == Readers::Took::key) acted_on_key_while_waiting(item);
      switch (item.kind) {
        case Item::Kind::pattern_start: start_pattern(item); break;
        case Item::Kind::directory_error: directory_error(item); break;
        case Item::Kind::pattern_end: end_pattern(); break;
        case Item::Kind::file: file(item, probe); break;
      }
    }
    settle(committer_.complete_every());
  }

 private:
  // The replacement argument that is exactly the byte 0x04 deletes.
  static bool deletes(const Run& run) { return run.saved_argv[2] == "\x04"; }
  // What each occurrence becomes: nothing when deleting.
  static std::string_view replacement_of(const Run& run) {
    if (deletes(run)) return {};
    return {reinterpret_cast<const char*>(run.new_string.data()), static_cast<size_t>(run.new_len)};
  }
  static std::vector<std::string> patterns_of(const Run& run) {
    return std::vector<std::string>(run.saved_argv.begin() + 3, run.saved_argv.end());
  }

  // The one place a step's failure ends the run.
  void settle(const Failure& f) {
    if (f) end_with(run_, f);
  }
  [[noreturn]] void end(const Failure& f) { end_with(run_, f); }
  void between_files() {
    if (key_pressed(run_)) break_handler(run_);
  }

  const std::string& pattern_shown() const {
    return run_.saved_argv[static_cast<size_t>(run_.pattern_index)];
  }

  void start_pattern(const Item& item) {
    run_.pattern_index = 3 + static_cast<int>(item.pattern);
    // The pattern is shown upper-cased from now on.
    std::string& entry = run_.saved_argv[static_cast<size_t>(run_.pattern_index)];
    entry = search::upper_ascii(entry);
    announced_ = false;
    directory_failed_ = false;
    between_files();
  }

  void announce() {
    if (announced_) return;
    announced_ = true;
    run_.console.print(report::msg::kProcessingPattern, {Arg::name(pattern_shown())});
    if (deletes(run_)) run_.delete_mode = true;
  }

  void directory_error(const Item& item) {
    directory_failed_ = true;
    set_last_error(run_, item.error);
    error_line(run_, report::msg::kErrReadDirectory, {Arg::name(item.shown)});
  }

  // The end of a pattern that found files: every swap of the run durable
  // before its last summary says so. A summary that prints counts the files
  // swapped in, so the files in flight are completed first.
  void end_pattern() {
    between_files();
    if (!announced_) {
      if (!directory_failed_)
        run_.console.print(report::msg::kNoMatchingFiles, {Arg::name(pattern_shown())});
      return;
    }
    if (report::summary_prints(run_.saved_argv, run_.pattern_index, run_.delete_mode))
      settle(committer_.complete_every());
    if (run_.pattern_index == run_.saved_argc() - 1) sync_directories(run_);
    print_summary(run_);
  }

  // The key came while the main loop waited for the item whose turn it is:
  // as the serial run would, with that file in process where it is one.
  void acted_on_key_while_waiting(const Item& item) {
    if (item.kind == Item::Kind::file && item.entry.kind == platform::EntryKind::regular) {
      announce();
      auto file = std::make_unique<FileInProcess>(run_.platform, tools_.write_buffer, item.dir,
                                                  item.entry.name, run_.pattern_index);
      run_.file = file.get();
      committer_.set_current(file.get());
      kept_ = std::move(file);
    }
    break_handler(run_);
  }

  // Whether something taken ahead of this file's turn holds the resource
  // that failed it: files in flight (and the old contents they let go) hold
  // space, descriptors and memory; looks ahead descriptors and memory, and
  // space only where they made work files, whose copies fill them.
  bool ahead_holds(int err) const {
    if (committer_.holds_anything()) return true;
    if (err == ENOSPC || err == EDQUOT) return readers_.holds_work_files();
    return !readers_.serial();
  }

  // From here on the run reads nothing ahead and keeps no file in flight:
  // a resource the looks and files ahead took is given back.
  void go_serial() {
    readers_.go_serial();
    settle(committer_.go_serial());
  }

  // The look at the file's turn, by the main loop itself: up to the scan, a
  // scan that stops at the key.
  Probe look_now(const Item& item) {
    Probe probe = open_candidate(run_.platform, item, run_.block_size, own_output_, &run_.platform);
    // The key came while it was not yet known to be an ordinary file: no
    // file was in process.
    if (probe.kind == Probe::Kind::not_probed) {
      leave_alone();
      break_handler(run_);
    }
    if (probe.kind != Probe::Kind::found) return probe;
    announce();
    static const std::atomic<bool> kNever{false};
    scan_candidate(run_.platform, &probe, tools_.searcher, tools_.read_buffer, kNever,
                   &run_.platform);
    return probe;
  }

  static bool opened(const Probe& p) {
    return p.kind == Probe::Kind::found || p.kind == Probe::Kind::unchanged ||
           p.kind == Probe::Kind::read_failed || p.kind == Probe::Kind::not_regular;
  }
  static int resource_failure(const Probe& p) {
    const bool failed = p.kind == Probe::Kind::open_failed || p.kind == Probe::Kind::bind_failed ||
                        p.kind == Probe::Kind::read_failed;
    return failed && is_resource_error(p.error) ? p.error : 0;
  }

  // The look to act on at the file's turn: the one taken ahead, unless it
  // saw what the run has replaced since (a file named again) or met a
  // resource that what was ahead of it held; then it is taken again, with
  // nothing ahead of it.
  Probe settle_look(const Item& item, Probe probe) {
    if (opened(probe) && committer_.in_flight_or_replaced(probe.info)) {
      drop(run_.platform, &probe);
      settle(committer_.complete_every());
      probe = Probe{};
    }
    if (const int err = resource_failure(probe); err != 0 && ahead_holds(err)) {
      drop(run_.platform, &probe);
      go_serial();
      probe = Probe{};
    }
    if (probe.kind == Probe::Kind::not_probed) probe = look_now(item);
    return probe;
  }

  std::unique_ptr<FileInProcess> make_file(const Item& item) {
    auto file = std::make_unique<FileInProcess>(run_.platform, tools_.write_buffer, item.dir,
                                                item.entry.name, run_.pattern_index);
    run_.file = file.get();
    committer_.set_current(file.get());
    return file;
  }

  void leave_alone() {
    run_.file = nullptr;
    committer_.set_current(nullptr);
  }

  void file(const Item& item, Probe probe) {
    between_files();
    std::unique_ptr<FileInProcess> owned = make_file(item);
    probe = settle_look(item, probe);
    if (!ready_to_copy(probe, *owned)) return;
    copy_and_commit(item, std::move(owned), probe);
  }

  // What the look found, at the file's turn: an error line, a pass-over,
  // nothing (no occurrence), or true: the copy goes on from where it stopped.
  bool ready_to_copy(const Probe& probe, FileInProcess& file) {
    using K = Probe::Kind;
    if (probe.kind == K::passed_over) {
      leave_alone();
      return false;
    }
    announce();
    // A look at its turn that the key stopped: the file is in process.
    if (probe.kind == K::not_probed) settle(Failure::key());
    file.input.fd = probe.fd;
    file.info = probe.info;
    // Its work file, where a reader made it ahead; the copy takes it. One
    // that met a resource that what was ahead of it held is made again at
    // the first occurrence, and only a failure then is the file's own.
    file.premade.fd = probe.work_fd;
    file.premade.info = probe.work_info;
    file.premade.bind_failed = probe.work_bind_failed;
    file.premade.refused = probe.work_refused;
    const int ahead = probe.work_error;
    file.premade.error = is_resource_error(ahead) && ahead_holds(ahead) ? 0 : ahead;
    switch (probe.kind) {
      case K::open_failed: end(Failure::of(rows::kOpenInput, probe.error));
      case K::bind_failed: end(Failure::of(rows::kBindInput, probe.error));
      case K::read_failed: end(Failure::of(rows::kReading, probe.error));
      case K::not_regular:
        // Replaced by something else since it was listed: passed over.
        if (int err = close_files(run_)) settle(Failure::of(rows::kCloseFiles, err));
        break;
      case K::unchanged:
        if (probe.close_error != 0) settle(Failure::of(rows::kCloseFiles, probe.close_error));
        break;
      case K::found: return true;
      case K::passed_over:
      case K::not_probed: break;
    }
    leave_alone();
    return false;
  }

  // An attempt at a file that is given up unreported: its descriptors
  // closed and its work file removed.
  void give_up(FileInProcess& file) {
    file.work.discard();
    if (file.work.is_open()) run_.platform.release(file.work.fd);
    file.work.detach();
    if (file.input.is_open()) run_.platform.release(file.input.fd);
    file.input.fd = -1;
    remove_work_file(run_.platform, file);
  }

  void copy_and_commit(const Item& item, std::unique_ptr<FileInProcess> owned, Probe probe) {
    const std::function<void()> between_reads = [this] { settle(committer_.swap_due()); };
    // The copy, and the write-out of what it leaves buffered: both may meet
    // what files ahead of it hold.
    const auto copy = [&](FileInProcess& f, const Probe& from) {
      Failure failed = from.copied
                           ? take_copy_ahead(run_, tools_.names, f, from)
                           : copy_file(run_, tools_.names, tools_.searcher, tools_.read_buffer, f,
                                       search::resume_at(from.stop, f.info.size), between_reads);
      if (!failed && f.work_file_exists) failed = write_out(f);
      return failed;
    };
    Failure f = copy(*owned, probe);
    if (f && !f.interrupted && run_.file == owned.get() && is_resource_error(f.error) &&
        ahead_holds(f.error)) {
      // Space or descriptors that the files ahead of it hold: done again at
      // its turn with nothing ahead, under the same names, and only a
      // failure then is the file's own.
      give_up(*owned);
      go_serial();
      std::unique_ptr<FileInProcess> again = make_file(item);
      again->work_name = owned->work_name;
      again->backup_name = owned->backup_name;
      // Its header line, once out, stands for the second attempt too.
      again->header_printed = owned->header_printed;
      owned = std::move(again);
      probe = look_now(item);
      if (!ready_to_copy(probe, *owned)) return;
      f = copy(*owned, probe);
    }
    FileInProcess& file = *owned;
    // Another file's swap came due during the copy and failed: the run ends
    // at that file, and this one was never reached.
    if (f && run_.file != &file) settle(f);
    print_header(run_, file);
    settle(f);
    if (!file.work_file_exists) {
      // No occurrence after all (the file changed since its look): only read.
      if (int err = close_files(run_)) settle(Failure::of(rows::kCloseFiles, err));
      leave_alone();
      return;
    }
    committer_.set_current(nullptr);
    settle(committer_.commit(std::move(owned)));
    run_.file = nullptr;
  }

  Run& run_;
  Tools tools_;
  const platform::StandardStreams own_output_;
  Wake wake_;
  Source source_;
  Readers readers_;
  Committer committer_;
  bool announced_ = false;
  bool directory_failed_ = false;
  std::unique_ptr<FileInProcess> kept_;  // the file the key named while waiting
};

}  // namespace

void run_patterns(Run& run) {
  const Limits limits = plan_for(run.platform, run.workers, run.block_size);
  {
    Pipeline pipeline(run, limits);
    pipeline.run();
  }
  sync_directories(run);
}

}  // namespace zt::engine
