// Prints the files a `**/*` walk from DIR finds under git's ignore rules,
// relative to DIR, one per line (with -z, each ended by a NUL byte instead).
//   zt_ignore_walk [-z] DIR
#include <cstdio>
#include <cstring>
#include <string>

#include "ignore_walk.h"

int main(int argc, char** argv) {
  bool nul = false;
  const char* dir = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-z") == 0)
      nul = true;
    else
      dir = argv[i];
  }
  if (dir == nullptr) {
    std::fprintf(stderr, "usage: zt_ignore_walk [-z] DIR\n");
    return 2;
  }
  zt::ignore_tools::IgnoreWalk walk;
  for (const std::string& path : walk.run(dir)) {
    std::fwrite(path.data(), 1, path.size(), stdout);
    std::fputc(nul ? '\0' : '\n', stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
