/*
 * Every form of operator new goes through one of two allocators, plain or aligned, and both ask
 * refuse_now before touching the heap. A null from them becomes std::bad_alloc in the throwing
 * forms and is handed on by the nothrow ones. The counters are shared by all threads, so a run
 * sits between arm and disarm, and its result is read before the next arm clears it.
 */
#include "refusal.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace zt::test::refusal {

namespace {

std::atomic<bool> g_armed{false};
std::atomic<long> g_counted{0};
std::atomic<long> g_nth{0};
std::atomic<bool> g_refused{false};
// A depth rather than a flag, so that nested Exempt objects end correctly.
thread_local int t_exempt = 0;

// Whether this allocation is the one to refuse.
bool refuse_now() {
  // Leaves before counting, so exempt allocations do not shift the nth. The acquire pairs with the
  // release in arm: a thread that sees it armed sees the reset counters too.
  if (t_exempt > 0 || !g_armed.load(std::memory_order_acquire)) return false;
  // fetch_add gives the old value, hence the + 1: with nth 3, the third caller alone gets 3.
  const long n = g_counted.fetch_add(1) + 1;
  if (n != g_nth.load()) return false;
  g_refused.store(true);
  return true;
}

void* plain(std::size_t size) {
  if (refuse_now()) return nullptr;
  // malloc(0) may return null, which callers would take for a failure.
  return std::malloc(size == 0 ? 1 : size);
}

void* aligned(std::size_t size, std::align_val_t align) {
  if (refuse_now()) return nullptr;
  const auto a = static_cast<std::size_t>(align);
  void* p = nullptr;
  // posix_memalign rejects alignments below a pointer's size, so 4 is raised to 8 on a 64-bit
  // system.
  if (::posix_memalign(&p, a < sizeof(void*) ? sizeof(void*) : a, size == 0 ? 1 : size) != 0)
    return nullptr;
  return p;
}

}  // namespace

void arm(long nth) {
  g_armed.store(false);
  g_counted.store(0);
  g_nth.store(nth);
  g_refused.store(false);
  // Armed last, once the counters are set; a negative nth stays disarmed.
  g_armed.store(nth >= 0, std::memory_order_release);
}

long disarm() {
  g_armed.store(false);
  return g_counted.load();
}

bool refused() { return g_refused.load(); }

Exempt::Exempt() { ++t_exempt; }
Exempt::~Exempt() { --t_exempt; }

}  // namespace zt::test::refusal

using zt::test::refusal::aligned;
using zt::test::refusal::plain;

void* operator new(std::size_t size) {
  if (void* p = plain(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = plain(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return plain(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return plain(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  if (void* p = aligned(size, align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
  if (void* p = aligned(size, align)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return aligned(size, align);
}

// free takes memory from malloc and posix_memalign alike, so size and alignment can be ignored.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
