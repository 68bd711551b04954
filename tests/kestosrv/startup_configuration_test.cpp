// Start-up's configuration steps against files in a temporary directory: which files
// load and how they layer, the messages they log, and the key-generation path.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "kestosrv/startup/configuration.hpp"
#include "tests/support/kestosrv_process.hpp"

namespace kestosrv::startup {
namespace {

namespace fs = std::filesystem;

// Keeps the "message" member of every line the logger writes.
class CapturingWriter : public vevuzezu::log::Writer {
 public:
  // Stores the level and the message joined by a space, for example "info No config file found,
  // using env". A missing member becomes an empty string, while a line that is not JSON throws.
  // Parsing happens before the lock, which guards only the vector.
  void write(std::string_view line) override {
    const auto j = nlohmann::json::parse(line);
    std::lock_guard lock(mu_);
    lines_.push_back(j.value("level", "") + " " + j.value("message", ""));
  }
  // Returns a copy made under the lock, so a caller can iterate over it while the logger goes on
  // writing.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The document written on the key-generation path when no file decoded, for the keys of
// fixedKeys(): every default setting, members sorted, two-space indent, final newline.
constexpr std::string_view kGeneratedDefaults =
    "{\n"
    "  \"invitationtimeout\": 86400,\n"
    "  \"listenaddress\": \"localhost\",\n"
    "  \"listenport\": \"8080\",\n"
    "  \"loglevel\": \"debug\",\n"
    "  \"privatekey\": \"NEWPRIV\",\n"
    "  \"publickey\": \"NEWPUB\",\n"
    "  \"publishid\": true,\n"
    "  \"serverdescription\": \"Replace this with your server description in config file\",\n"
    "  \"servername\": \"Replace this with your server name in config file\",\n"
    "  \"storage\": \"redis://localhost:6379\"\n"
    "}\n";

using kestotest::readAll;

// Points all configuration sources into a temporary directory and captures the log, so a test only
// writes files, sets environment entries and loads. The order of the members matters: log_ is
// built from writer_, and the paths in sources_ come from dir_, so each must be declared after
// what it uses.
class StartupConfiguration : public ::testing::Test {
 protected:
  StartupConfiguration() : writer_(std::make_shared<CapturingWriter>()), log_({writer_}) {
    sources_.systemFile = dir_.path() / "etc" / "kestosrv.json";
    sources_.localDir = dir_.path() / "config";
    sources_.localFile = dir_.path() / "config" / "kestosrv.json";
    // Only the system directory is created. The local one is left missing so that tests can
    // observe whether start-up creates it.
    fs::create_directories(dir_.path() / "etc");
  }
  void writeSystem(const std::string& text) { std::ofstream(sources_.systemFile) << text; }
  // Creates the directory on demand, since a fixture starts without it.
  void writeLocal(const std::string& text) {
    fs::create_directories(sources_.localDir);
    std::ofstream(sources_.localFile) << text;
  }
  LoadedConfig load() { return loadConfiguration(sources_, log_); }

  // Stands in for the real key generator, so that the written document is the same on every run
  // and can be compared as a whole. Being static, it can be passed as a plain function.
  static vevuzezu::Result<vevuzezu::KeyPair> fixedKeys() {
    vevuzezu::KeyPair kp;
    kp.Public = "NEWPUB";
    kp.Private = "NEWPRIV";
    return kp;
  }

  kestotest::TempDir dir_;
  ConfigSources sources_;
  std::shared_ptr<CapturingWriter> writer_;
  vevuzezu::log::Logger log_;
};

// The values are chosen so that each one names its layer: two settings appear in one file each,
// storage in both files, and the port in both files and the environment. For the port, 8081 loses
// to 8082 and that to 9000.
TEST_F(StartupConfiguration, BothFilesLayerUnderTheEnvironment) {
  writeSystem(R"({"servername": "sys", "storage": "redis://sys:1", "listenport": "8081"})");
  writeLocal(R"({"serverdescription": "loc", "storage": "redis://loc:2", "listenport": "8082"})");
  sources_.environment = {"KESTOSRV__LISTENPORT=9000"};
  const auto loaded = load();
  const auto s = config::readSettings(loaded.config);
  EXPECT_EQ(s.servername, "sys");         // only in the system file
  EXPECT_EQ(s.serverdescription, "loc");  // only in the local file
  EXPECT_EQ(s.storage, "redis://loc:2");  // the local file overrides the system file
  EXPECT_EQ(s.listenport, "9000");        // the environment overrides both
  // Both files were loaded, but the one remembered is the local file, which was layered last.
  EXPECT_EQ(loaded.configFile, sources_.localFile);
  EXPECT_EQ(writer_->lines(), (std::vector<std::string>{
                                  "info Config file found : " + sources_.systemFile.string(),
                                  "info Local config file found " + sources_.localFile.string() +
                                      ", overriding default file",
                              }));
}

TEST_F(StartupConfiguration, WhichFilesLoadAndWhatIsLogged) {
  const struct {
    const char* name;
    std::optional<std::string> system;
    std::optional<std::string> local;
    // Whether a file counts as loaded, which is not the same as existing: broken JSON does not
    // count, nor does valid JSON whose top level is an array.
    bool systemLoads, localLoads;
  } cases[] = {
      {"none", std::nullopt, std::nullopt, false, false},
      {"system only", R"({"a": 1})", std::nullopt, true, false},
      {"local only", std::nullopt, R"({"a": 1})", false, true},
      {"broken local, good system", R"({"a": 1})", "{broken", true, false},
      {"array files", "[1]", "[2]", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one directory, so files of the previous case have to go. Removing a file
    // that is not there is no error.
    fs::remove(sources_.systemFile);
    fs::remove(sources_.localFile);
    if (c.system) writeSystem(*c.system);
    if (c.local) writeLocal(*c.local);
    // A writer of its own for each case; with the fixture's, lines of earlier cases would pile up
    // and the exact comparison below would fail.
    auto w = std::make_shared<CapturingWriter>();
    vevuzezu::log::Logger log({w});
    const auto loaded = loadConfiguration(sources_, log);
    std::vector<std::string> expected;
    if (c.systemLoads)
      expected.push_back("info Config file found : " + sources_.systemFile.string());
    if (c.localLoads) {
      expected.push_back("info Local config file found " + sources_.localFile.string() +
                         ", overriding default file");
    }
    if (!c.systemLoads && !c.localLoads) expected.push_back("info No config file found, using env");
    // The whole list is compared, so a file that fails to load must not add a line of its own
    // either.
    EXPECT_EQ(w->lines(), expected);
    // The local file is tested first because it wins when both were loaded.
    if (c.localLoads) {
      EXPECT_EQ(loaded.configFile, sources_.localFile);
    } else if (c.systemLoads) {
      EXPECT_EQ(loaded.configFile, sources_.systemFile);
    } else {
      EXPECT_EQ(loaded.configFile, std::nullopt);
    }
  }
}

// With both keys configured the generator must not run, which the flag set inside the lambda
// shows.
TEST_F(StartupConfiguration, ConfiguredKeysAreUsedAndNothingIsWritten) {
  sources_.environment = {"KESTOSRV__PRIVATEKEY=SECRET", "KESTOSRV__PUBLICKEY=PUB",
                          "KESTOSRV__SERVERNAME=n", "KESTOSRV__SERVERDESCRIPTION=d"};
  auto loaded = load();
  bool generated = false;
  auto profile = establishIdentity(
      config::readSettings(loaded.config), loaded, sources_,
      [&] {
        generated = true;
        return fixedKeys();
      },
      log_);
  ASSERT_TRUE(profile.ok());
  EXPECT_FALSE(generated);
  EXPECT_EQ(profile->ServerKp.Public, "PUB");
  EXPECT_EQ(profile->ServerKp.Private, "SECRET");
  EXPECT_EQ(profile->ServerName, "n");
  EXPECT_EQ(profile->ServerDesc, "d");
  EXPECT_FALSE(fs::exists(sources_.localDir));
  // The private key is searched for in every captured line, at whatever level it was logged.
  for (const auto& line : writer_->lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos);
}

TEST_F(StartupConfiguration, FirstStartCreatesDirectoryAndDocument) {
  // Only the public key configured: the pair is generated all the same.
  sources_.environment = {"KESTOSRV__PUBLICKEY=PUB", "KESTOSRV__SERVERNAME=ignored"};
  auto loaded = load();
  auto profile =
      establishIdentity(config::readSettings(loaded.config), loaded, sources_, fixedKeys, log_);
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(profile->ServerKp.Public, "NEWPUB");
  // The environment had set another name, yet the profile carries the default one: after
  // generation it matches the written document, not the settings that were passed in.
  EXPECT_EQ(profile->ServerName, "Replace this with your server name in config file");
  EXPECT_EQ(profile->ServerDesc, "Replace this with your server description in config file");
  struct stat st {};
  ASSERT_EQ(::stat(sources_.localDir.c_str(), &st), 0);
  // Directory and file are open to their owner alone, because the document contains the private
  // key.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(sources_.localFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readAll(sources_.localFile), kGeneratedDefaults);
  EXPECT_EQ(writer_->lines().back(), "warn No valid config found : generating server Identity in " +
                                         sources_.localFile.string());
}

// What the rewritten file contains depends on whether the old one decoded. A decoded file keeps
// its own members and gains only the keys, with no defaults filled in; its empty public key counts
// as not configured. An undecodable file contributes nothing, so its port 9001 is lost.
TEST_F(StartupConfiguration, GenerationRewritesTheLoadedFileKeepingItsSettings) {
  const struct {
    const char* name;
    std::string local;
    std::string_view written;  // the whole rewritten file
  } cases[] = {
      {"decoded file keeps its members", R"({"listenport": "9001", "publickey": ""})",
       "{\n"
       "  \"listenport\": \"9001\",\n"
       "  \"privatekey\": \"NEWPRIV\",\n"
       "  \"publickey\": \"NEWPUB\"\n"
       "}\n"},
      {"undecodable file gets the defaults", "{\"listenport\": \"9001\", trailing garbage",
       kGeneratedDefaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The padding makes the old file longer than the new text, so a rewrite that did not truncate
    // would leave spaces behind and fail the comparison. Trailing whitespace is valid JSON, so the
    // first case still decodes.
    writeLocal(c.local + std::string(4096, ' ') + "\n");  // longer than what replaces it
    // Loaded again in each round, because the result has to reflect the file just written.
    auto loaded = load();
    auto profile =
        establishIdentity(config::readSettings(loaded.config), loaded, sources_, fixedKeys, log_);
    ASSERT_TRUE(profile.ok());
    EXPECT_EQ(readAll(sources_.localFile), c.written);
  }
}

// The generator's error is handed to the caller unchanged, and no file with missing keys is left
// behind for the next start to find.
TEST_F(StartupConfiguration, GeneratorFailureWritesNothing) {
  auto loaded = load();
  auto profile = establishIdentity(
      config::readSettings(loaded.config), loaded, sources_,
      [] { return vevuzezu::Result<vevuzezu::KeyPair>(vevuzezu::Error("openpgp: no entropy")); },
      log_);
  ASSERT_FALSE(profile.ok());
  EXPECT_EQ(profile.error().what(), "openpgp: no entropy");
  EXPECT_FALSE(fs::exists(sources_.localFile));
}

TEST_F(StartupConfiguration, UnwritableFileIsAnErrorLineNotAFailure) {
  // The configuration "directory" is a file, so neither mkdir nor the write can succeed.
  std::ofstream(sources_.localDir) << "in the way";
  auto loaded = load();
  auto profile =
      establishIdentity(config::readSettings(loaded.config), loaded, sources_, fixedKeys, log_);
  // Failing to save is not fatal: the server can run with the new pair in memory, and the failure
  // shows only as the last log line.
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(profile->ServerKp.Public, "NEWPUB");
  const auto lines = writer_->lines();
  ASSERT_FALSE(lines.empty());
  // A path that runs through a regular file fails with "not a directory", and the message names
  // the file that was to be opened.
  EXPECT_EQ(lines.back(), "error open " + sources_.localFile.string() + ": not a directory");
}

}  // namespace
}  // namespace kestosrv::startup
