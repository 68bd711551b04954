// kestosrv: the relay server. Start-up reads top to bottom: heap settings, logger,
// configuration, the server's key pair, log threshold, store, endpoints, serving. Serving
// ends on SIGTERM or SIGINT, after a drain, with status 0; or when the listener fails,
// with status 1.

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "kestosrv/build_info.hpp"
#include "kestosrv/config/layers.hpp"
#include "kestosrv/config/schema.hpp"
#include "kestosrv/config/server_settings.hpp"
#include "kestosrv/handlers/echo.hpp"
#include "kestosrv/handlers/home.hpp"
#include "kestosrv/handlers/id.hpp"
#include "kestosrv/handlers/msg.hpp"
#include "kestosrv/http/path_router.hpp"
#include "kestosrv/http/request_metrics.hpp"
#include "kestosrv/http/server.hpp"
#include "kestosrv/startup/admin.hpp"
#include "kestosrv/startup/allocator.hpp"
#include "kestosrv/startup/configuration.hpp"
#include "kestosrv/startup/file_limit.hpp"
#include "kestosrv/startup/heap_trimmer.hpp"
#include "vevuzezu/asymcrypt/keypair.hpp"
#include "vevuzezu/log/logger.hpp"
#include "vevuzezu/server/identity/identity.hpp"
#include "vevuzezu/server/logger/server_logger.hpp"
#include "vevuzezu/server/router/router.hpp"
#include "vevuzezu/server/router/sweeper.hpp"

using namespace kestosrv;

int main() {
  // Before any thread exists: glibc reads these settings without a lock.
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  // A malloc other than glibc's (preloaded, or a sanitizer's) refuses them and keeps its
  // own behaviour: nothing to report, and the start-up lines stay as they are.
  const auto tuning = startup::tuneAllocator(tunables ? tunables : "");

  // Console and Loki writer, installed as the package logger too.
  const std::shared_ptr<const vevuzezu::log::Logger> logger =
      vevuzezu::server::installServerLogger();
  const auto& log = *logger;
  // Connections, waiting long polls and store connections each hold a descriptor; the
  // connection cap is derived from this figure, so it is raised before anything reads it.
  const auto fileLimit = startup::raiseFileLimit();

  // Environment over the local file over the system file.
  startup::ConfigSources sources;
  sources.environment = config::processEnvironment();
  auto loaded = startup::loadConfiguration(sources, log);
  auto serving = config::readServerSettings(loaded.config);
  const config::Settings& settings = serving.general;

  // The configured key pair, or a new one written to the configuration file.
  auto profile = startup::establishIdentity(
      settings, loaded, sources, [] { return vevuzezu::NewKeyPair(); }, log);
  if (!profile) log.fatal(profile.error().what());
  // The process-wide identity: read-only once serving starts, referenced by the router.
  static vevuzezu::server::Identity srv;
  srv.ServerName = profile->ServerName;
  srv.ServerDesc = profile->ServerDesc;
  srv.ServerKp = profile->ServerKp;
  // How far a request may expand once opened: the body limit unless set apart.
  srv.setPlaintextLimit(serving.plaintextLimit);
  // How large a request's keys may be, measured before any of their signatures is checked.
  srv.setKeyTextLimit(serving.keyTextLimit);
  // After a key change: the earlier pairs that requests are still opened with, each
  // checked here. None unless "previouskeys" is set.
  auto& previousKeys = serving.previousKeys;
  if (!previousKeys) log.fatal(previousKeys.error().what());
  if (auto st = srv.setPreviousKeys(std::move(*previousKeys)); !st) {
    log.fatal(
        vevuzezu::Error::wrap(config::setting("previouskeys").key, std::move(st).error()).what());
  }

  log.info("Server public key://" + profile->ServerKp.Public);
  if (!srv.previousKeys().empty()) {
    log.info("Previous server keys still opened : " + std::to_string(srv.previousKeys().size()));
  }
  // The value as given, but never a password in it.
  const std::string storageLine = "Using Storage : " + config::redactStorage(settings.storage);
  log.info(storageLine);

  // Everything above is written whatever "loglevel" says.
  if (const auto level = config::thresholdFor(settings.loglevel)) {
    vevuzezu::log::setThreshold(*level);
  }

  // The router over the store; its first write is the first contact with Redis. The
  // store client shares the serving threads' io_context.
  http::ServerOptions options;
  options.host = settings.listenaddress;
  options.port = settings.listenport;
  options.http = serving.http;
  // Counted by the sessions, read by the operators' listener.
  static http::RequestMetrics requestMetrics;
  options.http.metrics = &requestMetrics;
  boost::asio::io_context ioc(static_cast<int>(http::serverThreads(options)));
  options.drainTime = serving.drainTime;
  // With a certificate and key, the public listener speaks TLS only; a file that cannot
  // be read or a key that does not match ends start-up here, naming the file.
  const auto& tlsFiles = serving.tlsFiles;
  if (!tlsFiles) log.fatal(tlsFiles.error().what());
  if (*tlsFiles) {
    auto tls = http::ServerTls::load((*tlsFiles)->certificate, (*tlsFiles)->key);
    if (!tls) log.fatal(tls.error().what());
    options.tls = std::move(*tls);
  }
  auto& routerOptions = serving.router;
  // A scheme the server does not know ends start-up here, rather than quietly meaning
  // another store.
  auto& storage = serving.storage;
  if (!storage) log.fatal(storage.error().what());
  routerOptions.storeClusterSeeds = storage->target.clusterSeeds;
  routerOptions.storeUser = storage->target.user;
  routerOptions.storeTls = storage->tls;
  // The store client: the router owns it; the sweep, the health probe and the drain use
  // it beside the router for as long as the process lives.
  auto client = vevuzezu::server::createStoreClient(ioc.get_executor(), storage->target.address,
                                                    storage->target.password, storage->target.db,
                                                    routerOptions);
  if (!client) log.fatal(client.error().what());
  vevuzezu::server::StoreClient& store = **client;
  auto router = vevuzezu::server::RedisRouter::createBlocking(
      ioc, srv, std::move(*client), settings.invitationtimeout, routerOptions);
  if (!router) log.fatal(router.error().what());
  // Drops the messages older than "messagettl" that nobody pulls; idle when it is 0.
  vevuzezu::server::MessageSweeper sweeper(ioc.get_executor(), store,
                                           {.messageTtl = routerOptions.pull.messageTtl});
  sweeper.start();

  auto routes = std::make_shared<http::PathRouter>();
  if (settings.publishid) {
    routes->handle("/id",
                   handlers::makeIdHandler(srv.ServerName, srv.ServerDesc, srv.ServerKp.Public));
  }
  // Only a POST to /msg carries a body; every other request must come without one.
  const auto& webSockets = serving.webSockets;
  routes->handle("/echo", handlers::makeEchoHandler(webSockets));
  routes->handle(
      "/msg", handlers::makeMsgHandler(srv, **router),
      {boost::beast::http::verb::post, serving.bodyLimit, handlers::makeMsgBodyScreen(srv)});
  routes->handle("/wsmsg", handlers::makeEchoHandler(webSockets));
  routes->handle("/", handlers::makeHomeHandler());
  startup::keepAdminPathsPrivate(*routes);

  log.info(std::string("Listening on ") + (options.tls ? "https://" : "http://") +
           settings.listenaddress + ":" + settings.listenport);
  // The storage line a second time, on purpose: the block that follows the listening
  // line repeats it, and what reads these lines expects it in both places.
  log.info(storageLine);
  log.info("Limits : open files " + (fileLimit ? std::to_string(*fileLimit) : "unlimited") +
           ", connections " + std::to_string(options.http.connections->max()) +
           ", waiting long polls " + std::to_string(routerOptions.maxLongPolls));
  // Metrics and health, on a listener of their own ("metricsport"; none when empty).
  // The store's health is watched every second from here on, metrics listener or not.
  auto operations =
      startup::startAdmin(ioc, serving.admin, requestMetrics, **router, store, log, buildInfo());

  // On SIGTERM or SIGINT: the sweep ends, waiting long polls answer, requests under way
  // finish, then the store's connections close.
  options.onStop = [&r = **router, &sweeper, &operations] {
    operations.stop();
    sweeper.stop();
    r.stopLongPolls();
  };
  options.onDrained = [&store] { store.close(); };
  // What a burst of large requests left free in the arenas goes back to the kernel, under
  // the settings above only: an operator's own malloc settings stand as they are.
  std::optional<startup::HeapTrimmer> trimmer;
  if (tuning == startup::AllocatorTuning::applied) trimmer.emplace(startup::HeapTrimmer::Options{});
  const auto served = http::serve(ioc, routes, options);
  if (!served) log.fatal(served.error().what());
  log.info("stopped");
  // Sessions cut off at the end of the drain time may still hold process-wide state:
  // end here, as a fatal error does, without running destructors.
  log.closeWriters();
  std::_Exit(0);
}
