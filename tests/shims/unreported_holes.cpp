// Preloaded into a command a test runs as a process: a file system that
// cannot say where a file's holes are. SEEK_DATA and SEEK_HOLE are refused
// with EINVAL, as a file system without them refuses them, and every other
// seek goes to the C library. zt then reads a sparse file whole, holes and
// all: a test's large file that takes long to read and costs no disk space.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>

namespace {

using Seek = off_t (*)(int, off_t, int);

off_t seek(const char* name, int fd, off_t offset, int whence) {
  if (whence == SEEK_DATA || whence == SEEK_HOLE) {
    errno = EINVAL;
    return -1;
  }
  auto real = reinterpret_cast<Seek>(dlsym(RTLD_NEXT, name));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, offset, whence);
}

}  // namespace

extern "C" {
off_t lseek(int fd, off_t offset, int whence) { return seek("lseek", fd, offset, whence); }
off_t lseek64(int fd, off_t offset, int whence) { return seek("lseek64", fd, offset, whence); }
}
