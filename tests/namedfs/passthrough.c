// zt_namedfs BACKING MOUNTPOINT [FUSE OPTIONS]
//
// Mirrors the directory BACKING at MOUNTPOINT, every operation passed through to the file
// below, but for one: a file without a name (open with O_TMPFILE) cannot be made here, as on
// a file system that has no such files. The suite of the command as a process runs on it so
// that every work file is made under its name.
//
// It works by inodes, not by paths: each inode the kernel knows is the handle of the file
// below (name_to_handle_at), so that a file keeps working under every name it has and after
// its last name is removed while it is open (fstat, fchmod, reads and writes), paths of any
// length work, and two names of one file are one inode to the kernel, as on a disk. BACKING
// must be one file system, and the daemon needs root (CAP_DAC_READ_SEARCH) to open handles.
// The kernel checks permissions (default_permissions) as on any mount; the daemon gives each
// new file, directory, link or node to its caller, so that the backing directory holds the
// owners a normal mount would.
#define FUSE_USE_VERSION 312
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

// Every change reaches the files through this mount, so the kernel may keep what it was told
// for a while, as the high-level library does by default.
static const double kTimeout = 1.0;

// An inode the kernel has looked up, as many times as `lookups` says; the backing directory
// is the root, never forgotten.
struct inode {
  struct file_handle* handle;  // of the file below
  dev_t dev;
  ino_t ino;
  uint64_t lookups;
  struct inode* next;  // in its bucket of the table
};

#define BUCKETS 4096
static struct {
  int root;  // the backing directory, open
  struct inode* buckets[BUCKETS];
  pthread_mutex_t lock;
} g = {.root = -1, .lock = PTHREAD_MUTEX_INITIALIZER};

static size_t bucket_of(dev_t dev, ino_t ino) { return (size_t)((ino * 31u + dev) % BUCKETS); }

// An O_PATH descriptor of the inode's file, or -1 with errno set; given back by put_fd.
// Descriptors are opened for each call, not held, so that the daemon needs no more of them
// however many inodes the kernel keeps.
static int get_fd(fuse_ino_t ino) {
  if (ino == FUSE_ROOT_ID) return g.root;
  const struct inode* in = (const struct inode*)(uintptr_t)ino;
  return open_by_handle_at(g.root, in->handle, O_PATH | O_CLOEXEC);
}
static void put_fd(int fd) {
  if (fd >= 0 && fd != g.root) close(fd);
}

// The path by which a descriptor of the file below reopens or changes it, even when its last
// name is gone.
static void proc_path(int fd, char* buf, size_t size) {
  snprintf(buf, size, "/proc/self/fd/%d", fd);
}

// What open, create and opendir hand the kernel: a descriptor, and for a directory its
// listing.
struct handle {
  int fd;
  DIR* dir;              // a directory's listing, else NULL
  struct dirent* entry;  // read from `dir` but not yet taken by the kernel
  off_t offset;          // where `dir` stands, as the kernel counts
};
static struct handle* handle_of(const struct fuse_file_info* fi) {
  return (struct handle*)(uintptr_t)fi->fh;
}
static int open_fd(const struct fuse_file_info* fi) { return handle_of(fi)->fd; }

static int give_handle(int fd, DIR* dir, struct fuse_file_info* fi) {
  struct handle* h = calloc(1, sizeof *h);
  if (h == NULL) return ENOMEM;
  h->fd = fd;
  h->dir = dir;
  fi->fh = (uint64_t)(uintptr_t)h;
  return 0;
}

// Looks `name` up in the directory `dir`: the entry for the kernel, its inode counted once
// more. 0, or the errno.
static int look_up(int dir, const char* name, struct fuse_entry_param* e) {
  memset(e, 0, sizeof *e);
  int fd = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  struct file_handle* handle = malloc(sizeof *handle + MAX_HANDLE_SZ);
  int mount_id;
  int err = handle == NULL ? ENOMEM : 0;
  if (err == 0) handle->handle_bytes = MAX_HANDLE_SZ;
  if (err == 0 && (fstatat(fd, "", &e->attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0 ||
                   name_to_handle_at(fd, "", handle, &mount_id, AT_EMPTY_PATH) != 0))
    err = errno;
  close(fd);
  if (err != 0) {
    free(handle);
    return err;
  }
  // The same inode number with another handle is a new file that took a number given back
  // by one the kernel has not forgotten yet.
  pthread_mutex_lock(&g.lock);
  struct inode** slot = &g.buckets[bucket_of(e->attr.st_dev, e->attr.st_ino)];
  struct inode* in = *slot;
  while (in != NULL && (in->dev != e->attr.st_dev || in->ino != e->attr.st_ino ||
                        in->handle->handle_type != handle->handle_type ||
                        in->handle->handle_bytes != handle->handle_bytes ||
                        memcmp(in->handle->f_handle, handle->f_handle, handle->handle_bytes) != 0))
    in = in->next;
  if (in != NULL) {
    in->lookups++;
    free(handle);
  } else if ((in = calloc(1, sizeof *in)) != NULL) {
    in->handle = handle;
    in->dev = e->attr.st_dev;
    in->ino = e->attr.st_ino;
    in->lookups = 1;
    in->next = *slot;
    *slot = in;
  }
  pthread_mutex_unlock(&g.lock);
  if (in == NULL) {
    free(handle);
    return ENOMEM;
  }
  e->ino = (fuse_ino_t)(uintptr_t)in;
  e->attr_timeout = kTimeout;
  e->entry_timeout = kTimeout;
  return 0;
}

static void forget_one(fuse_ino_t ino, uint64_t count) {
  if (ino == FUSE_ROOT_ID) return;
  struct inode* in = (struct inode*)(uintptr_t)ino;
  pthread_mutex_lock(&g.lock);
  in->lookups -= count < in->lookups ? count : in->lookups;
  if (in->lookups == 0) {
    struct inode** slot = &g.buckets[bucket_of(in->dev, in->ino)];
    while (*slot != in) slot = &(*slot)->next;
    *slot = in->next;
    free(in->handle);
    free(in);
  }
  pthread_mutex_unlock(&g.lock);
}

// A new entry belongs to the caller, its group that of the directory where it has the set-gid
// bit (the file system below gave it that group already), else the caller's. One that cannot
// be given to its caller is taken back. 0, or the errno.
static int make_callers(fuse_req_t req, int dir, const char* name, int is_dir) {
  if (geteuid() != 0) return 0;
  const struct fuse_ctx* c = fuse_req_ctx(req);
  gid_t gid = c->gid;
  struct stat st;
  if (fstat(dir, &st) == 0 && (st.st_mode & S_ISGID) != 0) gid = (gid_t)-1;
  if (fchownat(dir, name, c->uid, gid, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  int err = errno;
  unlinkat(dir, name, is_dir ? AT_REMOVEDIR : 0);
  return err;
}

// Replies to a call that made `name` in the directory `dir` (0, or its errno) with the new
// entry.
static void reply_made(fuse_req_t req, int dir, const char* name, int err, int is_dir) {
  if (err == 0) err = make_callers(req, dir, name, is_dir);
  struct fuse_entry_param e;
  if (err == 0) err = look_up(dir, name, &e);
  if (err != 0)
    fuse_reply_err(req, err);
  else
    fuse_reply_entry(req, &e);
}

static void nf_init(void* userdata, struct fuse_conn_info* conn) {
  (void)userdata;
  // The kernel clears set-id bits on a write or a change of owner; the daemon, as root, would
  // not.
  conn->want &= ~(unsigned)FUSE_CAP_HANDLE_KILLPRIV;
  // The kernel applies the caller's umask, as on any mount.
  conn->want &= ~(unsigned)FUSE_CAP_DONT_MASK;
}

static void nf_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  int dir = get_fd(parent);
  struct fuse_entry_param e;
  int err = dir < 0 ? errno : look_up(dir, name, &e);
  put_fd(dir);
  if (err != 0)
    fuse_reply_err(req, err);
  else
    fuse_reply_entry(req, &e);
}

static void nf_forget(fuse_req_t req, fuse_ino_t ino, uint64_t count) {
  forget_one(ino, count);
  fuse_reply_none(req);
}

static void nf_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; i++) forget_one(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

static void nf_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)fi;
  int fd = get_fd(ino);
  struct stat st;
  int err = fd < 0 || fstatat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0 ? errno : 0;
  put_fd(fd);
  if (err != 0)
    fuse_reply_err(req, err);
  else
    fuse_reply_attr(req, &st, kTimeout);
}

static void nf_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set,
                       struct fuse_file_info* fi) {
  const int fd = get_fd(ino);
  if (fd < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  char path[64];
  proc_path(fd, path, sizeof path);
  int r = 0;
  if (to_set & FUSE_SET_ATTR_MODE)
    r = fi != NULL ? fchmod(open_fd(fi), attr->st_mode) : chmod(path, attr->st_mode);
  if (r == 0 && (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) {
    uid_t uid = (to_set & FUSE_SET_ATTR_UID) ? attr->st_uid : (uid_t)-1;
    gid_t gid = (to_set & FUSE_SET_ATTR_GID) ? attr->st_gid : (gid_t)-1;
    r = fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
  }
  if (r == 0 && (to_set & FUSE_SET_ATTR_SIZE))
    r = fi != NULL ? ftruncate(open_fd(fi), attr->st_size) : truncate(path, attr->st_size);
  if (r == 0 && (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME))) {
    struct timespec tv[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (to_set & FUSE_SET_ATTR_ATIME_NOW)
      tv[0].tv_nsec = UTIME_NOW;
    else if (to_set & FUSE_SET_ATTR_ATIME)
      tv[0] = attr->st_atim;
    if (to_set & FUSE_SET_ATTR_MTIME_NOW)
      tv[1].tv_nsec = UTIME_NOW;
    else if (to_set & FUSE_SET_ATTR_MTIME)
      tv[1] = attr->st_mtim;
    r = fi != NULL ? futimens(open_fd(fi), tv)
                   : utimensat(fd, "", tv, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
  }
  struct stat st;
  if (r == 0) r = fstatat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
  int err = r == 0 ? 0 : errno;
  put_fd(fd);
  if (err != 0)
    fuse_reply_err(req, err);
  else
    fuse_reply_attr(req, &st, kTimeout);
}

static void nf_readlink(fuse_req_t req, fuse_ino_t ino) {
  char buf[PATH_MAX + 1];
  int fd = get_fd(ino);
  ssize_t n = fd < 0 ? -1 : readlinkat(fd, "", buf, sizeof buf - 1);
  int err = n < 0 ? errno : 0;
  put_fd(fd);
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  buf[n] = '\0';
  fuse_reply_readlink(req, buf);
}

static void nf_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  int dir = get_fd(parent);
  int err = dir < 0 || mknodat(dir, name, mode, rdev) != 0 ? errno : 0;
  reply_made(req, dir, name, err, 0);
  put_fd(dir);
}

static void nf_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  int dir = get_fd(parent);
  int err = dir < 0 || mkdirat(dir, name, mode) != 0 ? errno : 0;
  reply_made(req, dir, name, err, 1);
  put_fd(dir);
}

static void nf_symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  int dir = get_fd(parent);
  int err = dir < 0 || symlinkat(target, dir, name) != 0 ? errno : 0;
  reply_made(req, dir, name, err, 0);
  put_fd(dir);
}

static void nf_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t parent, const char* name) {
  int fd = get_fd(ino);
  int dir = fd < 0 ? -1 : get_fd(parent);
  int err = dir < 0 ? errno : 0;
  struct fuse_entry_param e;
  if (err == 0) {
    char path[64];
    proc_path(fd, path, sizeof path);
    if (linkat(AT_FDCWD, path, dir, name, AT_SYMLINK_FOLLOW) != 0) err = errno;
  }
  if (err == 0) err = look_up(dir, name, &e);
  put_fd(dir);
  put_fd(fd);
  if (err != 0)
    fuse_reply_err(req, err);
  else
    fuse_reply_entry(req, &e);
}

static void nf_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  int dir = get_fd(parent);
  int err = dir < 0 || unlinkat(dir, name, 0) != 0 ? errno : 0;
  put_fd(dir);
  fuse_reply_err(req, err);
}

static void nf_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  int dir = get_fd(parent);
  int err = dir < 0 || unlinkat(dir, name, AT_REMOVEDIR) != 0 ? errno : 0;
  put_fd(dir);
  fuse_reply_err(req, err);
}

static void nf_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t to_parent,
                      const char* to_name, unsigned int flags) {
  int from = get_fd(parent);
  int to = from < 0 ? -1 : get_fd(to_parent);
  int err = to < 0 || renameat2(from, name, to, to_name, flags) != 0 ? errno : 0;
  put_fd(to);
  put_fd(from);
  fuse_reply_err(req, err);
}

static void nf_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  int file = get_fd(ino);
  int fd = -1;
  if (file >= 0) {
    char path[64];
    proc_path(file, path, sizeof path);
    fd = open(path, (fi->flags & ~(O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW)) | O_CLOEXEC);
  }
  int err = fd < 0 ? errno : give_handle(fd, NULL, fi);
  put_fd(file);
  if (err != 0) {
    if (fd >= 0) close(fd);
    fuse_reply_err(req, err);
    return;
  }
  if (fuse_reply_open(req, fi) != 0) {
    close(fd);
    free(handle_of(fi));
  }
}

static void nf_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                      struct fuse_file_info* fi) {
  const int dir = get_fd(parent);
  int fd = dir < 0 ? -1 : openat(dir, name, (fi->flags | O_CREAT | O_CLOEXEC) & ~O_NOFOLLOW, mode);
  int err = fd < 0 ? errno : make_callers(req, dir, name, 0);
  struct fuse_entry_param e;
  if (err == 0) err = look_up(dir, name, &e);
  if (err == 0) err = give_handle(fd, NULL, fi);
  put_fd(dir);
  if (err != 0) {
    if (fd >= 0) close(fd);
    fuse_reply_err(req, err);
    return;
  }
  if (fuse_reply_create(req, &e, fi) != 0) {
    close(fd);
    free(handle_of(fi));
  }
}

static void nf_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                    struct fuse_file_info* fi) {
  (void)ino;
  char* buf = malloc(size ? size : 1);
  if (buf == NULL) {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  // All that is asked for, short only at the end of the file: the kernel would pad a short
  // read with zeros.
  size_t done = 0;
  int err = 0;
  while (done < size) {
    ssize_t n = pread(open_fd(fi), buf + done, size - done, offset + (off_t)done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    done += (size_t)n;
  }
  if (err != 0 && done == 0)
    fuse_reply_err(req, err);
  else
    fuse_reply_buf(req, buf, done);
  free(buf);
}

static void nf_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t offset,
                     struct fuse_file_info* fi) {
  (void)ino;
  size_t done = 0;
  int err = 0;
  while (done < size) {
    ssize_t n = pwrite(open_fd(fi), buf + done, size - done, offset + (off_t)done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += (size_t)n;
  }
  if (err != 0 && done == 0)
    fuse_reply_err(req, err);
  else
    fuse_reply_write(req, done);
}

static void nf_flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)ino;
  // What a close of the file below would report.
  int fd = dup(open_fd(fi));
  fuse_reply_err(req, fd < 0 ? errno : close(fd) == 0 ? 0 : errno);
}

static void nf_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)ino;
  struct handle* h = handle_of(fi);
  close(h->fd);
  free(h);
  fuse_reply_err(req, 0);
}

static void nf_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi) {
  (void)ino;
  int r = datasync ? fdatasync(open_fd(fi)) : fsync(open_fd(fi));
  fuse_reply_err(req, r == 0 ? 0 : errno);
}

static void nf_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  int file = get_fd(ino);
  int fd = file < 0 ? -1 : openat(file, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  put_fd(file);
  DIR* dir = fd < 0 ? NULL : fdopendir(fd);
  int err = dir == NULL ? errno : give_handle(fd, dir, fi);
  if (err != 0) {
    if (dir != NULL)
      closedir(dir);
    else if (fd >= 0)
      close(fd);
    fuse_reply_err(req, err);
    return;
  }
  if (fuse_reply_open(req, fi) != 0) {
    closedir(dir);
    free(handle_of(fi));
  }
}

static void nf_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                       struct fuse_file_info* fi) {
  (void)ino;
  struct handle* h = handle_of(fi);
  char* buf = malloc(size ? size : 1);
  if (buf == NULL) {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  if (offset != h->offset) {
    seekdir(h->dir, offset);
    h->entry = NULL;
    h->offset = offset;
  }
  size_t used = 0;
  int err = 0;
  for (;;) {
    if (h->entry == NULL) {
      errno = 0;
      h->entry = readdir(h->dir);
      if (h->entry == NULL) {
        err = errno;
        break;
      }
    }
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = h->entry->d_ino;
    st.st_mode = (mode_t)DTTOIF(h->entry->d_type);
    off_t next = telldir(h->dir);
    size_t need = fuse_add_direntry(req, buf + used, size - used, h->entry->d_name, &st, next);
    // A full buffer: this entry goes first in the next call.
    if (need > size - used) break;
    used += need;
    h->entry = NULL;
    h->offset = next;
  }
  if (err != 0 && used == 0)
    fuse_reply_err(req, err);
  else
    fuse_reply_buf(req, buf, used);
  free(buf);
}

static void nf_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)ino;
  struct handle* h = handle_of(fi);
  closedir(h->dir);
  free(h);
  fuse_reply_err(req, 0);
}

static void nf_fsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi) {
  (void)ino;
  int r = datasync ? fdatasync(open_fd(fi)) : fsync(open_fd(fi));
  fuse_reply_err(req, r == 0 ? 0 : errno);
}

static void nf_statfs(fuse_req_t req, fuse_ino_t ino) {
  struct statvfs st;
  int fd = get_fd(ino != 0 ? ino : FUSE_ROOT_ID);
  int err = fd < 0 || fstatvfs(fd, &st) != 0 ? errno : 0;
  put_fd(fd);
  if (err != 0)
    fuse_reply_err(req, err);
  else
    fuse_reply_statfs(req, &st);
}

static void nf_fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length,
                         struct fuse_file_info* fi) {
  (void)ino;
  fuse_reply_err(req, fallocate(open_fd(fi), mode, offset, length) == 0 ? 0 : errno);
}

static void nf_copy_file_range(fuse_req_t req, fuse_ino_t ino_in, off_t offset_in,
                               struct fuse_file_info* fi_in, fuse_ino_t ino_out, off_t offset_out,
                               struct fuse_file_info* fi_out, size_t length, int flags) {
  (void)ino_in, (void)ino_out;
  ssize_t n = copy_file_range(open_fd(fi_in), &offset_in, open_fd(fi_out), &offset_out, length,
                              (unsigned)flags);
  if (n < 0)
    fuse_reply_err(req, errno);
  else
    fuse_reply_write(req, (size_t)n);
}

static void nf_lseek(fuse_req_t req, fuse_ino_t ino, off_t offset, int whence,
                     struct fuse_file_info* fi) {
  (void)ino;
  off_t r = lseek(open_fd(fi), offset, whence);
  if (r < 0)
    fuse_reply_err(req, errno);
  else
    fuse_reply_lseek(req, r);
}

// No tmpfile operation: that is the point of this file system.
static const struct fuse_lowlevel_ops kOperations = {
    .init = nf_init,
    .lookup = nf_lookup,
    .forget = nf_forget,
    .forget_multi = nf_forget_multi,
    .getattr = nf_getattr,
    .setattr = nf_setattr,
    .readlink = nf_readlink,
    .mknod = nf_mknod,
    .mkdir = nf_mkdir,
    .symlink = nf_symlink,
    .link = nf_link,
    .unlink = nf_unlink,
    .rmdir = nf_rmdir,
    .rename = nf_rename,
    .open = nf_open,
    .create = nf_create,
    .read = nf_read,
    .write = nf_write,
    .flush = nf_flush,
    .release = nf_release,
    .fsync = nf_fsync,
    .opendir = nf_opendir,
    .readdir = nf_readdir,
    .releasedir = nf_releasedir,
    .fsyncdir = nf_fsyncdir,
    .statfs = nf_statfs,
    .fallocate = nf_fallocate,
    .copy_file_range = nf_copy_file_range,
    .lseek = nf_lseek,
};

int main(int argc, char* argv[]) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s BACKING MOUNTPOINT [FUSE OPTIONS]\n", argv[0]);
    return 2;
  }
  g.root = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g.root < 0) {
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
  struct fuse_cmdline_opts opts;
  if (fuse_parse_cmdline(&args, &opts) != 0 || opts.mountpoint == NULL) {
    fprintf(stderr, "usage: %s BACKING MOUNTPOINT [FUSE OPTIONS]\n", argv[0]);
    return 2;
  }
  int status = 1;
  struct fuse_session* se = fuse_session_new(&args, &kOperations, sizeof kOperations, NULL);
  if (se != NULL) {
    if (fuse_set_signal_handlers(se) == 0) {
      if (fuse_session_mount(se, opts.mountpoint) == 0) {
        fuse_daemonize(opts.foreground);
        struct fuse_loop_config* config = fuse_loop_cfg_create();
        if (config != NULL) {
          fuse_loop_cfg_set_max_threads(config, 64);
          status = fuse_session_loop_mt(se, config) == 0 ? 0 : 1;
          fuse_loop_cfg_destroy(config);
        }
        fuse_session_unmount(se);
      }
      fuse_remove_signal_handlers(se);
    }
    fuse_session_destroy(se);
  }
  free(opts.mountpoint);
  fuse_opt_free_args(&args);
  return status;
}
