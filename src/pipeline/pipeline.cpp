#include "pipeline/pipeline.h"

#include <atomic>
#include <new>
#include <utility>

namespace zt::engine {

Pipeline::Pipeline(platform::Platform& platform, std::vector<std::string> patterns,
                   const search::Searcher& searcher, TempNames* own_names, const Limits& limits,
                   size_t block_size, const WalkSharing& sharing)
    : platform_(platform),
      searcher_(searcher),
      block_size_(block_size),
      own_output_(platform.standard_streams()),
      crew_(platform),
      directories_(platform, own_names),
      source_(platform, directories_, std::move(patterns), own_output_, true, limits.listed_ahead,
              Source::Sharing{sharing.on, sharing.most_bytes, limits.kept_directories}),
      readers_(platform, crew_, wake_, source_, searcher, own_output_, block_size, limits.readers,
               limits.window) {}

void Pipeline::run(Action& action) {
  // A refusal is one more way for a step to fail: it leaves the step here,
  // and the action ends the run by it as by any other failure.
  try {
    loop(action);
    action.finish();
  } catch (const std::bad_alloc&) {
    action.out_of_memory();
  }
}

void Pipeline::loop(Action& action) {
  const auto meanwhile = [&action] { action.meanwhile(); };
  for (;;) {
    Item item;
    Look look;
    const Readers::Took took = readers_.take(&item, &look, meanwhile);
    if (took == Readers::Took::end) break;
    // A reader was refused memory in the source: nothing after it is known.
    if (took == Readers::Took::no_memory) throw std::bad_alloc();
    if (took == Readers::Took::key) {
      action.key_while_waiting(item);
      break;
    }
    if (item.later) {
      decide_later(std::move(item), std::move(look), action);
      // No action sees it: the key is looked at here, as between files.
      if (platform_.interrupt_requested()) {
        Item unknown;
        unknown.kind = Item::Kind::pattern_end;
        action.key_while_waiting(unknown);
        break;
      }
      continue;
    }
    switch (item.kind) {
      case Item::Kind::pattern_start: action.pattern_start(item); break;
      case Item::Kind::directory_error: action.directory_error(item); break;
      case Item::Kind::pattern_end: action.pattern_end(item); break;
      case Item::Kind::file: action.file(item, std::move(look)); break;
    }
    if (action.ended()) break;
  }
}

Look Pipeline::look_at_turn(const Item& item, Look look, Action& action) {
  if (look.opened() && action.look_is_stale(look)) {
    drop(platform_, &look);
    action.dropped_stale();
    look = Look{};
  }
  if (const int err = look.resource_failure(); err != 0 && action.ahead_holds(err)) {
    drop(platform_, &look);
    action.go_serial();
    look = Look{};
  }
  if (look.kind == Look::Kind::not_taken) look = action.look_now(item);
  return look;
}

void Pipeline::decide_later(Item item, Look look, Action& action) {
  using K = Look::Kind;
  KeptForLater& kept = source_.kept();
  if (item.kind != Item::Kind::file) {
    kept.keep(std::move(item), KeptForLater::Need::always);
  } else {
    if (look.kind == K::not_taken) look = look_later(item, action);
    // Nothing at its turn but the pattern's announcement: the file was
    // read to its end without an occurrence, and closed without an error.
    const bool nothing_to_do = look.kind == K::unchanged && look.close_error == 0;
    const bool no_entry = look.kind == K::passed_over;
    drop(platform_, &look);
    if (!no_entry)
      kept.keep(std::move(item),
                nothing_to_do ? KeptForLater::Need::if_first : KeptForLater::Need::always);
  }
  kept.decided();
  if (kept.all_decided()) readers_.source_may_go_on();
}

Look Pipeline::look_later(const Item& item, const Action& action) {
  Look look = open_candidate(platform_, item, block_size_, own_output_, &platform_);
  if (look.kind == Look::Kind::found) {
    static const std::atomic<bool> kNever{false};
    scan_candidate(platform_, &look, searcher_, action.look_buffer(), kNever, &platform_);
  }
  return look;
}

Look Pipeline::open_now(const Item& item, platform::Host* key) {
  return open_candidate(platform_, item, block_size_, own_output_, key);
}

}  // namespace zt::engine
