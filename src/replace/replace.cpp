#include "replace/replace.h"

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "commit/committer.h"
#include "commit/work_file.h"
#include "pipeline/pipeline.h"
#include "replace/copy.h"
#include "replace/ending.h"
#include "replace/prefetch.h"
#include "report/messages.h"
#include "report/summary.h"
#include "run/failure_rows.h"
#include "run/interrupt.h"
#include "search/wildcard.h"

namespace zt::engine {

namespace {

using report::Arg;

// The directory part of a pattern as typed, before any `**` ("." for none):
// what a refusal of memory between files names.
std::string typed_directory(const std::string& pattern) {
  size_t end = pattern.rfind('/');
  const size_t walk = pattern.find("**");
  if (walk != std::string::npos) end = walk == 0 ? std::string::npos : pattern.rfind('/', walk - 1);
  if (end == std::string::npos) return ".";
  if (end == 0) return "/";
  return pattern.substr(0, end);
}

// What every copy of a run uses: the searcher, the read and write buffers
// (memory stays fixed per run) and the generated names.
struct CopyContext {
  explicit CopyContext(const Run& run)
      : searcher(reinterpret_cast<const uint8_t*>(run.replacement.old_bytes.data()),
                 run.replacement.old_bytes.size()),
        read_buffer(search::kHeldRoom + run.block_size),
        write_buffer(run.block_size),
        names(run.platform.process_id()) {}

  search::Searcher searcher;
  search::AlignedBuffer read_buffer;  // kHeldRoom bytes for held bytes, then one block
  search::AlignedBuffer write_buffer;
  TempNames names;
};

class Replace final : public Action {
 public:
  Replace(Run& run, const Limits& limits)
      : run_(run),
        context_(run),
        ahead_(run.platform, context_.searcher, run.replacement.new_bytes),
        pipeline_(run.platform, patterns_of(run), context_.searcher, &context_.names, limits,
                  run.block_size, run.sharing),
        committer_(
            run, pipeline_.wake(), context_.names,
            pipeline_.readers().running() > 0 ? limits.most_work_files - limits.made_ahead() : 1,
            limits.recent_kept) {
    run_.most_unsynced = limits.most_unsynced;
    run_.reserve_unsynced();
    if (!committer_.serial()) pipeline_.readers().prefetch_with(&ahead_, limits.made_ahead());
  }

  void run() { pipeline_.run(*this); }

  void meanwhile() override { end_on(committer_.swap_due()); }
  void finish() override { end_on(committer_.swap_in_all()); }

  void pattern_start(const Item& item) override {
    run_.pattern_index = 3 + static_cast<int>(item.pattern);
    // The pattern is shown upper-cased from now on.
    std::string& entry = run_.saved_argv[static_cast<size_t>(run_.pattern_index)];
    entry = search::upper_ascii(entry);
    announced_ = false;
    directory_failed_ = false;
    between_files();
  }

  void directory_error(const Item& item) override {
    // A listing the system had no memory for ends the run by its line.
    if (item.error == ENOMEM) end(Failure::of(rows::kNoMemory, ENOMEM).naming(item.shown));
    directory_failed_ = true;
    set_last_error(run_, item.error);
    error_line(run_, report::msg::kErrReadDirectory, {Arg::name(item.shown)});
  }

  // The end of a pattern that found files: every swap of the run durable
  // before its last summary says so. A summary that prints counts the files
  // swapped in, so the files in flight are completed first.
  void pattern_end(const Item&) override {
    between_files();
    if (!announced_) {
      if (!directory_failed_)
        run_.console.print(report::msg::kNoMatchingFiles, {Arg::name(pattern_shown())});
      return;
    }
    if (report::summary_prints(run_.saved_argv, run_.pattern_index, run_.delete_mode))
      end_on(committer_.swap_in_all());
    if (run_.pattern_index == run_.saved_argc() - 1) sync_directories(run_);
    print_summary(run_);
  }

  // The key came while the loop waited for the item whose turn it is: as
  // the serial run would, with that file in process where it is one.
  void key_while_waiting(const Item& item) override {
    if (item.kind == Item::Kind::file && item.entry.kind == platform::EntryKind::regular) {
      announce();
      kept_ = make_file(item);
    }
    end(Failure::key());
  }

  void file(const Item& item, Look look) override {
    between_files();
    // The file in process is made only where the look leaves something to
    // do: nothing in a look at the file's turn ends the run at the file,
    // and a file passed over, or read to its end without an occurrence,
    // needs none.
    const bool at_turn = look.kind == Look::Kind::not_taken;
    std::unique_ptr<FileInProcess> owned;
    // Memory refused at the file's turn is a failure of the file, taken
    // here where the file and its look are still held.
    try {
      if (at_turn) look = look_now(item);
      if (passes_by(look, at_turn)) return;
      owned = make_file(item);
      if (!at_turn) {
        // Held by the call alone while it runs: what a refusal in it leaves
        // is never closed twice.
        Look ahead = std::move(look);
        look = Look{};
        look = pipeline_.look_at_turn(item, std::move(ahead), *this);
      }
      if (!ready_to_copy(look, *owned)) return;
      copy_and_commit(item, owned, look);
    } catch (const std::bad_alloc&) {
      drop(run_.platform, &look);
      no_memory_at(owned);
    }
  }

  void out_of_memory() override {
    run_.let_spare_memory_go();
    // The committer or the key's wait holds the file in process, if any.
    if (run_.file != nullptr) end(Failure::of(rows::kNoMemoryAtFile, ENOMEM));
    refused_in_ = typed_directory(pattern_shown());
    end(Failure::of(rows::kNoMemory, ENOMEM).naming(refused_in_));
  }

  // A look that saw a file in flight or swapped in since: the files in
  // flight are completed before it is taken again.
  bool look_is_stale(const Look& look) const override {
    return committer_.in_flight_or_replaced(look.info);
  }
  void dropped_stale() override { end_on(committer_.swap_in_all()); }

  // Whether something taken ahead of this file's turn holds the resource
  // that failed it: files in flight (and the old contents they let go) hold
  // space, descriptors and memory; looks ahead descriptors and memory, and
  // space only where they hold work files, whose copies fill them.
  bool ahead_holds(int err) const override {
    if (committer_.holds_anything()) return true;
    if (err == ENOSPC || err == EDQUOT) return pipeline_.readers().holds_prefetched();
    return !pipeline_.readers().serial();
  }

  // From here on the run reads nothing ahead and keeps no file in flight:
  // a resource the looks and files ahead took is given back.
  void go_serial() override {
    pipeline_.readers().go_serial();
    end_on(committer_.go_serial());
  }

  // The look at the file's turn, by the main loop itself: up to the scan, a
  // scan that stops at the key.
  const search::AlignedBuffer& look_buffer() const override { return context_.read_buffer; }

  Look look_now(const Item& item) override {
    Look look = pipeline_.open_now(item, &run_.platform);
    // The key came while it was not yet known to be an ordinary file: no
    // file was in process.
    if (look.kind == Look::Kind::not_taken) {
      leave_alone();
      end(Failure::key());
    }
    if (look.kind != Look::Kind::found) return look;
    announce();
    static const std::atomic<bool> kNever{false};
    scan_candidate(run_.platform, &look, context_.searcher, context_.read_buffer, kNever,
                   &run_.platform);
    return look;
  }

 private:
  static std::vector<std::string> patterns_of(const Run& run) {
    return std::vector<std::string>(run.saved_argv.begin() + 3, run.saved_argv.end());
  }

  // Where a step's failure, and the key, leave the main loop for the one
  // place that ends the run. A failure that names no file is one of the
  // file in process (none between files).
  void end_on(const Failure& f) {
    if (f) end(f);
  }
  [[noreturn]] void end(const Failure& f) {
    end_run_at(run_, committer_, f.file != nullptr ? f : f.at(run_.file));
  }
  void between_files() {
    if (key_pressed(run_)) end(Failure::key());
  }

  // The file whose turn met the refusal, where the turn made one, ends the
  // run by its line; else the pattern's directory does.
  [[noreturn]] void no_memory_at(std::unique_ptr<FileInProcess>& owned) {
    run_.let_spare_memory_go();
    if (owned == nullptr) out_of_memory();
    kept_ = std::move(owned);
    end(Failure::of(rows::kNoMemoryAtFile, ENOMEM).at(kept_.get()));
  }

  const std::string& pattern_shown() const {
    return run_.saved_argv[static_cast<size_t>(run_.pattern_index)];
  }

  void announce() {
    if (announced_) return;
    announced_ = true;
    run_.console.print(report::msg::kProcessingPattern, {Arg::name(pattern_shown())});
    if (run_.replacement.deletes) run_.delete_mode = true;
  }

  std::unique_ptr<FileInProcess> make_file(const Item& item) {
    auto file = std::make_unique<FileInProcess>(run_.platform, context_.write_buffer, item.dir,
                                                item.entry.name, run_.pattern_index);
    run_.file = file.get();
    committer_.set_current(file.get());
    return file;
  }

  void leave_alone() {
    run_.file = nullptr;
    committer_.set_current(nullptr);
  }

  // A look that settles the file with nothing to report: passed over, or
  // closed after a scan without an occurrence, as ready_to_copy would take
  // it. A look taken ahead is so only where the file's turn keeps it (not
  // stale: look_at_turn would look again).
  bool passes_by(const Look& look, bool at_turn) {
    if (look.kind == Look::Kind::passed_over) return true;
    if (look.kind != Look::Kind::unchanged || look.close_error != 0) return false;
    if (!at_turn && look_is_stale(look)) return false;
    announce();
    return true;
  }

  // What the look found, at the file's turn: an error line, a pass-over,
  // nothing (no occurrence), or true: the copy goes on from where it stopped.
  bool ready_to_copy(Look& look, FileInProcess& file) {
    using K = Look::Kind;
    if (look.kind == K::passed_over) {
      leave_alone();
      return false;
    }
    announce();
    // A look at its turn that the key stopped: the file is in process.
    if (look.kind == K::not_taken) end_on(Failure::key());
    file.input.fd = look.fd;
    look.fd = -1;
    file.info = look.info;
    // Its work file, where a reader made it ahead; the copy takes it. One
    // that met a resource that what was ahead of it held is made again at
    // the first occurrence, and only a failure then is the file's own.
    file.premade = std::move(look.premade);
    const int ahead = file.premade.error;
    if (is_resource_error(ahead) && ahead_holds(ahead)) file.premade.error = 0;
    switch (look.kind) {
      case K::open_failed: end(Failure::of(rows::kOpenInput, look.error));
      case K::stat_failed: end(Failure::of(rows::kBindInput, look.error));
      case K::read_failed: end(Failure::of(rows::kReading, look.error));
      case K::not_regular:
        // Replaced by something else since it was listed: passed over.
        if (int err = close_files(run_.platform, file)) end_on(Failure::of(rows::kCloseFiles, err));
        break;
      case K::unchanged:
        if (look.close_error != 0) end_on(Failure::of(rows::kCloseFiles, look.close_error));
        break;
      case K::found: return true;
      case K::passed_over:
      case K::not_taken: break;
    }
    leave_alone();
    return false;
  }

  // An attempt at a file that is given up unreported: its descriptors
  // closed and its work file removed.
  void give_up(FileInProcess& file) { give_up_file(run_.platform, file); }

  // `owned` and `look` stay the caller's, so that memory refused here finds
  // what they hold.
  void copy_and_commit(const Item& item, std::unique_ptr<FileInProcess>& owned, Look& look) {
    const std::function<void()> between_reads = [this] { end_on(committer_.swap_due()); };
    // The copy, and the write-out of what it leaves buffered: both may meet
    // what files ahead of it hold.
    const auto copy = [&](FileInProcess& f, const Look& from) {
      Failure failed =
          f.premade.copy.done
              ? take_copy_ahead(run_, context_.names, f)
              : copy_file(run_, context_.names, context_.searcher, context_.read_buffer, f,
                          search::resume_at(from.stop, f.info.size), between_reads);
      if (!failed && f.work_file_exists) failed = write_out(f);
      return failed;
    };
    Failure f = copy(*owned, look);
    if (f && !f.interrupted && is_resource_error(f.error) && ahead_holds(f.error)) {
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
      look = look_now(item);
      if (!ready_to_copy(look, *owned)) return;
      f = copy(*owned, look);
    }
    FileInProcess& file = *owned;
    print_header(run_, file);
    end_on(f);
    if (!file.work_file_exists) {
      // No occurrence after all (the file changed since its look): only read.
      if (int err = close_files(run_.platform, file)) end_on(Failure::of(rows::kCloseFiles, err));
      leave_alone();
      return;
    }
    committer_.set_current(nullptr);
    end_on(committer_.commit(std::move(owned)));
    run_.file = nullptr;
  }

  Run& run_;
  CopyContext context_;
  WorkFilesAhead ahead_;  // outlives the readers, which call it
  Pipeline pipeline_;
  Committer committer_;
  bool announced_ = false;
  bool directory_failed_ = false;
  // The file the key named while waiting, or the one memory was refused to.
  std::unique_ptr<FileInProcess> kept_;
  std::string refused_in_;  // the directory a refusal between files names
};

}  // namespace

void run_patterns(Run& run) {
  try {
    const Limits limits = plan_for(run.platform, run.workers, run.block_size);
    Replace replace(run, limits);
    replace.run();
  } catch (const std::bad_alloc&) {
    // No memory for what the run needs before its first item: the first
    // pattern's directory names it.
    run.let_spare_memory_go();
    run.file = nullptr;
    const std::string shown =
        typed_directory(run.saved_argv[static_cast<size_t>(run.pattern_index)]);
    end_by(run, Failure::of(rows::kNoMemory, ENOMEM).naming(shown));
  }
  sync_directories(run);
}

}  // namespace zt::engine
