#include "pipeline/pipeline.h"

#include <utility>

namespace zt::engine {

Pipeline::Pipeline(platform::Platform& platform, std::vector<std::string> patterns,
                   const search::Searcher& searcher, TempNames* own_names, const Limits& limits,
                   size_t block_size)
    : platform_(platform),
      block_size_(block_size),
      own_output_(platform.standard_streams()),
      crew_(platform),
      directories_(platform, own_names),
      source_(platform, directories_, std::move(patterns), own_output_, true, limits.listed_ahead),
      readers_(platform, crew_, wake_, source_, searcher, own_output_, block_size, limits.readers,
               limits.window) {}

void Pipeline::run(Action& action) {
  const auto meanwhile = [&action] { action.meanwhile(); };
  for (;;) {
    Item item;
    Look look;
    const Readers::Took took = readers_.take(&item, &look, meanwhile);
    if (took == Readers::Took::end) break;
    if (took == Readers::Took::key) {
      action.key_while_waiting(item);
      break;
    }
    switch (item.kind) {
      case Item::Kind::pattern_start: action.pattern_start(item); break;
      case Item::Kind::directory_error: action.directory_error(item); break;
      case Item::Kind::pattern_end: action.pattern_end(item); break;
      case Item::Kind::file: action.file(item, std::move(look)); break;
    }
    if (action.ended()) break;
  }
  action.finish();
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

Look Pipeline::open_now(const Item& item, platform::Host* key) {
  return open_candidate(platform_, item, block_size_, own_output_, key);
}

}  // namespace zt::engine
