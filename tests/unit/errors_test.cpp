/*
 * Pins down the two steps that turn a system error into the words of an error line: error_number
 * reduces an errno value to a small number, and error_text gives that number's text. The first
 * test covers the texts alone; the second runs both steps in sequence, so a change to either the
 * numbering or the wording shows up here.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "report/errors.h"

namespace zt::report {
namespace {

// Numbers 0 to 15 have texts of their own. The rows around them test both edges, -1 and 16, and
// the extremes of int, where a lookup without a range check would read outside its table.
TEST(ErrorText, EveryNumberAndBeyond) {
  const std::vector<std::pair<int, std::string>> table = {
      {INT_MIN, "unknown error"},
      {-2, "unknown error"},
      {-1, "unknown error"},
      {0, "Error 0"},
      {1, "No such file or directory"},
      {2, "Argument list too big"},
      {3, "Exec format error"},
      {4, "Bad file number"},
      {5, "Not enough memory"},
      {6, "Permission denied"},
      {7, "File exists"},
      {8, "Cross-device link"},
      {9, "Invalid argument"},
      {10, "File table overflow"},
      {11, "Too many open files"},
      {12, "No space left on device"},
      {13, "Argument too large"},
      {14, "Result too large"},
      {15, "Resource deadlock would occur"},
      {16, "unknown error"},
      {17, "unknown error"},
      {100, "unknown error"},
      {INT_MAX, "unknown error"},
  };
  // The number is added to the failure message because many rows share the same text.
  for (const auto& [number, text] : table) EXPECT_EQ(error_text(number), text) << number;
}

// Several errno values may share one number: ENOENT and ENOTDIR both give 1. The name is kept
// beside the value because errno numbers differ between systems and say little in a failure
// message.
TEST(ErrorNumber, SystemErrorsMapOntoTheSixteenNumbers) {
  struct Row {
    int errnum;
    const char* name;
    int number;
    const char* text;
  };
  const std::vector<Row> table = {
      {ENOENT, "ENOENT", 1, "No such file or directory"},
      {ENOTDIR, "ENOTDIR", 1, "No such file or directory"},
      {E2BIG, "E2BIG", 2, "Argument list too big"},
      {ENOEXEC, "ENOEXEC", 3, "Exec format error"},
      {EBADF, "EBADF", 4, "Bad file number"},
      {ENOMEM, "ENOMEM", 5, "Not enough memory"},
      {EACCES, "EACCES", 6, "Permission denied"},
      {EPERM, "EPERM", 6, "Permission denied"},
      {EBUSY, "EBUSY", 6, "Permission denied"},
      {ETXTBSY, "ETXTBSY", 6, "Permission denied"},
      {EISDIR, "EISDIR", 6, "Permission denied"},
      {EEXIST, "EEXIST", 7, "File exists"},
      {ENOTEMPTY, "ENOTEMPTY", 7, "File exists"},
      {EXDEV, "EXDEV", 8, "Cross-device link"},
      {EINVAL, "EINVAL", 9, "Invalid argument"},
      {ENAMETOOLONG, "ENAMETOOLONG", 9, "Invalid argument"},
      {ENFILE, "ENFILE", 10, "File table overflow"},
      {EMFILE, "EMFILE", 11, "Too many open files"},
      {ENOSPC, "ENOSPC", 12, "No space left on device"},
      {EDQUOT, "EDQUOT", 12, "No space left on device"},
      {EFBIG, "EFBIG", 12, "No space left on device"},
      {EDOM, "EDOM", 13, "Argument too large"},
      {ERANGE, "ERANGE", 14, "Result too large"},
      {EDEADLK, "EDEADLK", 15, "Resource deadlock would occur"},
      // Everything else is unknown.
      {EIO, "EIO", -1, "unknown error"},
      {EROFS, "EROFS", -1, "unknown error"},
      {ELOOP, "ELOOP", -1, "unknown error"},
      {EAGAIN, "EAGAIN", -1, "unknown error"},
      {ENOSYS, "ENOSYS", -1, "unknown error"},
      {EOPNOTSUPP, "EOPNOTSUPP", -1, "unknown error"},
      {EMLINK, "EMLINK", -1, "unknown error"},
      {EINTR, "EINTR", -1, "unknown error"},
  };
  for (const Row& r : table) {
    EXPECT_EQ(error_number(r.errnum), r.number) << r.name;
    // An errno without a number gives -1, which error_text must accept: EIO becomes -1 and then
    // "unknown error".
    EXPECT_EQ(error_text(error_number(r.errnum)), r.text) << r.name;
  }
}

}  // namespace
}  // namespace zt::report
