#include "run/limits.h"

#include <algorithm>

namespace zt {

Limits plan_limits(size_t open_files, unsigned workers, size_t address_space_room,
                   size_t block_size) {
  Limits l;
  l.most_unsynced = std::clamp<size_t>(open_files / 8, 1, 256);
  l.kept_directories = std::clamp<size_t>(open_files / 16, 1, 64);
  if (address_space_room != SIZE_MAX) {
    // Under a limit on the address space: what the serial run needs (its
    // buffers, listings and the work of the library) first, then for each
    // reader its stack and buffer and as much again for a sync thread.
    const size_t serial = size_t{16} << 20;
    const size_t per_reader = 2 * (platform::kThreadStack + block_size + (size_t{256} << 10));
    const size_t fit = address_space_room > serial ? (address_space_room - serial) / per_reader : 0;
    workers = static_cast<unsigned>(std::min<size_t>(workers, fit));
  }
  // Too few descriptors to look ahead with: each file at its turn.
  if (workers <= 1 || open_files < 32) return l;
  // Each look ahead may hold a file and its directory open, each file in
  // flight two: together they keep to half the files the process may open.
  const size_t budget = open_files / 2;
  l.readers = workers;
  l.window = std::clamp<size_t>(budget / 4, 1, size_t{64} * workers);
  l.most_work_files = std::clamp<size_t>(budget / 4, 2, kMostWorkFiles);
  l.listed_ahead = std::clamp<size_t>(budget / 8, 2, 256);
  l.recent_kept = l.window + l.most_work_files + 1;
  // Looks ahead (a file, and perhaps its directory), work files and the
  // files they replace, old contents on their way out, directories listed
  // ahead and those not yet synced, and a few of the run's own.
  l.descriptors =
      std::min(open_files, 2 * l.window + 2 * l.most_work_files + kClosesPerHandOver +
                               l.listed_ahead + l.most_unsynced + l.kept_directories + 64);
  return l;
}

Limits plan_for(platform::Host& host, unsigned workers, size_t block_size) {
  // The soft limit raised first, so that the run plans from what it may
  // open; one that stays as it was is planned from as it is.
  (void)host.raise_open_files_limit();
  const Limits limits =
      plan_limits(host.open_files_limit(), workers, host.address_space_room(), block_size);
  if (limits.descriptors > 0) host.reserve_descriptors(limits.descriptors);
  return limits;
}

}  // namespace zt
