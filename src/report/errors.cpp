/*
 * Turns a system errno into a small number by searching one table, then that number into its text
 * by indexing another, so the two tables must agree.
 */
#include "report/errors.h"

#include <cerrno>

namespace zt::report {

namespace {

struct Mapping {
  int errnum;
  int number;
};

// One table: the system's errors onto the sixteen numbers the texts know.
constexpr Mapping kMappings[] = {
    {ENOENT, 1},    {ENOTDIR, 1}, {E2BIG, 2},  {ENOEXEC, 3},      {EBADF, 4},   {ENOMEM, 5},
    {EACCES, 6},    {EPERM, 6},   {EBUSY, 6},  {ETXTBSY, 6},      {EISDIR, 6},  {EEXIST, 7},
    {ENOTEMPTY, 7}, {EXDEV, 8},   {EINVAL, 9}, {ENAMETOOLONG, 9}, {ENFILE, 10}, {EMFILE, 11},
    {ENOSPC, 12},   {EDQUOT, 12}, {EFBIG, 12}, {EDOM, 13},        {ERANGE, 14}, {EDEADLK, 15},
};

// The position is the number: ENOSPC maps to 12, and entry 12 is "No space left on device".
constexpr std::string_view kTexts[] = {
    "Error 0",
    "No such file or directory",
    "Argument list too big",
    "Exec format error",
    "Bad file number",
    "Not enough memory",
    "Permission denied",
    "File exists",
    "Cross-device link",
    "Invalid argument",
    "File table overflow",
    "Too many open files",
    "No space left on device",
    "Argument too large",
    "Result too large",
    "Resource deadlock would occur",
};

}  // namespace

int error_number(int errnum) {
  for (const auto& m : kMappings)
    if (m.errnum == errnum) return m.number;
  // An errno without a row, 0 included, gives -1, which error_text answers with "unknown error".
  return -1;
}

// The bound 15 is the last index of kTexts and must grow with it.
std::string_view error_text(int number) {
  if (number < 0 || number > 15) return "unknown error";
  return kTexts[number];
}

}  // namespace zt::report
