// The configuration document of the key-generation path: its exact bytes, what it
// carries over from a file that decoded, and its replacement of an existing file.

#include "kestosrv/config/config_document.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "tests/support/kestosrv_process.hpp"

namespace kestosrv::config {
namespace {

using kestotest::readAll;

// Renders configuration documents around a key pair built here and compares them byte for byte,
// then writes small texts into a temporary directory and inspects what is left on disk. In the
// first three tests defaultDocument or documentFor builds the json value and renderDocument turns
// it into text. The file tests call writeDocumentFile directly, so they depend on no particular
// document content. The failing writes are set up through process limits or directory permissions,
// which are put back before the first assertion on the result can leave the test.
vevuzezu::KeyPair keys(std::string pub, std::string priv) {
  vevuzezu::KeyPair kp;
  kp.Public = std::move(pub);
  kp.Private = std::move(priv);
  return kp;
}

TEST(ConfigDocument, DefaultDocumentBytes) {
  // Key texts never hold <>&, but the escaping must hold for any value the file carries.
  const auto text = renderDocument(defaultDocument(keys("pub+/=<&>", "priv\u2028\"\\")));
  EXPECT_EQ(text,
            "{\n"
            "  \"invitationtimeout\": 86400,\n"
            "  \"listenaddress\": \"localhost\",\n"
            "  \"listenport\": \"8080\",\n"
            "  \"loglevel\": \"debug\",\n"
            "  \"privatekey\": \"priv\\u2028\\\"\\\\\",\n"
            "  \"publickey\": \"pub+/=\\u003c\\u0026\\u003e\",\n"
            "  \"publishid\": true,\n"
            "  \"serverdescription\": \"Replace this with your server description in config "
            "file\",\n"
            "  \"servername\": \"Replace this with your server name in config file\",\n"
            "  \"storage\": \"redis://localhost:6379\"\n"
            "}\n");
}

TEST(ConfigDocument, CarriesOverADecodedFileAndReplacesOnlyTheKeys) {
  // The value lacks privatekey and most defaults, has an unknown nested object with unsorted
  // members, and holds an old publickey, so one rendering shows what is added, kept and replaced.
  const nlohmann::json existing = {{"listenport", "9001"},
                                   {"publickey", "old"},
                                   {"nested", {{"b", 1.5}, {"a", nullptr}}},
                                   {"zz", {1, 2}}};
  // The result keeps listenport "9001", turns publickey "old" into "P" and adds privatekey "S".
  // Defaults such as storage are not filled in once an object was decoded.
  const auto text = renderDocument(documentFor(existing, keys("P", "S")));
  EXPECT_EQ(text,
            "{\n"
            "  \"listenport\": \"9001\",\n"
            "  \"nested\": {\n"
            "    \"a\": null,\n"
            "    \"b\": 1.5\n"
            "  },\n"
            "  \"privatekey\": \"S\",\n"
            "  \"publickey\": \"P\",\n"
            "  \"zz\": [\n"
            "    1,\n"
            "    2\n"
            "  ]\n"
            "}\n");
}

TEST(ConfigDocument, WithoutADecodedObjectTheDefaultsAreWritten) {
  // An optional that holds an array or a string counts the same as an empty one: there are no
  // members to carry over, so the full default document appears with the new keys.
  const struct {
    const char* name;
    std::optional<nlohmann::json> existing;
  } cases[] = {
      {"no file decoded", std::nullopt},
      {"an array", nlohmann::json::array({1, 2})},
      {"a string", nlohmann::json("listenport")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renderDocument(documentFor(c.existing, keys("P", "S"))),
              "{\n"
              "  \"invitationtimeout\": 86400,\n"
              "  \"listenaddress\": \"localhost\",\n"
              "  \"listenport\": \"8080\",\n"
              "  \"loglevel\": \"debug\",\n"
              "  \"privatekey\": \"S\",\n"
              "  \"publickey\": \"P\",\n"
              "  \"publishid\": true,\n"
              "  \"serverdescription\": \"Replace this with your server description in config "
              "file\",\n"
              "  \"servername\": \"Replace this with your server name in config file\",\n"
              "  \"storage\": \"redis://localhost:6379\"\n"
              "}\n");
  }
}

TEST(ConfigDocumentFile, ReplacesLongerContentWhollyWithMode0600) {
  kestotest::TempDir dir;
  const auto path = dir.path() / "kestosrv.json";
  // The stream is a temporary, closed at the end of the statement, so the 10000 bytes are on disk
  // before the next call. Overwriting in place without truncation would leave a tail of x after
  // the three new bytes.
  std::ofstream(path) << std::string(10000, 'x');
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(writeDocumentFile(path, "{}\n").ok());
  EXPECT_EQ(readAll(path), "{}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. The old file had 0644, so 0600 shows that its mode is not
  // inherited.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ConfigDocumentFile, FailureNamesTheFileAndLeavesNothing) {
  kestotest::TempDir dir;
  const auto missing = dir.path() / "no-such-dir" / "kestosrv.json";
  const auto written = writeDocumentFile(missing, "{}\n");
  ASSERT_FALSE(written.ok());
  // The message names the operation, the requested path and a lower-case reason. It gives the
  // target's own name, not that of a temporary file.
  EXPECT_EQ(written.error().what(), "open " + missing.string() + ": no such file or directory");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A write that fails half-way (here: past the file size limit) keeps the old file as it
// was and leaves no temporary file beside it.
TEST(ConfigDocumentFile, FailedWriteKeepsTheOldFile) {
  kestotest::TempDir dir;
  const auto path = dir.path() / "kestosrv.json";
  std::ofstream(path) << "old";

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  // Lowering just the soft limit lets an unprivileged process raise it again up to the unchanged
  // hard limit. With 16 bytes allowed, the 100-byte text cannot be written in full.
  small.rlim_cur = 16;
  auto* const oldHandler = std::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of a signal
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is stored and checked after the limit and the signal handler are restored. Both are
  // process-wide, and a failing ASSERT returns at once, which would leave them in force for later
  // tests.
  const auto written = writeDocumentFile(path, std::string(100, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().what(), "write " + path.string() + ": file too large");
  EXPECT_EQ(readAll(path), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ConfigDocumentFile, UnwritableDirectoryKeepsTheOldFile) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root writes into a directory without write permission";
  }
  kestotest::TempDir dir;
  const auto path = dir.path() / "kestosrv.json";
  std::ofstream(path) << "old";
  ::chmod(dir.path().c_str(), 0500);
  // Mode 0500 forbids new entries in the directory but does not change the old file's own
  // permissions, so the failure comes from creating a file beside it. The mode is restored before
  // the assertions, so that entries can be removed again.
  const auto written = writeDocumentFile(path, "{}\n");
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().what(), "open " + path.string() + ": permission denied");
  EXPECT_EQ(readAll(path), "old");
}

}  // namespace
}  // namespace kestosrv::config
