// zt_saver DIR NAME
//
// The other program of the save racer test: an editor that saves DIR/NAME the way editors do,
// by writing the new content under a name of its own beside the file and renaming that onto
// NAME, at a moment of a run's swap. The moment is found by watching DIR (inotify): the first
// of the run's generated names to appear ("_", the process id in base 32, ".", three capital
// letters), which with a work file made without a name is its link at the start of the swap;
// then a delay, spent spinning on the clock so that it holds to the microsecond.
//
// It serves many rounds, one command a line on its standard input:
//
//   arm ROUND DELAY_NS  writes the round's save under NAME.saving, starts from an empty event
//                       queue and prints "armed"; at the first generated name it waits
//                       DELAY_NS, then renames the save onto NAME (a DELAY_NS below 0 never
//                       saves: the round only watches)
//   end                 the run is over: prints what it saw, then "done"
//
// What it prints for a round, each a line, times in ns on CLOCK_MONOTONIC:
//   event TIME KIND COOKIE NAME   each event of DIR in the queue's order (the order in which
//                                 the kernel made the changes); TIME is when it was read;
//                                 KIND is CREATE, DELETE, MOVED_FROM or MOVED_TO
//   trigger TIME NAME             the first generated name and when it was read
//   saved START END               the rename of the save onto NAME, begun and done
//   save-failed ERRNO TEXT        that rename failed
//   done
//
// The save is "saved by the other program in round ROUND\n". Status: 0 at the end of its
// input; 1 on a failure of its own (said on standard error).
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

// Whether NAME is one of the run's generated names: "_", base-32 digits (0-9, A-V), ".",
// three capital letters.
static int generated(const char* name) {
  if (name[0] != '_') return 0;
  const char* p = name + 1;
  const char* digits = p;
  while ((*p >= '0' && *p <= '9') || (*p >= 'A' && *p <= 'V')) ++p;
  if (p == digits || *p != '.') return 0;
  for (int i = 1; i <= 3; ++i)
    if (p[i] < 'A' || p[i] > 'Z') return 0;
  return p[4] == '\0';
}

// The events of one round, kept until its end: printed after the run so that printing takes
// no time from the moment.
struct seen {
  int64_t at;
  uint32_t mask;
  uint32_t cookie;
  char name[NAME_MAX + 1];
};
enum { kMaxSeen = 256 };
static struct seen g_seen[kMaxSeen];
static int g_count;
static int g_overflow;

static const char* kind(uint32_t mask) {
  if (mask & IN_CREATE) return "CREATE";
  if (mask & IN_DELETE) return "DELETE";
  if (mask & IN_MOVED_FROM) return "MOVED_FROM";
  if (mask & IN_MOVED_TO) return "MOVED_TO";
  return "OTHER";
}

// Reads what the queue holds into g_seen. Returns the index of the first generated name
// created at or after `from` (-1: none), or -2 on a failure.
static int drain(int in_fd, int from) {
  _Alignas(struct inotify_event) char buf[16 * 1024];
  for (;;) {
    ssize_t n = read(in_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      fprintf(stderr, "saver: reading the events: %s\n", n < 0 ? strerror(errno) : "end");
      return -2;
    }
    const int64_t at = now_ns();
    for (char* p = buf; p < buf + n;) {
      const struct inotify_event* e = (const struct inotify_event*)(void*)p;
      p += sizeof *e + e->len;
      if (e->mask & IN_Q_OVERFLOW) g_overflow = 1;
      if (e->len == 0 || g_count == kMaxSeen) {
        if (e->len != 0) g_overflow = 1;
        continue;
      }
      struct seen* s = &g_seen[g_count++];
      s->at = at;
      s->mask = e->mask;
      s->cookie = e->cookie;
      snprintf(s->name, sizeof s->name, "%s", e->name);
    }
  }
  for (int i = from; i < g_count; ++i)
    if ((g_seen[i].mask & IN_CREATE) && generated(g_seen[i].name)) return i;
  return -1;
}

// Standard input, read by hand so that whether a line waits is known without blocking.
static char g_input[4096];
static size_t g_input_len;
static int g_input_ended;

// Whether a whole line waits in g_input.
static int line_buffered(void) { return memchr(g_input, '\n', g_input_len) != NULL; }

// Reads what standard input holds now (blocking only when `wait`): 0, or -1 on a failure.
static int fill_input(int wait) {
  if (g_input_ended || g_input_len == sizeof g_input) return 0;
  if (!wait) {
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return 0;
  }
  ssize_t n;
  do n = read(STDIN_FILENO, g_input + g_input_len, sizeof g_input - g_input_len);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    fprintf(stderr, "saver: reading standard input: %s\n", strerror(errno));
    return -1;
  }
  if (n == 0) g_input_ended = 1;
  g_input_len += (size_t)n;
  return 0;
}

// The next line of standard input into `line`, without its newline: 1, or 0 at its end.
static int read_command(char* line, size_t size) {
  while (!line_buffered() && !g_input_ended)
    if (fill_input(1) != 0) return 0;
  char* nl = memchr(g_input, '\n', g_input_len);
  if (nl == NULL) return 0;
  size_t len = (size_t)(nl - g_input);
  snprintf(line, size, "%.*s", (int)len, g_input);
  memmove(g_input, nl + 1, g_input_len - len - 1);
  g_input_len -= len + 1;
  return 1;
}

// Whether the run's end was said (a line or the end of input waits), without blocking.
static int command_waiting(void) {
  if (fill_input(0) != 0) return 1;
  return line_buffered() || g_input_ended;
}

static int write_save(int dir_fd, const char* temp, long round) {
  char text[96];
  int len = snprintf(text, sizeof text, "saved by the other program in round %ld\n", round);
  int fd = openat(dir_fd, temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  // Durable before the moment, as an editor makes it: the rename then has no data of its own
  // to see to, and takes no longer than a rename.
  if (fd < 0 || write(fd, text, (size_t)len) != len || fsync(fd) != 0 || close(fd) != 0) {
    fprintf(stderr, "saver: writing %s: %s\n", temp, strerror(errno));
    return -1;
  }
  return 0;
}

static int round_of(int dir_fd, int in_fd, const char* name, const char* temp, long round,
                    long long delay) {
  g_count = 0;
  g_overflow = 0;
  if (write_save(dir_fd, temp, round) != 0) return -1;
  // The save's own creation is not a moment of the run.
  if (drain(in_fd, 0) < -1) return -1;
  g_count = 0;
  printf("armed\n");
  fflush(stdout);

  int trigger = -1;
  int64_t saved_at = 0, saved_done = 0;
  int save_error = 0;
  char line[128];
  // Until the trigger, the queue is read in a busy loop: a wait in poll would cost the
  // wake-up's time, which can be longer than the whole swap.
  for (;;) {
    // The end first, then the queue: a run's events are all in it by the time its end is
    // said, so that a racer kept from its processor meanwhile still finds the trigger (and
    // saves late) rather than none.
    const int ended = command_waiting();
    trigger = drain(in_fd, 0);
    if (trigger < -1) return -1;
    if (trigger >= 0 || ended) break;
  }
  if (trigger >= 0 && delay >= 0) {
    const int64_t due = g_seen[trigger].at + delay;
    while (now_ns() < due) {
    }
    saved_at = now_ns();
    if (renameat(dir_fd, temp, dir_fd, name) != 0) save_error = errno;
    saved_done = now_ns();
  }
  // The rest of the run's events, read as they come so that their times say when they were
  // made, until the run is over.
  while (!command_waiting()) {
    struct pollfd fds[2] = {{in_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) {
      fprintf(stderr, "saver: poll: %s\n", strerror(errno));
      return -1;
    }
    if (drain(in_fd, 0) < -1) return -1;
  }
  if (!read_command(line, sizeof line) || strcmp(line, "end") != 0) {
    fprintf(stderr, "saver: expected \"end\", got \"%s\"\n", line);
    return -1;
  }
  if (drain(in_fd, 0) < -1) return -1;
  if (trigger < 0) trigger = drain(in_fd, 0);
  for (int i = 0; i < g_count; ++i)
    printf("event %lld %s %u %s\n", (long long)g_seen[i].at, kind(g_seen[i].mask), g_seen[i].cookie,
           g_seen[i].name);
  if (g_overflow) printf("overflow\n");
  if (trigger >= 0)
    printf("trigger %lld %s\n", (long long)g_seen[trigger].at, g_seen[trigger].name);
  if (save_error != 0)
    printf("save-failed %d %s\n", save_error, strerror(save_error));
  else if (saved_at != 0)
    printf("saved %lld %lld\n", (long long)saved_at, (long long)saved_done);
  // A save not made stays no longer than its round.
  if (unlinkat(dir_fd, temp, 0) != 0 && errno != ENOENT) {
    fprintf(stderr, "saver: removing %s: %s\n", temp, strerror(errno));
    return -1;
  }
  printf("done\n");
  fflush(stdout);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3 || strchr(argv[2], '/') != NULL) {
    fprintf(stderr, "usage: zt_saver DIR NAME\n");
    return 1;
  }
  const char* name = argv[2];
  char temp[NAME_MAX + 1];
  if (snprintf(temp, sizeof temp, "%s.saving", name) >= (int)sizeof temp) {
    fprintf(stderr, "saver: %s: name too long\n", name);
    return 1;
  }
  int dir_fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int in_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (dir_fd < 0 || in_fd < 0) {
    fprintf(stderr, "saver: %s: %s\n", dir_fd < 0 ? argv[1] : "inotify", strerror(errno));
    return 1;
  }
  if (inotify_add_watch(in_fd, argv[1],
                        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    fprintf(stderr, "saver: watching %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  char line[128];
  while (read_command(line, sizeof line)) {
    long round;
    long long delay;
    if (sscanf(line, "arm %ld %lld", &round, &delay) != 2) {
      fprintf(stderr, "saver: no such command: %s\n", line);
      return 1;
    }
    if (round_of(dir_fd, in_fd, name, temp, round, delay) != 0) return 1;
  }
  return 0;
}
