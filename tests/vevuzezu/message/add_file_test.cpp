/*
 * Checks that AddFile appends a file to a UserMessage only if it fits the byte budget together
 * with the files already attached, and that a failed call leaves the message as it was. The
 * fixture supplies a temporary directory; tests put files there, or name paths that cannot be
 * read, then compare the returned result and the message. A separate test generates UUID texts and
 * runs them through a local checker, which is itself tried on near misses.
 */
#include "vevuzezu/message/add_file.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/vevuzezu/contactcard/card_test_util.hpp"
#include "vevuzezu/message/uuid.hpp"

namespace vevuzezu {
namespace {

// Expected when the file alone exceeds the budget; the second text is for a file that would fit by
// itself but not beside the earlier ones.
constexpr const char* kTooBig = "cannot add file, file bigger than message size";
constexpr const char* kTooMany = "cannot add file, too many files, max message size exceeded";

class AddFileTest : public ::testing::Test {
 protected:
  // The repeating alphabet makes shifted or cut content visible in a comparison. A name containing
  // directories needs them created beforehand.
  std::string makeFile(const std::string& name, size_t size) {
    const std::string path = dir_.file(name);
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
    cardtest::writeAll(path, content);
    return path;
  }
  // Declares a size without storing any data, so a case can claim UINT64_MAX bytes at no cost. It
  // works because the budget is charged by the size field, not by the length of data.
  static void attachFake(UserMessage& msg, uint64_t size) {
    File* f = msg.add_files();
    f->set_filename("earlier");
    f->set_size(size);
  }

  cardtest::TempDir dir_;
};

TEST_F(AddFileTest, BudgetBoundaries) {
  const struct {
    const char* name;
    std::vector<uint64_t> attached;  // sizes of files already in the message
    size_t size;
    // Signed on purpose: with -1 even an empty file must be refused, whereas an unsigned reading
    // of -1 would admit almost anything.
    int64_t budget;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"exactly the budget", {}, 1000, 1000, nullptr},
      {"one byte over the budget", {}, 1001, 1000, kTooBig},
      {"fills the rest exactly", {600}, 400, 1000, nullptr},
      {"one byte past the rest", {600}, 401, 1000, kTooMany},
      {"several attached", {300, 300}, 401, 1000, kTooMany},
      {"empty file, zero budget", {}, 0, 0, nullptr},
      {"negative budget", {}, 0, -1, kTooBig},
      {"attached sizes that would wrap around", {UINT64_MAX, 2}, 1, INT64_MAX, kTooMany},
  };
  // In the last case a plain 64-bit sum gives UINT64_MAX + 2 = 1, plus 1 for the new file makes 2,
  // which would pass under INT64_MAX. Expecting kTooMany rules out such a sum.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserMessage msg;
    for (uint64_t s : c.attached) attachFake(msg, s);
    // A successful call replaces the status, so this value lets the failure branch notice a status
    // replaced too early.
    msg.mutable_status()->set_uuid("before");
    const std::string before = msg.SerializeAsString();

    auto st = AddFile(msg, makeFile("f.bin", c.size), c.budget);
    if (c.error == nullptr) {
      ASSERT_TRUE(st.ok()) << st.error().what();
      ASSERT_EQ(msg.files_size(), static_cast<int>(c.attached.size()) + 1);
      const File& added = msg.files(msg.files_size() - 1);
      EXPECT_EQ(added.size(), c.size);
      EXPECT_EQ(added.data().size(), c.size);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().what(), c.error);
      EXPECT_EQ(msg.SerializeAsString(), before);  // untouched on failure
    }
  }
}

TEST_F(AddFileTest, StoresLastPathElementWholeContentAndFreshStatus) {
  std::filesystem::create_directories(dir_.path() / "sub" / "dir");
  const std::string path = makeFile("sub/dir/photo.jpg", 37);

  UserMessage msg;
  msg.set_destination("dest");
  ConversationStatus* old = msg.mutable_status();
  old->set_uuid("old-uuid");
  old->add_reactions()->set_reaction(":)");
  old->set_sent(42);

  ASSERT_TRUE(AddFile(msg, path, 1 << 20).ok());
  ASSERT_EQ(msg.files_size(), 1);
  const File& f = msg.files(0);
  EXPECT_EQ(f.filename(), "photo.jpg");
  EXPECT_EQ(f.size(), 37u);
  EXPECT_EQ(f.chunk(), 0u);
  EXPECT_EQ(f.data(), cardtest::readAll(path));
  EXPECT_EQ(msg.destination(), "dest");

  // The status is replaced by one that holds only a new UUID.
  ConversationStatus onlyUuid;
  onlyUuid.set_uuid(msg.status().uuid());
  EXPECT_EQ(msg.status().SerializeAsString(), onlyUuid.SerializeAsString());
  EXPECT_NE(msg.status().uuid(), "old-uuid");

  // A copy, because the next call replaces the status it comes from.
  const std::string first = msg.status().uuid();
  ASSERT_TRUE(AddFile(msg, path, 1 << 20).ok());
  EXPECT_EQ(msg.files_size(), 2);
  EXPECT_NE(msg.status().uuid(), first);
}

TEST_F(AddFileTest, FileSystemErrorsLeaveMessageAlone) {
  UserMessage msg;
  msg.mutable_status()->set_uuid("keep");
  const std::string missing = dir_.file("missing.txt");
  auto st = AddFile(msg, missing, 1000);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().what(), "stat " + missing + ": no such file or directory");

  // The path exists, so the failure is expected from reading, not from stat. A budget of 1000
  // could be smaller than the size a directory reports.
  auto dirErr = AddFile(msg, dir_.path().string(), 1 << 20);
  ASSERT_FALSE(dirErr.ok());
  EXPECT_EQ(dirErr.error().what(), "read " + dir_.path().string() + ": is a directory");

  // A device reports size 0 but never ends: refused instead of read forever.
  auto endless = AddFile(msg, "/dev/zero", 1 << 20);
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().what(), "cannot add file, file changed while reading");

  EXPECT_EQ(msg.files_size(), 0);
  EXPECT_EQ(msg.status().uuid(), "keep");
}

// 8-4-4-4-12 lower-case hex digits, version nibble 4, variant bits 10.
bool isUuidV4Text(const std::string& u) {
  if (u.size() != 36) return false;
  for (size_t i = 0; i < u.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // Works both ways: a missing hyphen at index 8 and a stray one at index 9 both fail.
    if (hyphen != (u[i] == '-')) return false;
    if (!hyphen && !((u[i] >= '0' && u[i] <= '9') || (u[i] >= 'a' && u[i] <= 'f'))) return false;
  }
  // Index 14 opens the third group and index 19 the fourth. Digits 8, 9, a and b are 1000 to 1011
  // in binary, the four values whose top bits are 10.
  return u[14] == '4' && std::string("89ab").find(u[19]) != std::string::npos;
}

TEST(Uuid, VersionFourTextForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string u = newUuidV4();
    ASSERT_TRUE(isUuidV4Text(u)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 1000u);
  // The checker itself rejects near misses.
  for (const char* bad :
       {"6f1c7d0e-2f4b-3c1a-9a55-0d3e8b7c1f20", "6f1c7d0e-2f4b-4c1a-7a55-0d3e8b7c1f20",
        "6F1C7D0E-2F4B-4C1A-9A55-0D3E8B7C1F20", "6f1c7d0e2f4b-4c1a-9a55-0d3e8b7c1f20-"}) {
    // In turn: version 3, variant digit 7, upper-case letters, and a hyphen moved from index 8 to
    // the end, which keeps the length at 36.
    EXPECT_FALSE(isUuidV4Text(bad)) << bad;
  }
}

}  // namespace
}  // namespace vevuzezu
