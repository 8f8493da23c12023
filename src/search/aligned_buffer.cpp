#include "search/aligned_buffer.h"

#include <new>

namespace zt::search {

namespace {
constexpr size_t kPage = 4096;
}

// Through the aligned operator new, as every other allocation of a run goes
// through operator new: a refusal is the same std::bad_alloc wherever it is met.
void AlignedBuffer::Free::operator()(uint8_t* p) const {
  ::operator delete (p, std::align_val_t{kPage});
}

AlignedBuffer::AlignedBuffer(size_t size) : size_((size + kPage - 1) / kPage * kPage) {
  data_.reset(static_cast<uint8_t*>(::operator new (size_, std::align_val_t{kPage})));
}

}  // namespace zt::search
