// The whole copy of a file, run in-process as the command runs it, against a
// naive left-to-right replace-all of the bytes. The reads of the file are cut
// into blocks of sizes drawn from the input, so that occurrences and partial
// matches fall across every kind of block boundary.
//
// Input: [needle length - 1] [replacement length | 0xFF: delete] [read seed]
//        [where the second file starts] needle replacement content...
// In the content, 0xFE k inserts the first (k % needle length) + 1 bytes of
// the needle (0xFE 0xFE is one literal 0xFE), so that whole and partial
// occurrences are common.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/app.h"
#include "faulty_platform.h"

namespace {

using zt::platform::Call;

// Reads of the file in process return at most the next block size of a
// seeded sequence: mostly tiny blocks, sometimes a few hundred bytes.
void chop_reads(zt::platform::FaultyPlatform& p, uint32_t seed) {
  p.set_hook([seed](Call c, long, const char*, size_t* n) mutable {
    if (c != Call::read || n == nullptr || *n == 0) return 0;
    seed = seed * 1103515245u + 12345u;
    uint32_t r = (seed >> 16) & 0x7fff;
    size_t cap = (r & 3) ? 1 + r % 7 : 1 + r % 700;
    if (*n > cap) *n = cap;
    return 0;
  });
}

std::string scratch;

void put(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

std::string get(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) std::abort();
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Leftmost first, no overlap, the replacement never searched again.
std::string replace_all(const std::string& s, const std::string& from, const std::string& to,
                        uint64_t* count) {
  std::string out;
  size_t i = 0;
  *count = 0;
  while (i < s.size()) {
    if (!from.empty() && s.compare(i, from.size(), from) == 0) {
      out += to;
      i += from.size();
      ++*count;
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string escaped(const std::string& bytes) {
  std::string s;
  char e[5];
  for (unsigned char c : bytes) {
    std::snprintf(e, sizeof e, "\\x%02X", c);
    s += e;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = std::getenv("ZT_FUZZ_SCRATCH");
  if (base == nullptr) base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  scratch = std::string(base) + "/zt-fuzz-" + std::to_string(getpid());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  size_t needle_len = 1 + data[0];
  bool deleting = data[1] == 0xFF;
  size_t repl_len = deleting ? 0 : data[1];
  uint32_t seed = data[2];
  size_t split_at = data[3];
  size_t pos = 4;
  if (size - pos < needle_len + repl_len) return 0;
  std::string needle(reinterpret_cast<const char*>(data + pos), needle_len);
  pos += needle_len;
  std::string repl(reinterpret_cast<const char*>(data + pos), repl_len);
  pos += repl_len;
  std::string content;
  for (; pos < size; ++pos) {
    if (data[pos] == 0xFE && pos + 1 < size) {
      uint8_t k = data[++pos];
      if (k == 0xFE)
        content += '\xFE';
      else
        content.append(needle, 0, k % needle_len + 1);
    } else {
      content += static_cast<char>(data[pos]);
    }
  }
  // Two files, so that a partial match at the end of one never joins the
  // start of the next.
  if (split_at > content.size()) split_at = content.size();
  const std::string part[2] = {content.substr(0, split_at), content.substr(split_at)};
  // Made afresh for each input and removed after it: the fuzzer may end
  // the process without running exit handlers.
  const std::string dir = scratch + "/";
  if (mkdir(scratch.c_str(), 0700) != 0) std::abort();
  put(dir + "f1", part[0]);
  put(dir + "f2", part[1]);

  zt::platform::FaultyPlatform p;
  if (seed != 0) chop_reads(p, seed);
  const std::string old_arg = escaped(needle);
  const std::string new_arg = deleting ? std::string("\x04") : escaped(repl);
  auto outcome = zt::cli::run_command(p, {"zt", old_arg, new_arg, dir + "f*"}, 4096);

  std::string shown_pattern = dir + "F*";
  for (auto& c : shown_pattern)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  std::string expect_out = "\nProcessing file pattern < " + shown_pattern + " >.";
  int changed = 0;
  for (int i = 0; i < 2; ++i) {
    uint64_t count = 0;
    std::string want = replace_all(part[i], needle, repl, &count);
    std::string name = dir + (i == 0 ? "f1" : "f2");
    if (get(name) != want) {
      std::fprintf(stderr, "%s differs from the naive replace-all\n", name.c_str());
      std::abort();
    }
    if (count > 0) {
      ++changed;
      if (deleting) {
        expect_out += "\nDeleting << " + old_arg;
      } else {
        expect_out += "\nReplacing << " + old_arg;
        expect_out += " >> with << " + new_arg;
      }
      expect_out += " >> in << " + name;
      expect_out += " >> " + std::to_string(count);
      expect_out += count > 1 ? " TIMES" : " TIME";
    }
  }
  expect_out += deleting ? "\n\n<< " + old_arg + " >> deleted in << " + std::to_string(changed) +
                               " >> files\n     for file pattern < " + shown_pattern + " >.\n"
                         : "\n\n<< " + old_arg + " >> replaced with << " + new_arg + " >> in << " +
                               std::to_string(changed) + " >> files\n     for file pattern < " +
                               shown_pattern + " >.\n";
  if (outcome.status != 0 || p.out != expect_out) {
    std::fprintf(stderr, "status %d, output:\n%s\nexpected:\n%s\n", outcome.status, p.out.c_str(),
                 expect_out.c_str());
    std::abort();
  }
  // Nothing but the two files is left behind.
  std::vector<zt::platform::DirEntry> names;
  const int listed = p.open_directory(AT_FDCWD, scratch.c_str(), false);
  if (listed < 0 || p.list_directory(listed, &names) != 0) {
    std::fprintf(stderr, "cannot list the scratch directory\n");
    std::abort();
  }
  p.release(listed);
  if (names.size() != 2) {
    std::fprintf(stderr, "%zu names in the scratch directory\n", names.size());
    std::abort();
  }
  unlink((dir + "f1").c_str());
  unlink((dir + "f2").c_str());
  rmdir(scratch.c_str());
  return 0;
}
