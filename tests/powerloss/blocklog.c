// blocklog IMAGE LOGDIR MOUNTPOINT [FUSE OPTIONS]
//
// Serves IMAGE as the one regular file MOUNTPOINT/disk and writes to LOGDIR/log, in the order
// the requests complete, every write, fsync and discard that reaches it; the bytes of each
// write go to LOGDIR/data. A line written to MOUNTPOINT/mark goes into the log as a mark, so
// the driver can say where in the stream a moment of its own (the end of a run) lies.
//
// Log lines:  W OFFSET LENGTH DATA_OFFSET SECONDS   a write, its bytes at DATA_OFFSET in data
//             F SECONDS                             an fsync: everything before it is durable
//             D OFFSET LENGTH MODE SECONDS          a discard or zeroing (fallocate)
//             M NAME SECONDS                        a mark
// SECONDS counts from the start of the daemon. The daemon must run single-threaded (-s):
// completion order is then the order in which it handles the requests.
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <linux/falloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char kDisk[] = "/disk";
static const char kMark[] = "/mark";

static struct {
  int image_fd;
  off_t image_size;
  FILE* log;
  int data_fd;
  off_t data_size;
  struct timespec start;
} g;

static double seconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - g.start.tv_sec) + (double)(now.tv_nsec - g.start.tv_nsec) / 1e9;
}

static int bl_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  st->st_nlink = 1;
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else if (strcmp(path, kDisk) == 0) {
    st->st_mode = S_IFREG | 0600;
    st->st_size = g.image_size;
  } else if (strcmp(path, kMark) == 0) {
    st->st_mode = S_IFREG | 0200;
  } else {
    return -ENOENT;
  }
  return 0;
}

static int bl_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)offset, (void)fi, (void)flags;
  if (strcmp(path, "/") != 0) return -ENOTDIR;
  const char* names[] = {".", "..", kDisk + 1, kMark + 1};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) fill(buf, names[i], NULL, 0, 0);
  return 0;
}

static int bl_open(const char* path, struct fuse_file_info* fi) {
  if (strcmp(path, kDisk) != 0 && strcmp(path, kMark) != 0) return -ENOENT;
  // No page cache in between: every write the loop device makes reaches the daemon at once,
  // and every read sees the image.
  fi->direct_io = 1;
  return 0;
}

// Opening the mark file for writing may truncate it; there is nothing to truncate.
static int bl_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  (void)fi;
  if (strcmp(path, kMark) == 0) return 0;
  if (strcmp(path, kDisk) == 0 && size == g.image_size) return 0;
  return -EPERM;
}

static int bl_read(const char* path, char* buf, size_t size, off_t offset,
                   struct fuse_file_info* fi) {
  (void)fi;
  if (strcmp(path, kDisk) != 0) return -EACCES;
  ssize_t got = pread(g.image_fd, buf, size, offset);
  return got < 0 ? -errno : (int)got;
}

static int write_all(int fd, const char* buf, size_t size, off_t offset) {
  for (size_t done = 0; done < size;) {
    ssize_t n = pwrite(fd, buf + done, size - done, offset + (off_t)done);
    if (n < 0) return -errno;
    done += (size_t)n;
  }
  return 0;
}

// The mark's name is the written line without its line end; blanks would split the log line.
static int log_mark(const char* buf, size_t size) {
  char name[128];
  size_t n = 0;
  for (size_t i = 0; i < size && n + 1 < sizeof name; i++) {
    if (buf[i] == '\n') break;
    name[n++] = buf[i] == ' ' ? '_' : buf[i];
  }
  name[n] = '\0';
  fprintf(g.log, "M %s %.6f\n", name, seconds());
  return (int)size;
}

static int bl_write(const char* path, const char* buf, size_t size, off_t offset,
                    struct fuse_file_info* fi) {
  (void)fi;
  if (strcmp(path, kMark) == 0) return log_mark(buf, size);
  if (strcmp(path, kDisk) != 0) return -EACCES;
  if (offset < 0 || offset + (off_t)size > g.image_size) return -ENOSPC;
  int err = write_all(g.data_fd, buf, size, g.data_size);
  if (err == 0) err = write_all(g.image_fd, buf, size, offset);
  if (err != 0) return err;
  fprintf(g.log, "W %lld %zu %lld %.6f\n", (long long)offset, size, (long long)g.data_size,
          seconds());
  g.data_size += (off_t)size;
  return (int)size;
}

// The barrier the file system sends through the loop device. The image itself is scratch, so
// nothing needs to reach the real disk here.
static int bl_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
  (void)datasync, (void)fi;
  if (strcmp(path, kDisk) == 0) fprintf(g.log, "F %.6f\n", seconds());
  return 0;
}

// A discard (punch hole) or write-zeroes (zero range) of the loop device. Both leave zeros in
// the image; a replay may apply or drop it like any unflushed write.
static int bl_fallocate(const char* path, int mode, off_t offset, off_t length,
                        struct fuse_file_info* fi) {
  (void)fi;
  if (strcmp(path, kDisk) != 0) return -EACCES;
  if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == 0) return 0;
  if (fallocate(g.image_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) != 0)
    return -errno;
  fprintf(g.log, "D %lld %lld %d %.6f\n", (long long)offset, (long long)length, mode, seconds());
  return 0;
}

// Requests of at most 128 KiB: a large write of the file system arrives as several, as a disk
// may split it, and a crash can fall between them.
static void* bl_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  (void)cfg;
  conn->max_write = 128 * 1024;
  return NULL;
}

static void bl_destroy(void* private_data) {
  (void)private_data;
  fclose(g.log);
}

static const struct fuse_operations kOperations = {
    .getattr = bl_getattr,
    .truncate = bl_truncate,
    .open = bl_open,
    .read = bl_read,
    .write = bl_write,
    .fsync = bl_fsync,
    .readdir = bl_readdir,
    .fallocate = bl_fallocate,
    .init = bl_init,
    .destroy = bl_destroy,
};

static int open_logs(const char* dir) {
  char path[4096];
  snprintf(path, sizeof path, "%s/log", dir);
  g.log = fopen(path, "w");
  if (g.log == NULL) return -1;
  // A line per request: the log is whole up to the last request even if the daemon is killed.
  setvbuf(g.log, NULL, _IOLBF, 0);
  snprintf(path, sizeof path, "%s/data", dir);
  g.data_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  return g.data_fd < 0 ? -1 : 0;
}

int main(int argc, char* argv[]) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s IMAGE LOGDIR MOUNTPOINT [FUSE OPTIONS]\n", argv[0]);
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &g.start);
  g.image_fd = open(argv[1], O_RDWR);
  if (g.image_fd < 0 || open_logs(argv[2]) != 0) {
    perror("blocklog");
    return 1;
  }
  g.image_size = lseek(g.image_fd, 0, SEEK_END);
  // Foreground and single-threaded, whatever else the caller passes.
  char* fuse_argv[64] = {argv[0], argv[3], "-f", "-s"};
  int fuse_argc = 4;
  for (int i = 4; i < argc && fuse_argc < 63; i++) fuse_argv[fuse_argc++] = argv[i];
  return fuse_main(fuse_argc, fuse_argv, &kOperations, NULL);
}
