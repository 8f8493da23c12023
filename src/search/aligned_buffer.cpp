#include "search/aligned_buffer.h"

#include <cstdlib>
#include <new>

namespace zt::search {

namespace {
constexpr size_t kPage = 4096;
}

void AlignedBuffer::Free::operator()(uint8_t* p) const { std::free(p); }

AlignedBuffer::AlignedBuffer(size_t size) : size_((size + kPage - 1) / kPage * kPage) {
  void* p = std::aligned_alloc(kPage, size_);
  if (p == nullptr) throw std::bad_alloc();
  data_.reset(static_cast<uint8_t*>(p));
}

}  // namespace zt::search
