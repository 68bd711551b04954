// The real kestosrv binary in a temporary working directory: first and second start,
// the configuration layers as the process sees them, /id and the test page, the log
// threshold and the fatal listener failure.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/cpu_affinity.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/kestosrv_process.hpp"
#include "tests/support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using kestotest::httpRequest;
using kestotest::KestosrvProcess;
using kestotest::TempDir;

using kestotest::readAll;

// Masks off the file-type bits, so the result compares directly with a literal such as 0600. The
// struct starts zeroed: if stat fails, the expectation is recorded and the result is 0, which also
// fails the caller's comparison.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Sets just the environment and the working directory; every other option keeps its default. A
// test that needs more, such as a fixed port, changes the returned object before constructing the
// process.
KestosrvProcess::Options options(std::map<std::string, std::string> env = {},
                                 fs::path workDir = {}) {
  KestosrvProcess::Options o;
  o.env = std::move(env);
  o.workDir = std::move(workDir);
  return o;
}

// The directory is made first because an ofstream does not create missing parents. The stream is a
// temporary, so the file is flushed and closed by the end of the statement, before a server can be
// started on it.
void writeConfig(const fs::path& workDir, const nlohmann::json& doc) {
  fs::create_directories(workDir / "config");
  std::ofstream(workDir / "config" / "kestosrv.json") << doc.dump();
}

// A listening socket that holds a port for the test's lifetime.
class PortHolder {
 public:
  // The address is zeroed and its port never set, so bind asks for port 0 and the kernel picks a
  // free one.
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The calls run left to right and stop at the first failure. getsockname has to come last: it
    // overwrites addr with the port the kernel chose, which is read from there below.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)) {
      ADD_FAILURE() << "cannot hold a port";
    }
    port_ = ntohs(addr.sin_port);
  }
  // Closing the socket gives the port up, so the holder has to outlive the server that is meant to
  // collide with it.
  ~PortHolder() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The exact text of a freshly generated file, compared byte for byte, so member order, indent and
// final newline all count. The private key comes first in the text although it is the second
// parameter. Port and storage are the default settings, not the values the running test server
// reports through port() and storage().
std::string expectedDocument(const std::string& pub, const std::string& priv) {
  return "{\n"
         "  \"invitationtimeout\": 86400,\n"
         "  \"listenaddress\": \"localhost\",\n"
         "  \"listenport\": \"8080\",\n"
         "  \"loglevel\": \"debug\",\n"
         "  \"privatekey\": \"" +
         priv +
         "\",\n"
         "  \"publickey\": \"" +
         pub +
         "\",\n"
         "  \"publishid\": true,\n"
         "  \"serverdescription\": \"Replace this with your server description in config file\",\n"
         "  \"servername\": \"Replace this with your server name in config file\",\n"
         "  \"storage\": \"redis://localhost:6379\"\n"
         "}\n";
}

// Two servers run one after the other on the same directory. The inner scopes end the first object
// before the second is constructed, and the key, bytes and inode saved outside them are what the
// second start is held against.
TEST(ServerProcess, FirstStartWritesTheDocumentAndASecondStartReusesIt) {
  TempDir dir;
  const fs::path file = dir.path() / "config" / "kestosrv.json";
  std::string publicKey;
  std::string firstBytes;
  ino_t firstInode = 0;
  {
    KestosrvProcess srv(options({}, dir.path()));
    ASSERT_TRUE(srv.waitForPort()) << srv.output() << srv.errors();
    EXPECT_EQ(modeOf(dir.path() / "config"), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    firstBytes = readAll(file);
    // The keys differ from run to run, so they are read out of the file first and then put into
    // the expected text, which checks everything around them.
    const auto doc = nlohmann::json::parse(firstBytes);
    publicKey = doc.at("publickey");
    const std::string privateKey = doc.at("privatekey");
    ASSERT_FALSE(publicKey.empty());
    ASSERT_FALSE(privateKey.empty());
    EXPECT_EQ(firstBytes, expectedDocument(publicKey, privateKey));
    struct stat st {};
    ::stat(file.c_str(), &st);
    // The inode is kept because equal bytes alone would not reveal a file that was written anew
    // and renamed into place.
    firstInode = st.st_ino;

    const std::string port = std::to_string(srv.port());
    auto lines = srv.messages();
    ASSERT_FALSE(lines.empty());
    // The figures depend on the machine's file limit.
    EXPECT_TRUE(lines.back().starts_with("Limits : open files ")) << lines.back();
    // With the machine-dependent last line removed, the rest can be compared as a complete list,
    // so an extra, missing or reordered line fails the test.
    lines.pop_back();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "No config file found, using env",
                         "No valid config found : generating server Identity in "
                         "./config/kestosrv.json",
                         "Server public key://" + publicKey,
                         "Using Storage : " + srv.storage(),
                         "Listening on http://localhost:" + port,
                         "Using Storage : " + srv.storage(),
                     }));
    // The one warning is the line about generating the server identity; the second start, which
    // finds its keys, must have none.
    EXPECT_EQ(srv.messages("WRN").size(), 1u);
    EXPECT_EQ(srv.output().find(privateKey), std::string::npos) << "the secret key was logged";

    const auto id = httpRequest(srv.port(), "GET", "/id");
    EXPECT_EQ(id.status, 200);
    EXPECT_EQ(id.body,
              "{\"description\":\"Replace this with your server description in config file\","
              "\"name\":\"Replace this with your server name in config file\",\"publicKey\":\"" +
                  publicKey + "\"}\n");
  }
  {
    KestosrvProcess srv(options({}, dir.path()));
    ASSERT_TRUE(srv.waitForPort()) << srv.output() << srv.errors();
    const auto lines = srv.messages();
    ASSERT_GE(lines.size(), 2u);
    // The first line now names the file instead of reporting that none was found, and the second
    // shows the same public key as before, so no new pair was generated.
    EXPECT_EQ(lines[0], "Local config file found ./config/kestosrv.json, overriding default file");
    EXPECT_EQ(lines[1], "Server public key://" + publicKey);
    EXPECT_TRUE(srv.messages("WRN").empty());
    EXPECT_EQ(readAll(file), firstBytes);
    struct stat st {};
    ::stat(file.c_str(), &st);
    EXPECT_EQ(st.st_ino, firstInode) << "the file was replaced";
    // The written "loglevel" is debug: the id request's arrival is logged, at info.
    EXPECT_EQ(httpRequest(srv.port(), "POST", "/id").body, "");
    // The body was empty for a POST, yet the line is still logged, so logging does not depend on
    // the method being GET.
    EXPECT_TRUE(srv.waitForOutput("Serving id"));
  }
}

// Each case names the port the server must announce. Where a decoy is given, it sits in the layer
// that must lose, so a wrong precedence shows up as the wrong port in the log line.
TEST(ServerProcess, ListenPortFromTheRightLayer) {
  const kestotest::ReservedPort reserved;
  const kestotest::ReservedPort reservedDecoy;
  const int port = reserved.port();
  const int decoy = reservedDecoy.port();
  const struct {
    const char* name;
    // Held as JSON rather than as a string, so that a case can write a bare number: 9000 without
    // quotes is not taken, and the default 8080 stays.
    nlohmann::json filePort;
    std::map<std::string, std::string> env;
    int expected;
    // false: only the log line is checked, on an address of no interface here (a
    // documentation address), so that the default port is taken from nobody.
    bool bound;
  } cases[] = {
      {"environment beats the file",
       std::to_string(decoy),
       {{"KESTOSRV__LISTENPORT", std::to_string(port)}},
       port,
       true},
      {"one underscore is ignored",
       std::to_string(port),
       {{"KESTOSRV_LISTENPORT", std::to_string(decoy)}},
       port,
       true},
      {"a number in the file is ignored", 9000, {}, 8080, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string address = c.bound ? "127.0.0.1" : "192.0.2.1";
    writeConfig(dir.path(), {{"listenport", c.filePort}, {"listenaddress", address}});
    auto o = options(c.env, dir.path());
    // The harness must not pick a port here, since the layer under test has to decide it. It is
    // given the expected port instead.
    o.choosePort = false;
    o.port = c.expected;
    KestosrvProcess srv(o);
    EXPECT_TRUE(
        srv.waitForOutput("Listening on http://" + address + ":" + std::to_string(c.expected)))
        << srv.output();
    // The unbound case has no listener to connect to, so its check ends with the log line above.
    if (c.bound) {
      EXPECT_TRUE(srv.waitForPort());
      EXPECT_EQ(httpRequest(c.expected, "GET", "/").status, 200);
    }
  }
}

// With publishing off, /id is no error: the path falls through to the page that answers unclaimed
// paths. Both layers carry the text "false", the file as a JSON string rather than a boolean.
TEST(ServerProcess, PublishIdFalseHandsIdToTheTestPage) {
  const struct {
    const char* name;
    bool inFile;
  } cases[] = {{"in the file", true}, {"in the environment", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::map<std::string, std::string> env;
    if (c.inFile) {
      writeConfig(dir.path(), {{"publishid", "false"}});
    } else {
      env["KESTOSRV__PUBLISHID"] = "false";
    }
    KestosrvProcess srv(options(env, dir.path()));
    ASSERT_TRUE(srv.waitForPort()) << srv.output();
    const auto reply = httpRequest(srv.port(), "GET", "/id");
    EXPECT_EQ(reply.status, 200);
    // The status is 200 whether or not the identity is published, so only the body tells the two
    // answers apart.
    EXPECT_NE(reply.body.find("Open websocket connection"), std::string::npos) << reply.body;
    // Absence can only be watched for a limited time, hence the short wait; a line that is not
    // expected would otherwise cost the full default timeout.
    EXPECT_FALSE(srv.waitForOutput("Serving id", std::chrono::milliseconds(200)));
  }
}

TEST(ServerProcess, KeysFromTheEnvironmentOnly) {
  TempDir dir;
  KestosrvProcess srv(options({{"KESTOSRV__PRIVATEKEY", "SECRETKEYTEXT"},
                               {"KESTOSRV__PUBLICKEY", "PUBLICKEYTEXT"},
                               {"KESTOSRV__SERVERNAME", "a<b>&c"},
                               {"KESTOSRV__SERVERDESCRIPTION", "desc"}},
                              dir.path()));
  ASSERT_TRUE(srv.waitForPort()) << srv.output();
  // With both keys supplied nothing has to be generated, so not even the directory is created.
  EXPECT_FALSE(fs::exists(dir.path() / "config"));
  const auto lines = srv.messages();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "No config file found, using env");
  EXPECT_EQ(lines[1], "Server public key://PUBLICKEYTEXT");
  EXPECT_EQ(httpRequest(srv.port(), "GET", "/id").body,
            "{\"description\":\"desc\",\"name\":\"a\\u003cb\\u003e\\u0026c\","
            "\"publicKey\":\"PUBLICKEYTEXT\"}\n");
  EXPECT_EQ(srv.output().find("SECRETKEYTEXT"), std::string::npos);
}

TEST(ServerProcess, TestPageOnEveryUnclaimedPath) {
  KestosrvProcess srv(options());
  ASSERT_TRUE(srv.waitForPort()) << srv.output();
  const std::string url = "ws:\\/\\/127.0.0.1:" + std::to_string(srv.port()) + "\\/wsmsg";
  // The last target differs from the identity path only by its trailing slash, which is enough to
  // make it unclaimed.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/"}, {"GET", "/deeper/path/x"}, {"POST", "/"}, {"GET", "/id/"}}) {
    SCOPED_TRACE(method + " " + target);
    auto reply = httpRequest(srv.port(), method, target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers["Content-Type"], "text/html; charset=utf-8");
    EXPECT_NE(reply.body.find("new WebSocket(\"" + url + "\")"), std::string::npos);
  }
  // A HEAD answer announces the page's length and carries no body.
  auto head = httpRequest(srv.port(), "HEAD", "/");
  EXPECT_EQ(head.body, "");
  EXPECT_NE(head.headers["Content-Length"], "0");
}

TEST(ServerProcess, PortInUseEndsWithStatus1) {
  const struct {
    const char* name;
    const char* loglevel;
    bool silent;
  } cases[] = {{"default threshold", nullptr, false}, {"disabled", "disabled", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server object, so it is destroyed after it and the port stays taken for
    // the server's whole run.
    PortHolder held;
    std::map<std::string, std::string> env{{"KESTOSRV__LISTENPORT", std::to_string(held.port())},
                                           {"KESTOSRV__LISTENADDRESS", "127.0.0.1"}};
    if (c.loglevel) env["KESTOSRV__LOGLEVEL"] = c.loglevel;
    KestosrvProcess srv(options(env));
    EXPECT_EQ(srv.waitExit(), 1);
    if (c.silent) {
      // What start-up logs before the threshold is set is written all the same; from
      // there on nothing is, the fatal line included.
      const auto lines = srv.messages();
      ASSERT_FALSE(lines.empty());
      // A normal start logs this line twice, as the first test shows. Finding it last and exactly
      // once places the moment the threshold takes effect between the two.
      EXPECT_EQ(lines.back(), "Using Storage : " + srv.storage());
      EXPECT_EQ(std::count(lines.begin(), lines.end(), lines.back()), 1);
      EXPECT_TRUE(srv.messages("FTL").empty());
    } else {
      EXPECT_EQ(srv.messages("FTL"),
                (std::vector<std::string>{"listen tcp 127.0.0.1:" + std::to_string(held.port()) +
                                          ": bind: address already in use"}));
    }
  }
}

TEST(ServerProcess, UnreachableStoreIsFatal) {
  const kestotest::ReservedPort nobody;  // held, never listened on
  const std::string address = "127.0.0.1:" + std::to_string(nobody.port());
  // The port is bound but has no listener, so the kernel refuses the connection at once and the
  // server fails without waiting for a timeout.
  KestosrvProcess srv(options({{"KESTOSRV__STORAGE", "redis://" + address}}));
  EXPECT_EQ(srv.waitExit(), 1);
  // The store's own error, as the first write of the router met it.
  EXPECT_EQ(srv.messages("FTL"), (std::vector<std::string>{"cannot connect to redis at " + address +
                                                           ": Connection refused"}))
      << srv.output();
  // Nothing was registered or served.
  for (const auto& line : srv.messages()) EXPECT_FALSE(line.starts_with("Listening on"));
}

// Level names are matched exactly: "INFO" in capitals and "warn" are not recognised, and such a
// name lets debug lines through instead of falling back to a stricter level.
TEST(ServerProcess, UnknownLogLevelWritesEveryLevel) {
  for (const char* level : {"INFO", "warn"}) {
    SCOPED_TRACE(level);
    KestosrvProcess srv(options({{"KESTOSRV__LOGLEVEL", level}}));
    ASSERT_TRUE(srv.waitForPort()) << srv.output();
    // A refused upgrade logs at debug.
    EXPECT_EQ(httpRequest(srv.port(), "GET", "/echo").status, 400);
    EXPECT_TRUE(srv.waitForOutput("DBG upgrade:")) << srv.output();
  }
  // The counterpart with a recognised name: the same refused upgrade must now leave no debug line.
  KestosrvProcess info(options({{"KESTOSRV__LOGLEVEL", "info"}}));
  ASSERT_TRUE(info.waitForPort());
  EXPECT_EQ(httpRequest(info.port(), "GET", "/echo").status, 400);
  EXPECT_EQ(httpRequest(info.port(), "GET", "/id").status, 200);
  // The upgrade was requested before /id, so once this later line has arrived, a debug line from
  // the earlier request would be expected in the output too. Checking for its absence without this
  // wait could pass too early.
  EXPECT_TRUE(info.waitForOutput("INF Serving id"));
  EXPECT_TRUE(info.messages("DBG").empty()) << info.output();
}

// The serving threads are counted per core the server may run on (its CPU affinity, as a
// container's cpuset or taskset sets it): confined to one core of a large machine it used to
// start two threads for every core of the machine.
TEST(ServerProcess, ServingThreadsFollowTheCoresItMayRunOn) {
  if (kestotest::usableCoreCount() < 2) GTEST_SKIP() << "needs two cores";
  const auto threadsOn = [](int cores) -> long {
    const kestotest::ConfinedToCores confined(cores);
    EXPECT_TRUE(confined.ok());
    KestosrvProcess server(KestosrvProcess::Options{});
    EXPECT_TRUE(server.waitForPort()) << server.output() << server.errors();
    const auto tasks = fs::path("/proc") / std::to_string(server.pid()) / "task";
    // Threads start before and while the listener opens: wait until the count holds.
    long last = -1;
    int same = 0;
    kestotest::waitUntil(
        [&] {
          const auto n = std::distance(fs::directory_iterator(tasks), fs::directory_iterator());
          same = n == last ? same + 1 : 0;
          last = n;
          return same >= 5;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
    return last;
  };
  // Two serving threads per core; the password hashers are one either way (all cores but
  // one, at least one).
  EXPECT_EQ(threadsOn(2) - threadsOn(1), 2);
}

}  // namespace
