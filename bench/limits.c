/* What the machine can do, as references for the benchmark.
 *
 *   limits scan FILE   reads FILE into a page-aligned 1 MiB buffer, nothing else
 *   limits copy FILE   also writes it to a new file in the same directory and
 *                      makes that durable with fdatasync, as the command must;
 *                      a careful copy: every 8 MiB written, the kernel is asked
 *                      to start writing that range out (sync_file_range), so
 *                      that the disk works while the copy goes on and the
 *                      final fdatasync has little left; the new file
 *                      (FILE.copy-limit) is left for the caller to remove,
 *                      outside the timed part
 *   limits swap FILE   the copy, then swaps it in as the command does: a link
 *                      of FILE to a backup name, the copy renamed over FILE,
 *                      the backup unlinked, which frees the old file's blocks
 *                      and page cache
 *
 * Exit status 0 on success, 1 on any failure. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kBlock = 1 << 20, kPage = 4096 };
static const off_t kWritebackStep = (off_t)8 << 20;

static int fail(const char* what, const char* path) {
  fprintf(stderr, "limits: %s %s: %s\n", what, path, strerror(errno));
  return 1;
}

static int write_all(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "scan") != 0 && strcmp(argv[1], "copy") != 0 &&
                    strcmp(argv[1], "swap") != 0)) {
    fprintf(stderr, "usage: limits scan|copy|swap FILE\n");
    return 2;
  }
  const int swap = strcmp(argv[1], "swap") == 0;
  const int copy = swap || strcmp(argv[1], "copy") == 0;
  const char* path = argv[2];
  unsigned char* buf = aligned_alloc(kPage, kBlock);
  if (buf == NULL) return fail("allocating for", path);
  int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("opening", path);
  (void)posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  int out = -1;
  char out_path[4096];
  if (copy) {
    snprintf(out_path, sizeof out_path, "%s.copy-limit", path);
    out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return fail("creating", out_path);
  }
  unsigned long long total = 0;
  off_t written = 0, writeback_from = 0;
  for (;;) {
    ssize_t n = read(in, buf, kBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("reading", path);
    if (n == 0) break;
    total += (unsigned long long)n;
    if (!copy) continue;
    if (write_all(out, buf, (size_t)n) != 0) return fail("writing", out_path);
    written += n;
    if (written - writeback_from >= kWritebackStep) {
      /* A hint that waits for nothing; its failure changes nothing. */
      (void)sync_file_range(out, writeback_from, written - writeback_from, SYNC_FILE_RANGE_WRITE);
      writeback_from = written;
    }
  }
  if (copy && (fdatasync(out) != 0 || close(out) != 0)) return fail("syncing", out_path);
  close(in);
  if (swap) {
    char backup[4096];
    snprintf(backup, sizeof backup, "%s.swap-backup", path);
    if (link(path, backup) != 0) return fail("linking", path);
    if (rename(out_path, path) != 0) return fail("renaming", out_path);
    if (unlink(backup) != 0) return fail("unlinking", backup);
  }
  /* Touch the count so that the reads cannot be thought unused. */
  return total == (unsigned long long)-1 ? 1 : 0;
}
