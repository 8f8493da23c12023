// zt-preview's entry: the shell's argv in, the exit status out. A reader of
// the diff that goes away ends it by SIGPIPE, as it would any diff.
#include <string>
#include <vector>

#include "cli/preview_app.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return zt::cli::run_preview(zt::platform::posix_platform(), args);
}
