/*
 * Exercises whole-file writing and bounded reading against a temporary directory and a few device
 * files. The checks cover permissions, truncation, the size limit, and error texts that name the
 * operation, the path and the reason.
 */
#include "vevuzezu/buffer/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/vevuzezu/contactcard/card_test_util.hpp"

namespace vevuzezu {
namespace {

using cardtest::permissions;
using cardtest::readAll;

TEST(WriteFile, NewFileGetsModeLessUmaskExistingKeepsItsMode) {
  cardtest::TempDir dir;
  // The umask belongs to the whole process, so it is set to a known value here and put back at the
  // end. With it, 0666 & ~022 gives 0644.
  const mode_t old = ::umask(022);
  const std::string fresh = dir.file("fresh");
  ASSERT_TRUE(writeFile(fresh, "abc", 0666).ok());
  EXPECT_EQ(permissions(fresh), 0644u);

  const std::string existing = dir.file("existing");
  cardtest::writeAll(existing, "a much longer old content");
  ::chmod(existing.c_str(), 0640);
  // The mode passed differs from the file's own 0640, which shows that it applies only on
  // creation.
  ASSERT_TRUE(writeFile(existing, "new", 0600).ok());
  EXPECT_EQ(readAll(existing), "new");  // truncated, not overwritten in place
  EXPECT_EQ(permissions(existing), 0640u);
  ::umask(old);
}

TEST(WriteFile, ErrorsCarryOperationPathAndReason) {
  cardtest::TempDir dir;
  const std::string missing = dir.file("no/such/dir/f");
  auto st = writeFile(missing, "x", 0600);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().what(), "open " + missing + ": no such file or directory");

  // A device that refuses the data: the write error is reported, not swallowed.
  auto full = writeFile("/dev/full", "x", 0600);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().what(), "write /dev/full: no space left on device");
}

TEST(ReadFile, ReadsWholeFileWithinLimit) {
  cardtest::TempDir dir;
  const std::string path = dir.file("data");
  cardtest::writeAll(path, std::string(1000, 'z'));
  // The limit is inclusive: 1000 bytes pass at 1000 and are refused at 999.
  auto whole = readFile(path, 1000);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->size(), 1000u);

  auto over = readFile(path, 999);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().what(), "read " + path + ": larger than 999 bytes");

  // This device never reaches an end, so the bound has to act on the bytes read.
  auto endless = readFile("/dev/zero", 4096);  // bounded, so it cannot run forever
  ASSERT_FALSE(endless.ok());

  auto missing = readFile(dir.file("nope"), 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().what(), "open " + dir.file("nope") + ": no such file or directory");
}

}  // namespace
}  // namespace vevuzezu
