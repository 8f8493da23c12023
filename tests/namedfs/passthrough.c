// zt_namedfs BACKING MOUNTPOINT [FUSE OPTIONS]
//
// Mirrors the directory BACKING at MOUNTPOINT, every operation passed through to the file
// below, but for one: a file without a name (open with O_TMPFILE) cannot be made here, as on
// a file system that has no such files. The suite of the command as a process runs on it so
// that every work file is made under its name.
//
// The kernel checks permissions (default_permissions) as on any mount; a daemon run by root
// makes each new file, directory, link or node its caller's, so that the backing directory
// holds the owners a normal mount would. Files are reached by their descriptors once open,
// and a removed name is removed at once (hard_remove): a file open under a removed name keeps
// working and no hidden name ever shows in a listing.
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

// The backing directory, held open: every name is looked up below it.
static int g_root = -1;

// What open, create and opendir hand the kernel: the same for files and directories, since a
// change of attributes through a descriptor (fchmod, futimens) names either by its handle.
struct handle {
  int fd;
  DIR* dir;              // a directory's listing, else NULL
  struct dirent* entry;  // read from `dir` but not yet taken by the kernel
  off_t offset;          // where `dir` stands, as the kernel counts
};

static struct handle* handle_of(const struct fuse_file_info* fi) {
  return (struct handle*)(uintptr_t)fi->fh;
}
static int fd_of(const struct fuse_file_info* fi) { return handle_of(fi)->fd; }

// The mount's path "/a/b" as a name below the backing directory.
static const char* rel(const char* path) {
  while (*path == '/') path++;
  return *path ? path : ".";
}

// Where a path of the mount is found below: a directory and a name in it. The backing
// directory and the whole path where the path is short enough for one call; else the
// directory that the first stretches of the path reach, each opened from the last, and the
// rest. Paths of any length work wherever each of their components does.
struct at {
  int dir;
  const char* name;
};

static void at_done(struct at* a) {
  if (a->dir != g_root && a->dir >= 0) close(a->dir);
  a->dir = -1;
}

static int at_find(const char* path, struct at* a) {
  a->dir = g_root;
  a->name = rel(path);
  while (strlen(a->name) >= PATH_MAX) {
    const char* cut = a->name + PATH_MAX - 1;
    while (cut > a->name && *cut != '/') cut--;
    if (cut == a->name) break;  // one name as long as that: refused below
    char stretch[PATH_MAX];
    memcpy(stretch, a->name, (size_t)(cut - a->name));
    stretch[cut - a->name] = '\0';
    int next = openat(a->dir, stretch, O_PATH | O_DIRECTORY | O_CLOEXEC);
    int err = errno;
    if (a->dir != g_root) close(a->dir);
    a->dir = next;
    if (next < 0) return -err;
    a->name = cut + 1;
  }
  if (strlen(a->name) >= PATH_MAX) {
    at_done(a);
    return -ENAMETOOLONG;
  }
  return 0;
}

// The status of a call on a path: 0, or the negated errno of its failure.
static int status(int r) { return r == 0 ? 0 : -errno; }

static int give_handle(int fd, DIR* dir, struct fuse_file_info* fi) {
  struct handle* h = calloc(1, sizeof *h);
  if (h == NULL) {
    if (dir != NULL)
      closedir(dir);
    else
      close(fd);
    return -ENOMEM;
  }
  h->fd = fd;
  h->dir = dir;
  fi->fh = (uint64_t)(uintptr_t)h;
  return 0;
}

// A new entry belongs to the caller, its group that of the directory where it has the set-gid
// bit (the file system below gave it that group already), else the caller's. One that cannot
// be given to its caller is taken back.
static int make_callers(const struct at* a, int is_dir) {
  if (geteuid() != 0) return 0;
  const struct fuse_context* c = fuse_get_context();
  gid_t gid = c->gid;
  char parent[PATH_MAX];
  const char* slash = strrchr(a->name, '/');
  snprintf(parent, sizeof parent, "%.*s", slash ? (int)(slash - a->name) : 1,
           slash ? a->name : ".");
  struct stat st;
  if (fstatat(a->dir, parent, &st, 0) == 0 && (st.st_mode & S_ISGID) != 0) gid = (gid_t)-1;
  if (fchownat(a->dir, a->name, c->uid, gid, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  int err = errno;
  unlinkat(a->dir, a->name, is_dir ? AT_REMOVEDIR : 0);
  return -err;
}

static void* nf_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  cfg->use_ino = 1;      // the backing inode numbers: a file's identity survives a rename
  cfg->hard_remove = 1;  // no hidden names for removed files still open
  cfg->nullpath_ok = 1;  // operations on an open file need no name
  cfg->direct_io = 0;
  cfg->kernel_cache = 0;
  // The kernel clears set-id bits on a write or a change of owner; the daemon, as root, would
  // not.
  conn->want &= ~(unsigned)FUSE_CAP_HANDLE_KILLPRIV;
  // The kernel applies the caller's umask, as on any mount.
  conn->want &= ~(unsigned)FUSE_CAP_DONT_MASK;
  return NULL;
}

static int nf_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  if (fi != NULL) return status(fstat(fd_of(fi), st));
  struct at a;
  int err = at_find(path, &a);
  if (err == 0) err = status(fstatat(a.dir, a.name, st, AT_SYMLINK_NOFOLLOW));
  at_done(&a);
  return err;
}

static int nf_readlink(const char* path, char* buf, size_t size) {
  if (size == 0) return -EINVAL;
  struct at a;
  int err = at_find(path, &a);
  if (err == 0) {
    ssize_t n = readlinkat(a.dir, a.name, buf, size - 1);
    if (n < 0)
      err = -errno;
    else
      buf[n] = '\0';
  }
  at_done(&a);
  return err;
}

static int nf_mknod(const char* path, mode_t mode, dev_t dev) {
  struct at a;
  int err = at_find(path, &a);
  if (err == 0) err = status(mknodat(a.dir, a.name, mode, dev));
  if (err == 0) err = make_callers(&a, 0);
  at_done(&a);
  return err;
}

static int nf_mkdir(const char* path, mode_t mode) {
  struct at a;
  int err = at_find(path, &a);
  if (err == 0) err = status(mkdirat(a.dir, a.name, mode));
  if (err == 0) err = make_callers(&a, 1);
  at_done(&a);
  return err;
}

static int remove_entry(const char* path, int flags) {
  struct at a;
  int err = at_find(path, &a);
  if (err == 0) err = status(unlinkat(a.dir, a.name, flags));
  at_done(&a);
  return err;
}
static int nf_unlink(const char* path) { return remove_entry(path, 0); }
static int nf_rmdir(const char* path) { return remove_entry(path, AT_REMOVEDIR); }

static int nf_symlink(const char* target, const char* path) {
  struct at a;
  int err = at_find(path, &a);
  if (err == 0) err = status(symlinkat(target, a.dir, a.name));
  if (err == 0) err = make_callers(&a, 0);
  at_done(&a);
  return err;
}

static int nf_rename(const char* from, const char* to, unsigned int flags) {
  struct at a, b;
  int err = at_find(from, &a);
  if (err != 0) return err;
  err = at_find(to, &b);
  if (err == 0) err = status(renameat2(a.dir, a.name, b.dir, b.name, flags));
  at_done(&b);
  at_done(&a);
  return err;
}

static int nf_link(const char* from, const char* to) {
  struct at a, b;
  int err = at_find(from, &a);
  if (err != 0) return err;
  err = at_find(to, &b);
  if (err == 0) err = status(linkat(a.dir, a.name, b.dir, b.name, 0));
  at_done(&b);
  at_done(&a);
  return err;
}

static int nf_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  if (fi != NULL) return status(fchmod(fd_of(fi), mode));
  struct at a;
  int err = at_find(path, &a);
  if (err == 0) err = status(fchmodat(a.dir, a.name, mode, 0));
  at_done(&a);
  return err;
}

static int nf_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  if (fi != NULL) return status(fchown(fd_of(fi), uid, gid));
  struct at a;
  int err = at_find(path, &a);
  if (err == 0) err = status(fchownat(a.dir, a.name, uid, gid, AT_SYMLINK_NOFOLLOW));
  at_done(&a);
  return err;
}

// Opens `path` below; the descriptor, or the negated errno.
static int open_below(const char* path, int flags, mode_t mode) {
  struct at a;
  int err = at_find(path, &a);
  if (err != 0) return err;
  int fd = openat(a.dir, a.name, flags | O_CLOEXEC, mode);
  if (fd < 0) err = -errno;
  at_done(&a);
  return fd >= 0 ? fd : err;
}

static int nf_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  if (fi != NULL) return status(ftruncate(fd_of(fi), size));
  int fd = open_below(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd < 0) return fd;
  int err = status(ftruncate(fd, size));
  close(fd);
  return err;
}

static int nf_open(const char* path, struct fuse_file_info* fi) {
  int fd = open_below(path, (fi->flags & ~(O_CREAT | O_EXCL | O_NOCTTY)) | O_NOFOLLOW, 0);
  if (fd < 0) return fd;
  return give_handle(fd, NULL, fi);
}

static int nf_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  struct at a;
  int err = at_find(path, &a);
  if (err != 0) return err;
  int fd = openat(a.dir, a.name, fi->flags | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) err = -errno;
  if (fd >= 0) err = make_callers(&a, 0);
  at_done(&a);
  if (err != 0) {
    if (fd >= 0) close(fd);
    return err;
  }
  return give_handle(fd, NULL, fi);
}

static int nf_read(const char* path, char* buf, size_t size, off_t offset,
                   struct fuse_file_info* fi) {
  (void)path;
  // All that is asked for, short only at the end of the file: the kernel would pad a short
  // read with zeros.
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd_of(fi), buf + done, size - done, offset + (off_t)done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done > 0 ? (int)done : -errno;
    if (n == 0) break;
    done += (size_t)n;
  }
  return (int)done;
}

static int nf_write(const char* path, const char* buf, size_t size, off_t offset,
                    struct fuse_file_info* fi) {
  (void)path;
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd_of(fi), buf + done, size - done, offset + (off_t)done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done > 0 ? (int)done : -errno;
    done += (size_t)n;
  }
  return (int)done;
}

static int nf_statfs(const char* path, struct statvfs* st) {
  (void)path;
  return fstatvfs(g_root, st) == 0 ? 0 : -errno;
}

static int nf_flush(const char* path, struct fuse_file_info* fi) {
  (void)path;
  // What a close of the file below would report.
  int fd = dup(fd_of(fi));
  if (fd < 0) return -errno;
  return close(fd) == 0 ? 0 : -errno;
}

static int nf_release(const char* path, struct fuse_file_info* fi) {
  (void)path;
  struct handle* h = handle_of(fi);
  close(h->fd);
  free(h);
  return 0;
}

static int nf_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
  (void)path;
  int r = datasync ? fdatasync(fd_of(fi)) : fsync(fd_of(fi));
  return r == 0 ? 0 : -errno;
}

static int nf_opendir(const char* path, struct fuse_file_info* fi) {
  int fd = open_below(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (fd < 0) return fd;
  DIR* dir = fdopendir(fd);
  if (dir == NULL) {
    int err = errno;
    close(fd);
    return -err;
  }
  return give_handle(fd, dir, fi);
}

static int nf_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)path, (void)flags;
  struct handle* h = handle_of(fi);
  if (offset != h->offset) {
    seekdir(h->dir, offset);
    h->entry = NULL;
    h->offset = offset;
  }
  for (;;) {
    if (h->entry == NULL) {
      errno = 0;
      h->entry = readdir(h->dir);
      if (h->entry == NULL) return errno != 0 ? -errno : 0;
    }
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = h->entry->d_ino;
    st.st_mode = (mode_t)DTTOIF(h->entry->d_type);
    off_t next = telldir(h->dir);
    // A full buffer: this entry goes first in the next call.
    if (fill(buf, h->entry->d_name, &st, next, 0) != 0) return 0;
    h->entry = NULL;
    h->offset = next;
  }
}

static int nf_releasedir(const char* path, struct fuse_file_info* fi) {
  (void)path;
  struct handle* h = handle_of(fi);
  closedir(h->dir);
  free(h);
  return 0;
}

static int nf_fsyncdir(const char* path, int datasync, struct fuse_file_info* fi) {
  (void)path;
  int r = datasync ? fdatasync(fd_of(fi)) : fsync(fd_of(fi));
  return r == 0 ? 0 : -errno;
}

static int nf_access(const char* path, int mask) {
  struct at a;
  int err = at_find(path, &a);
  if (err == 0) err = status(faccessat(a.dir, a.name, mask, 0));
  at_done(&a);
  return err;
}

static int nf_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  if (fi != NULL) return status(futimens(fd_of(fi), tv));
  struct at a;
  int err = at_find(path, &a);
  if (err == 0) err = status(utimensat(a.dir, a.name, tv, AT_SYMLINK_NOFOLLOW));
  at_done(&a);
  return err;
}

static int nf_fallocate(const char* path, int mode, off_t offset, off_t length,
                        struct fuse_file_info* fi) {
  (void)path;
  return fallocate(fd_of(fi), mode, offset, length) == 0 ? 0 : -errno;
}

static ssize_t nf_copy_file_range(const char* path_in, struct fuse_file_info* fi_in,
                                  off_t offset_in, const char* path_out,
                                  struct fuse_file_info* fi_out, off_t offset_out, size_t size,
                                  int flags) {
  (void)path_in, (void)path_out;
  ssize_t n =
      copy_file_range(fd_of(fi_in), &offset_in, fd_of(fi_out), &offset_out, size, (unsigned)flags);
  return n >= 0 ? n : -errno;
}

static off_t nf_lseek(const char* path, off_t offset, int whence, struct fuse_file_info* fi) {
  (void)path;
  off_t r = lseek(fd_of(fi), offset, whence);
  return r >= 0 ? r : -errno;
}

// No tmpfile operation: that is the point of this file system.
static const struct fuse_operations kOperations = {
    .init = nf_init,
    .getattr = nf_getattr,
    .readlink = nf_readlink,
    .mknod = nf_mknod,
    .mkdir = nf_mkdir,
    .unlink = nf_unlink,
    .rmdir = nf_rmdir,
    .symlink = nf_symlink,
    .rename = nf_rename,
    .link = nf_link,
    .chmod = nf_chmod,
    .chown = nf_chown,
    .truncate = nf_truncate,
    .open = nf_open,
    .read = nf_read,
    .write = nf_write,
    .statfs = nf_statfs,
    .flush = nf_flush,
    .release = nf_release,
    .fsync = nf_fsync,
    .opendir = nf_opendir,
    .readdir = nf_readdir,
    .releasedir = nf_releasedir,
    .fsyncdir = nf_fsyncdir,
    .access = nf_access,
    .create = nf_create,
    .utimens = nf_utimens,
    .fallocate = nf_fallocate,
    .copy_file_range = nf_copy_file_range,
    .lseek = nf_lseek,
};

int main(int argc, char* argv[]) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s BACKING MOUNTPOINT [FUSE OPTIONS]\n", argv[0]);
    return 2;
  }
  g_root = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_root < 0) {
    fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], strerror(errno));
    return 1;
  }
  // Modes arrive with the caller's umask applied; none of the daemon's on top.
  umask(0);
  struct fuse_args args = FUSE_ARGS_INIT(0, NULL);
  if (fuse_opt_add_arg(&args, argv[0]) != 0) return 1;
  for (int i = 2; i < argc; i++)
    if (fuse_opt_add_arg(&args, argv[i]) != 0) return 1;
  if (fuse_opt_add_arg(&args, "-odefault_permissions,fsname=namedfs,subtype=namedfs") != 0)
    return 1;
  int status = fuse_main(args.argc, args.argv, &kOperations, NULL);
  fuse_opt_free_args(&args);
  return status;
}
