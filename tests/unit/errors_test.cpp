// The error texts of the error lines and the numbers the system's errors
// map onto: each text as the user reads it, every number outside the table
// unknown, and every errno the system may give mapped onto a number whose
// text names a failure.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <climits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "report/errors.h"

namespace zt::report {
namespace {

// The texts users read for the numbers 0 to 15, byte for byte.
constexpr std::array<std::string_view, 16> kTexts = {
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

// The system's errors that have a number of their own; every other errno
// is unknown.
struct Mapped {
  int errnum;
  const char* name;
  int number;
};
const std::vector<Mapped> kMapped = {
    {ENOENT, "ENOENT", 1},       {ENOTDIR, "ENOTDIR", 1},
    {E2BIG, "E2BIG", 2},         {ENOEXEC, "ENOEXEC", 3},
    {EBADF, "EBADF", 4},         {ENOMEM, "ENOMEM", 5},
    {EACCES, "EACCES", 6},       {EPERM, "EPERM", 6},
    {EBUSY, "EBUSY", 6},         {ETXTBSY, "ETXTBSY", 6},
    {EISDIR, "EISDIR", 6},       {EEXIST, "EEXIST", 7},
    {ENOTEMPTY, "ENOTEMPTY", 7}, {EXDEV, "EXDEV", 8},
    {EINVAL, "EINVAL", 9},       {ENAMETOOLONG, "ENAMETOOLONG", 9},
    {ENFILE, "ENFILE", 10},      {EMFILE, "EMFILE", 11},
    {ENOSPC, "ENOSPC", 12},      {EDQUOT, "EDQUOT", 12},
    {EFBIG, "EFBIG", 12},        {EDOM, "EDOM", 13},
    {ERANGE, "ERANGE", 14},      {EDEADLK, "EDEADLK", 15},
};

// Every errno the kernel may return (it keeps them below 4096), and the
// numbers around them that no call gives.
constexpr int kFirstSwept = -64;
constexpr int kLastSwept = 4095;

TEST(ErrorText, EachNumberOfTheTableHasItsText) {
  for (int number = 0; number < static_cast<int>(kTexts.size()); ++number)
    EXPECT_EQ(error_text(number), kTexts[static_cast<size_t>(number)]) << number;
}

TEST(ErrorText, EveryNumberOutsideTheTableIsUnknown) {
  std::vector<int> outside = {INT_MIN, INT_MIN + 1, INT_MAX - 1, INT_MAX};
  for (int number = -1000; number < 0; ++number) outside.push_back(number);
  for (int number = 16; number <= 1000; ++number) outside.push_back(number);
  for (const int number : outside) EXPECT_EQ(error_text(number), "unknown error") << number;
}

TEST(ErrorNumber, TheListedErrorsMapOntoTheirNumbers) {
  for (const Mapped& m : kMapped) EXPECT_EQ(error_number(m.errnum), m.number) << m.name;
}

// Those the table does not list are unknown, the common ones among them
// (a failing disk, a read-only file system, a loop of links, ...) included.
TEST(ErrorNumber, EveryOtherErrorIsUnknown) {
  std::set<int> listed;
  for (const Mapped& m : kMapped) listed.insert(m.errnum);
  for (const int e : {EIO, EROFS, ELOOP, EAGAIN, ENOSYS, EOPNOTSUPP, EMLINK, EINTR}) {
    ASSERT_EQ(listed.count(e), 0u) << e;
    EXPECT_EQ(error_number(e), -1) << e;
  }
  for (int e = kFirstSwept; e <= kLastSwept; ++e) {
    if (listed.count(e) == 0) {
      EXPECT_EQ(error_number(e), -1) << e;
    }
  }
}

// Whatever a call fails with, its line names a failure: the number is one
// of 1 to 15 or unknown, never 0 ("Error 0" names none). Each of 1 to 15 is
// reached by some error, so none of their texts is dead.
TEST(ErrorNumber, EveryErrorTheSystemGivesNamesAFailure) {
  std::set<int> reached;
  for (int e = kFirstSwept; e <= kLastSwept; ++e) {
    const int number = error_number(e);
    EXPECT_TRUE(number == -1 || (number >= 1 && number <= 15)) << e << " gives " << number;
    if (number != -1) reached.insert(number);
  }
  EXPECT_EQ(reached.size(), 15u);
}

}  // namespace
}  // namespace zt::report
