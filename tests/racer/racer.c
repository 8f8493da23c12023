// zt_racer WATCHED MOMENT SWAP LINK [SECONDS]
//
// The other user's side of the racer tests: waits for a moment of a run in the directory
// WATCHED, then exchanges the names SWAP and LINK (renameat2 with RENAME_EXCHANGE), SWAP being
// a directory on the run's path and LINK a symbolic link to a directory the user cannot write.
// The exchange is one step, so no name on the path is ever missing while it happens.
//
// MOMENT:  open:NAME  the first open of WATCHED/NAME
//          listed     the first read of WATCHED's entries
//
// Prints "ready ..." once it watches, then one line that says what it did. It ends at the
// moment, when its standard input ends (the run it waits on is over: the moment never came) or
// after SECONDS (default 30).
//
// Status: 0 exchanged at the moment; 2 the moment never came; 77 the file system or the kernel
// cannot exchange two names; 1 anything else.
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

enum { kSwapped = 0, kFailed = 1, kNoMoment = 2, kCannotExchange = 77 };

static struct timespec g_ready;

static double ms_since_ready(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - g_ready.tv_sec) * 1e3 +
         (double)(now.tv_nsec - g_ready.tv_nsec) / 1e6;
}

static int exchange(const char* a, const char* b) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
  return renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
#elif defined(SYS_renameat2)
  return (int)syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
#else
  (void)a, (void)b;
  errno = ENOSYS;
  return -1;
#endif
}

// The command's work files that the directory holds (names that begin with '_'): one there
// when the exchange is made means the run got past the moment before the exchange.
static int work_files_in(int dir_fd) {
  int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? NULL : fdopendir(fd);
  if (d == NULL) {
    if (fd >= 0) close(fd);
    return -1;
  }
  int n = 0;
  for (struct dirent* e; (e = readdir(d)) != NULL;)
    if (e->d_name[0] == '_') ++n;
  closedir(d);
  return n;
}

struct moment {
  const char* name;  // the file whose open it is; NULL for the listing
  char text[PATH_MAX + 32];
};

static int parse_moment(const char* arg, const char* watched, struct moment* m) {
  if (strncmp(arg, "open:", 5) == 0 && arg[5] != '\0' && strchr(arg + 5, '/') == NULL) {
    m->name = arg + 5;
    snprintf(m->text, sizeof m->text, "the open of %s/%s", watched, m->name);
    return 0;
  }
  if (strcmp(arg, "listed") == 0) {
    m->name = NULL;
    snprintf(m->text, sizeof m->text, "the first read of the entries of %s", watched);
    return 0;
  }
  return -1;
}

// Whether the event is the moment. The open of a file in the directory comes as IN_OPEN with
// its name. A read of the entries comes as IN_ACCESS on the directory itself at the end of each
// getdents, which is why it is the listing's moment rather than IN_CLOSE_NOWRITE: the close
// comes only when the last reference to the open directory goes, which for a run that keeps
// the directory open is its end.
static int is_moment(const struct inotify_event* e, const struct moment* m) {
  if (m->name != NULL)
    return (e->mask & IN_OPEN) && !(e->mask & IN_ISDIR) && e->len > 0 &&
           strcmp(e->name, m->name) == 0;
  return (e->mask & IN_ACCESS) && (e->mask & IN_ISDIR) && e->len == 0;
}

// Reads what the queue holds: 1 at the moment, 0 without it, -1 on a failure (said why).
static int read_events(int in_fd, const struct moment* m) {
  _Alignas(struct inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(in_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return 0;
    if (n <= 0) {
      fprintf(stderr, "racer: reading the events: %s\n", n < 0 ? strerror(errno) : "end");
      return -1;
    }
    for (char* p = buf; p < buf + n;) {
      const struct inotify_event* e = (const struct inotify_event*)(void*)p;
      if (e->mask & IN_Q_OVERFLOW) {
        // The moment may have been among the events lost.
        printf("the event queue overflowed before %s\n", m->text);
        return -1;
      }
      if (e->mask & IN_IGNORED) {
        printf("the watch of the directory went away before %s\n", m->text);
        return -1;
      }
      if (is_moment(e, m)) return 1;
      p += sizeof *e + e->len;
    }
  }
}

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    fprintf(stderr, "usage: zt_racer WATCHED open:NAME|listed SWAP LINK [SECONDS]\n");
    return kFailed;
  }
  const char* watched = argv[1];
  const char* swap = argv[3];
  const char* link = argv[4];
  struct moment m;
  if (parse_moment(argv[2], watched, &m) != 0) {
    fprintf(stderr, "racer: no such moment: %s\n", argv[2]);
    return kFailed;
  }
  long seconds = argc == 6 ? strtol(argv[5], NULL, 10) : 30;
  if (seconds <= 0) seconds = 30;
  setvbuf(stdout, NULL, _IOLBF, 0);

  // Exchanged there and back before the run starts: a file system that cannot exchange two
  // names says so now, not at the moment, and the names are as they were.
  if (exchange(swap, link) != 0) {
    int err = errno;
    printf("SKIP: cannot exchange %s and %s: %s\n", swap, link, strerror(err));
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP ? kCannotExchange : kFailed;
  }
  if (exchange(swap, link) != 0) {
    fprintf(stderr, "racer: exchanging %s and %s back: %s\n", swap, link, strerror(errno));
    return kFailed;
  }

  // Opened before the watch starts, so that this open is not among its events; it follows the
  // directory wherever the exchange takes its name.
  int dir_fd = open(watched, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int in_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (dir_fd < 0 || in_fd < 0) {
    fprintf(stderr, "racer: %s: %s\n", dir_fd < 0 ? watched : "inotify", strerror(errno));
    return kFailed;
  }
  uint32_t mask = m.name != NULL ? IN_OPEN : IN_ACCESS;
  if (inotify_add_watch(in_fd, watched, mask | IN_ONLYDIR) < 0) {
    fprintf(stderr, "racer: watching %s: %s\n", watched, strerror(errno));
    return kFailed;
  }
  clock_gettime(CLOCK_MONOTONIC, &g_ready);
  printf("ready: watching for %s\n", m.text);

  const double limit = (double)seconds * 1e3;
  int input_open = 1;
  for (;;) {
    struct pollfd fds[2] = {{in_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    double left = limit - ms_since_ready();
    if (left <= 0) {
      printf("%s did not come within %ld s\n", m.text, seconds);
      return kNoMoment;
    }
    int r = poll(fds, input_open ? 2 : 1, (int)left + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      fprintf(stderr, "racer: poll: %s\n", strerror(errno));
      return kFailed;
    }
    // The events first: what the run did before its end is in the queue by then.
    int found = read_events(in_fd, &m);
    if (found < 0) return kFailed;
    if (found) break;
    if (input_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char junk[256];
      ssize_t n = read(STDIN_FILENO, junk, sizeof junk);
      if (n <= 0 && !(n < 0 && errno == EINTR)) {
        input_open = 0;
        if (read_events(in_fd, &m) == 1) break;
        printf("%s never came: the run ended first\n", m.text);
        return kNoMoment;
      }
    }
  }
  const double at = ms_since_ready();
  if (exchange(swap, link) != 0) {
    printf("exchanging %s and %s at %s failed: %s\n", swap, link, m.text, strerror(errno));
    return kFailed;
  }
  const double done = ms_since_ready();
  struct stat st;
  if (lstat(swap, &st) != 0 || !S_ISLNK(st.st_mode)) {
    printf("exchanged %s and %s, but %s is no symbolic link after it\n", swap, link, swap);
    return kFailed;
  }
  printf(
      "exchanged %s and %s at %s (%.3f ms after ready, done %.3f ms later); work files in the directory then: %d\n",
      swap, link, m.text, at, done - at, work_files_in(dir_fd));
  return kSwapped;
}
