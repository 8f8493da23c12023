#include "run/streams.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zt {

WorkStream::WorkStream(platform::FileSystem& fs, AlignedBuffer& buffer)
    : WorkStream(fs, buffer.data(), buffer.size()) {}

WorkStream::WorkStream(platform::FileSystem& fs, uint8_t* data, size_t capacity)
    : fs_(fs), data_(data), capacity_(capacity) {}

void WorkStream::attach(int descriptor) {
  fd = descriptor;
  used_ = 0;
  failed = false;
  written_ = 0;
  writeback_from_ = 0;
  hole_ = 0;
  stored_to_ = 0;
}

void WorkStream::note_written(size_t n) {
  written_ += static_cast<off_t>(n);
  stored_to_ = written_;
  // Every few MiB the disk is set to work on what was written, so that the
  // copy and the disk's writing overlap and the final sync waits less.
  constexpr off_t kWritebackStep = off_t{8} << 20;
  if (written_ - writeback_from_ >= kWritebackStep) {
    fs_.start_writeback(fd, writeback_from_, written_ - writeback_from_);
    writeback_from_ = written_;
  }
}

void WorkStream::detach() {
  fd = -1;
  used_ = 0;
  hole_ = 0;
}

bool WorkStream::leave_hole() {
  if (hole_ == 0) return true;
  if (fs_.skip_ahead(fd, hole_) != 0) {
    failed = true;
    used_ = 0;
    return false;
  }
  // `written_` is where the file's next byte goes; a hole needs no writeback.
  written_ += hole_;
  writeback_from_ = written_;
  hole_ = 0;
  return true;
}

bool WorkStream::skip(off_t n) {
  if (failed) {
    errno = EIO;
    return false;
  }
  if (used_ > 0 && !flush()) return false;
  hole_ += n;
  return true;
}

bool WorkStream::settle() { return flush() && leave_hole(); }

bool WorkStream::end_hole() {
  // Bytes buffered behind a hole are written behind it by the last flush.
  if (used_ > 0 || written_ + hole_ == stored_to_) return true;
  if (fs_.set_size(fd, written_ + hole_) != 0) return false;
  written_ += hole_;
  stored_to_ = written_;
  hole_ = 0;
  return true;
}

bool WorkStream::write_out(struct iovec* iov, int count) {
  if (!leave_hole()) return false;
  bool stored_some = false;
  while (count > 0) {
    if (iov->iov_len == 0) {
      ++iov;
      --count;
      continue;
    }
    ssize_t w =
        count == 1 ? fs_.write(fd, iov->iov_base, iov->iov_len) : fs_.writev(fd, iov, count);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write that stored nothing, or one that failed after an earlier
      // write stored only part: the disk is full.
      if (w == 0 || stored_some) errno = ENOSPC;
      failed = true;
      used_ = 0;
      return false;
    }
    note_written(static_cast<size_t>(w));
    auto left = static_cast<size_t>(w);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0 && left > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
      stored_some = true;
    } else if (count > 0) {
      stored_some = true;
    }
  }
  return true;
}

bool WorkStream::append(const void* bytes, size_t n) {
  if (failed) {
    errno = EIO;
    return false;
  }
  if (n <= capacity_ - used_) {
    std::memcpy(data_ + used_, bytes, n);
    used_ += n;
    return true;
  }
  if (n >= capacity_ / 4) {
    // Large: write what is buffered and these bytes in one call, no copy.
    struct iovec iov[2] = {{data_, used_}, {const_cast<void*>(bytes), n}};
    bool ok = write_out(iov, 2);
    used_ = 0;
    return ok;
  }
  // Small: top the buffer up, write it out, keep the rest.
  const auto* src = static_cast<const uint8_t*>(bytes);
  size_t first = capacity_ - used_;
  std::memcpy(data_ + used_, src, first);
  used_ = capacity_;
  if (!flush()) return false;
  std::memcpy(data_, src + first, n - first);
  used_ = n - first;
  return true;
}

bool WorkStream::append_repeated(const void* bytes, size_t n, size_t count) {
  if (failed) {
    errno = EIO;
    return false;
  }
  if (n == 0) return true;
  const auto* src = static_cast<const uint8_t*>(bytes);
  bool one_value = std::all_of(src, src + n, [&](uint8_t b) { return b == src[0]; });
  while (count > 0) {
    if (capacity_ - used_ < n && !flush()) return false;
    size_t fit = (capacity_ - used_) / n;
    if (fit > count) fit = count;
    uint8_t* dst = data_ + used_;
    size_t total = fit * n;
    if (one_value) {
      std::memset(dst, src[0], total);
    } else {
      // One copy, then the copies made so far, doubling.
      std::memcpy(dst, src, n);
      for (size_t done = n; done < total;) {
        size_t k = done < total - done ? done : total - done;
        std::memcpy(dst + done, dst, k);
        done += k;
      }
    }
    used_ += total;
    count -= fit;
  }
  return true;
}

bool WorkStream::flush() {
  if (failed) {
    errno = EIO;
    return false;
  }
  if (used_ == 0) return true;
  struct iovec iov = {data_, used_};
  bool ok = write_out(&iov, 1);
  used_ = 0;
  return ok;
}

}  // namespace zt
