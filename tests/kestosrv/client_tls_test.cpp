// The real server speaking TLS to its clients ("tlscertificate", "tlskey"), checked with
// curl, openssl s_client and a TLS client of the test's own: HTTPS and wss, sealed requests,
// long polls whose client leaves in each way TLS allows, pipelining, the deadlines and the
// connection cap over a handshake, SIGHUP swapping the certificate under open connections,
// the drain, and the starts refused for a bad pair.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/kestosrv_process.hpp"
#include "tests/support/msg_requests.hpp"
#include "tests/support/raw_connection.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/server_with_store.hpp"
#include "tests/support/store_probe.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_certificates.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/tls_connection.hpp"
#include "tests/support/wait.hpp"

namespace kestotest {
namespace {

using namespace std::chrono_literals;

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and error together
};
CommandResult run(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string bodyOf(const std::string& response) {
  const auto blank = response.find("\r\n\r\n");
  return blank == std::string::npos ? std::string() : response.substr(blank + 4);
}

std::string getHead(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

class ClientTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    first_ = std::make_unique<TestCertificates>();
    second_ = std::make_unique<TestCertificates>();
  }
  static void TearDownTestSuite() {
    first_.reset();
    second_.reset();
  }

  // The server over `redis_`, its certificate and key copies of the first pair in its
  // working directory (so that a test can swap them), with `env` added.
  std::unique_ptr<KestosrvProcess> startTls(std::map<std::string, std::string> env = {}) {
    std::filesystem::copy_file(first_->serverCertificate(), certFile(),
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(first_->serverKey(), keyFile(),
                               std::filesystem::copy_options::overwrite_existing);
    env["KESTOSRV__TLSCERTIFICATE"] = certFile();
    env["KESTOSRV__TLSKEY"] = keyFile();
    auto server = startServer(redis_, env);
    if (server) {
      // Serving once the port answers a whole TLS exchange. Under a cap of one connection
      // the port probe's connection may still hold the only slot for a moment.
      waitUntil([&] {
        try {
          TlsConnection probe(server->port(), first_->caFile());
          probe.send(getHead("/id"));
          const auto id = probe.receiveResponse();
          if (!id) return false;
          serverKey_ = nlohmann::json::parse(bodyOf(*id)).at("publicKey").get<std::string>();
          return true;
        } catch (const std::runtime_error&) {
          return false;
        }
      });
    }
    return server;
  }

  std::string certFile() const { return files_.file("cert.pem"); }
  std::string keyFile() const { return files_.file("key.pem"); }

  // One sealed request over its own TLS connection; the opened answer.
  vevuzezu::Result<vevuzezu::FromServerMessage> sendOverTls(const TestClient& client, int port,
                                                            vevuzezu::ToServerMessage request) {
    TlsConnection conn(port, first_->caFile());
    if (!conn.send(postOf(client.seal(std::move(request))))) return vevuzezu::Error("send");
    const auto res = conn.receiveResponse();
    if (!res) return vevuzezu::Error("no answer");
    if (!res->starts_with("HTTP/1.1 200")) return vevuzezu::Error("answer: " + *res);
    return client.open(bodyOf(*res));
  }

  static inline std::unique_ptr<TestCertificates> first_;
  static inline std::unique_ptr<TestCertificates> second_;
  TempDir files_;
  RedisServer redis_;
  std::string serverKey_;
};

// HTTPS with curl and openssl s_client, TLS 1.2 and 1.3 only, no plain HTTP on the port,
// the test page pointing at wss, a wss echo, and the operators' listener still plain.
TEST_F(ClientTlsTest, ServesHttpsAndWssOnlyOverTls12And13) {
  auto server = startTls();
  ASSERT_TRUE(server);
  const std::string port = std::to_string(server->port());
  const std::string url = "https://127.0.0.1:" + port;
  const std::string curl = "curl -sS --max-time 10 --cacert '" + first_->caFile() + "' ";

  const auto id = run(curl + url + "/id");
  EXPECT_EQ(id.status, 0) << id.output;
  EXPECT_TRUE(contains(id.output, serverKey_)) << id.output;
  const auto page = run(curl + url + "/");
  EXPECT_TRUE(contains(page.output, "wss:\\/\\/127.0.0.1:" + port + "\\/wsmsg")) << page.output;
  // curl checks the certificate against the CA and the name: another CA is refused.
  EXPECT_NE(
      run("curl -sS --max-time 10 --cacert '" + first_->otherCaFile() + "' " + url + "/id").status,
      0);

  const std::string sClient = "openssl s_client -connect 127.0.0.1:" + port + " -CAfile '" +
                              first_->caFile() + "' -verify_return_error </dev/null";
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    const auto hello = run(sClient + " " + version);
    EXPECT_EQ(hello.status, 0) << hello.output;
    EXPECT_TRUE(contains(hello.output, "Verify return code: 0 (ok)")) << hello.output;
  }
  EXPECT_NE(run(sClient + " -tls1_1 -cipher 'DEFAULT@SECLEVEL=0'").status, 0);

  // Plain HTTP gets no HTTP answer.
  RawConnection plain(server->port());
  ASSERT_TRUE(plain.send(getHead("/id")));
  EXPECT_FALSE(plain.receiveAll(1 << 16, 10s).starts_with("HTTP/"));

  // A WebSocket over TLS echoes a text message (masked with a zero key, as a client must
  // mask).
  TlsConnection ws(server->port(), first_->caFile());
  ASSERT_TRUE(ws.send("GET /wsmsg HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n"));
  const auto upgraded = ws.receiveResponse();
  ASSERT_TRUE(upgraded);
  EXPECT_TRUE(upgraded->starts_with("HTTP/1.1 101")) << *upgraded;
  ASSERT_TRUE(ws.send(std::string("\x81\x85\0\0\0\0hello", 11)));
  const auto echoed = ws.receive(7);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, std::string("\x81\x05hello", 7));

  // The operators' listener stays plain HTTP on its own port.
  EXPECT_EQ(httpRequest(server->metricsPort(), "GET", "/metrics").status, 200);
}

// Sealed requests over TLS, pipelined in one write; a long poll with a request pipelined
// behind it during the wait; clients leaving a long poll in each way; and a waiting poll
// answered by the drain on SIGTERM.
TEST_F(ClientTlsTest, SealedRequestsLongPollsAndPipelining) {
  const StoreProbe store(redis_);
  auto server = startTls();
  ASSERT_TRUE(server);
  const int port = server->port();
  const TestClient client(port, serverKey_);

  {
    TlsConnection conn(port, first_->caFile());
    ASSERT_TRUE(conn.send(postOf(client.seal(storeRequest("tls-box", "sealed"))) +
                          postOf(client.seal(pullRequest({"tls-box"})))));
    const auto stored = conn.receiveResponse();
    const auto pulled = conn.receiveResponse();
    ASSERT_TRUE(stored && pulled);
    ASSERT_TRUE(client.open(bodyOf(*stored)));
    auto opened = client.open(bodyOf(*pulled));
    ASSERT_TRUE(opened) << opened.error().what();
    ASSERT_EQ(opened->chat_size(), 1);
    EXPECT_EQ(opened->chat(0).payload(), "sealed");
  }

  {
    SCOPED_TRACE("a request pipelined during the wait");
    TlsConnection conn(port, first_->caFile());
    ASSERT_TRUE(conn.send(postOf(client.seal(pullRequest({"tls-wait"}, 3600)))));
    ASSERT_TRUE(waitUntil([&] { return store.subscribers("msgch:tls-wait") == 1; }));
    ASSERT_TRUE(conn.send(getHead("/id")));
    ASSERT_TRUE(sendOverTls(client, port, storeRequest("tls-wait", "wake")));
    const auto first = conn.receiveResponse();
    ASSERT_TRUE(first);
    auto opened = client.open(bodyOf(*first));
    ASSERT_TRUE(opened) << opened.error().what();
    ASSERT_EQ(opened->chat_size(), 1);
    EXPECT_EQ(opened->chat(0).payload(), "wake");
    const auto second = conn.receiveResponse();
    ASSERT_TRUE(second);
    EXPECT_TRUE(contains(*second, serverKey_)) << *second;
  }

  // Each leaving ends the wait; one that may still read (close_notify alone, or a FIN
  // without one) gets the poll's empty answer.
  enum class Leave { closeNotify, closeNotifyAndClose, finOnly, reset };
  const struct {
    const char* name;
    Leave leave;
    bool reads;
  } cases[] = {
      {"close_notify alone", Leave::closeNotify, true},
      {"close_notify and close", Leave::closeNotifyAndClose, false},
      {"a FIN without close_notify", Leave::finOnly, true},
      {"a reset", Leave::reset, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string box = std::string("tls-gone-") + c.name;
    TlsConnection conn(port, first_->caFile());
    ASSERT_TRUE(conn.send(postOf(client.seal(pullRequest({box}, 3600)))));
    ASSERT_TRUE(waitUntil([&] { return store.subscribers("msgch:" + box) == 1; }));
    switch (c.leave) {
      case Leave::closeNotify:
        conn.sendCloseNotify();
        break;
      case Leave::closeNotifyAndClose:
        conn.close();
        break;
      case Leave::finOnly:
        ::shutdown(conn.nativeSocket(), SHUT_WR);
        break;
      case Leave::reset:
        conn.reset();
        break;
    }
    EXPECT_TRUE(waitUntil([&] { return store.subscribers("msgch:" + box) == 0; }));
    if (c.reads) {
      const auto answer = conn.receiveResponse();
      ASSERT_TRUE(answer);
      EXPECT_TRUE(contains(*answer, "Connection: close")) << *answer;
      auto opened = client.open(bodyOf(*answer));
      ASSERT_TRUE(opened) << opened.error().what();
      EXPECT_EQ(opened->chat_size(), 0);
      EXPECT_TRUE(conn.waitClosed());
    }
    EXPECT_TRUE(waitUntil([&] { return serverHeldConnections(port) == 0; }))
        << serverHeldConnections(port) << " still held";
  }

  // The drain: a waiting poll is answered, and the server exits cleanly.
  TlsConnection waiting(port, first_->caFile());
  ASSERT_TRUE(waiting.send(postOf(client.seal(pullRequest({"tls-drain"}, 3600)))));
  ASSERT_TRUE(waitUntil([&] { return store.subscribers("msgch:tls-drain") == 1; }));
  server->signal(SIGTERM);
  const auto answered = waiting.receiveResponse();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->starts_with("HTTP/1.1 200")) << *answered;
  EXPECT_TRUE(client.open(bodyOf(*answered)));
  EXPECT_EQ(server->waitExit(), 0);
}

// A handshake never begun, one left half-way and a head left half-way after it are closed
// at the head deadline; a pending handshake holds its place under the connection cap.
TEST_F(ClientTlsTest, TheHeadDeadlineAndTheCapCoverTheHandshake) {
  {
    auto server = startTls({{"KESTOSRV__HEADTIMEOUT", "1"}});
    ASSERT_TRUE(server);
    RawConnection silent(server->port());
    RawConnection halfHello(server->port());
    // A handshake record's header announcing 512 octets, and 3 of them.
    ASSERT_TRUE(halfHello.send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01", 8)));
    TlsConnection halfHead(server->port(), first_->caFile());
    ASSERT_TRUE(halfHead.send("GET /id HTTP/1.1\r\nHost: 1"));
    EXPECT_TRUE(silent.waitClosed(20s));
    EXPECT_TRUE(halfHello.waitClosed(20s));
    EXPECT_TRUE(halfHead.waitClosed(20s));
  }
  {
    auto server = startTls({{"KESTOSRV__MAXCONNECTIONS", "1"}});
    ASSERT_TRUE(server);
    // startTls's own connection is gone once the server no longer holds it.
    ASSERT_TRUE(waitUntil([&] { return serverHeldConnections(server->port()) == 0; }));
    auto silent = std::make_unique<RawConnection>(server->port());
    ASSERT_TRUE(waitUntil([&] { return serverHeldConnections(server->port()) == 1; }));
    EXPECT_THROW(TlsConnection(server->port(), first_->caFile()), std::runtime_error);
    EXPECT_TRUE(silent->established());
    silent->close();
    ASSERT_TRUE(waitUntil([&] { return serverHeldConnections(server->port()) == 0; }));
    // The slot is free again once the session is over, a moment after its socket.
    EXPECT_TRUE(waitUntil([&] {
      try {
        TlsConnection after(server->port(), first_->caFile());
        return after.send(getHead("/id")) && after.receiveResponse().has_value();
      } catch (const std::runtime_error&) {
        return false;
      }
    }));
  }
}

// SIGHUP: new connections get the new certificate, an open one goes on working on the old
// one; a new pair that cannot be used is logged and leaves the last good one in use.
TEST_F(ClientTlsTest, SighupSwapsTheCertificateForNewConnections) {
  auto server = startTls();
  ASSERT_TRUE(server);
  const int port = server->port();
  TlsConnection open(port, first_->caFile());
  ASSERT_TRUE(open.send(getHead("/id")));
  ASSERT_TRUE(open.receiveResponse());

  std::filesystem::copy_file(second_->serverCertificate(), certFile(),
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(second_->serverKey(), keyFile(),
                             std::filesystem::copy_options::overwrite_existing);
  server->signal(SIGHUP);
  ASSERT_TRUE(server->waitForOutput("read again"));
  const std::string secondPrint = certificateFingerprint(second_->serverCertificate());
  EXPECT_EQ(TlsConnection(port, second_->caFile()).peerFingerprint(), secondPrint);
  EXPECT_THROW(TlsConnection(port, first_->caFile()), std::runtime_error);
  const auto sClient = run("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                           " -CAfile '" + second_->caFile() + "' -verify_return_error </dev/null");
  EXPECT_EQ(sClient.status, 0) << sClient.output;
  // The connection opened before still works, on the first certificate.
  EXPECT_EQ(open.peerFingerprint(), certificateFingerprint(first_->serverCertificate()));
  ASSERT_TRUE(open.send(getHead("/id")));
  const auto again = open.receiveResponse();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->starts_with("HTTP/1.1 200")) << *again;

  const struct {
    const char* name;
    std::string certificate;  // copied over the certificate file, or written there
    std::string key;
    std::string logged;
  } bad[] = {
      {"a certificate that is not PEM", "", second_->serverKey(), certFile()},
      {"a key of another certificate", first_->serverCertificate(), second_->serverKey(),
       "does not belong to the certificate"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    if (c.certificate.empty()) {
      files_.write("cert.pem", "not a certificate\n");
    } else {
      std::filesystem::copy_file(c.certificate, certFile(),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::copy_file(c.key, keyFile(), std::filesystem::copy_options::overwrite_existing);
    const auto errorsBefore = server->messages("ERR").size();
    server->signal(SIGHUP);
    ASSERT_TRUE(waitUntil([&] { return server->messages("ERR").size() > errorsBefore; }));
    EXPECT_TRUE(contains(server->messages("ERR").back(), c.logged))
        << server->messages("ERR").back();
    EXPECT_EQ(TlsConnection(port, second_->caFile()).peerFingerprint(), secondPrint);
  }
}

// Start-up refuses a half-given or unusable pair with one fatal line naming what is wrong.
TEST_F(ClientTlsTest, RefusedStartsNameTheFile) {
  const std::string missing = files_.file("missing.pem");
  const std::string garbage = files_.write("garbage.pem", "not PEM\n");
  const struct {
    const char* name;
    std::string certificate;
    std::string key;
    std::string fatal;  // in the one fatal line
  } cases[] = {
      {"a certificate without a key", first_->serverCertificate(), "", "\"tlskey\" is not"},
      {"a key without a certificate", "", first_->serverKey(), "\"tlscertificate\" is not"},
      {"a certificate file that is missing", missing, first_->serverKey(), missing},
      {"a certificate file that is not PEM", garbage, first_->serverKey(), garbage},
      {"a key file that is missing", first_->serverCertificate(), missing, missing},
      {"a key of another certificate", first_->serverCertificate(), second_->serverKey(),
       "does not belong to the certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KestosrvProcess::Options o;
    o.withRedis = false;
    if (!c.certificate.empty()) o.env["KESTOSRV__TLSCERTIFICATE"] = c.certificate;
    if (!c.key.empty()) o.env["KESTOSRV__TLSKEY"] = c.key;
    KestosrvProcess srv(o);
    EXPECT_EQ(srv.waitExit(), 1);
    const auto fatal = srv.messages("FTL");
    ASSERT_EQ(fatal.size(), 1u) << srv.output();
    EXPECT_TRUE(contains(fatal[0], c.fatal)) << fatal[0];
  }
}

}  // namespace
}  // namespace kestotest
