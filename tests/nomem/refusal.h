// A test-only replacement of the global operator new and delete, in every
// form, linked into this executable alone: armed, it refuses one allocation,
// the nth counted from the arming on any thread (std::bad_alloc, or null for
// the nothrow forms), and lets every other one through.
#pragma once

namespace zt::test::refusal {

// Counts allocations from now on and refuses the nth (from 1), once; 0
// counts and refuses none.
void arm(long nth);
// Stops counting; the number of allocations counted since `arm`.
long disarm();
// Whether the armed allocation was met, and refused, since `arm`.
bool refused();

// While one lives, this thread's allocations are neither counted nor
// refused: the test double's own bookkeeping, which the real system does
// not have.
class Exempt {
 public:
  Exempt();
  ~Exempt();
  Exempt(const Exempt&) = delete;
  Exempt& operator=(const Exempt&) = delete;
};

}  // namespace zt::test::refusal
