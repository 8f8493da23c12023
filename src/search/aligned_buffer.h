// A page-aligned block of memory: reads into an aligned buffer are several
// times cheaper than into one at an odd address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zt::search {

class AlignedBuffer {
 public:
  // Throws std::bad_alloc when the memory is refused.
  explicit AlignedBuffer(size_t size);
  uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, Free> data_;
  size_t size_;
};

}  // namespace zt::search
