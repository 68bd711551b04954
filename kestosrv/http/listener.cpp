#include "kestosrv/http/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/logger/logger.hpp"

namespace kestosrv::http {

using asio::ip::tcp;

namespace {

// The system's message in the lower case of this program's other messages.
std::string reason(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] += 'a' - 'A';
  return text;
}

std::string endpointText(const tcp::endpoint& ep) {
  const auto address = ep.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(ep.port());
}

bool transient(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// The claim made in acceptLoop: any_io_executor stores a target of up to a shared_ptr and
// a pointer in place.
static_assert(sizeof(asio::strand<asio::io_context::executor_type>) <=
              sizeof(std::shared_ptr<void>) + sizeof(void*));

}  // namespace

vevuzezu::Result<tcp::acceptor> openListener(asio::io_context& ioc, const std::string& host,
                                             const std::string& port) {
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(tcp::v6(), "::", port, tcp::resolver::passive, ec);
    if (ec) return vevuzezu::Error("listen tcp: lookup port " + port + ": " + reason(ec));
    endpoint = results.begin()->endpoint();
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, port, ec);
    if (ec || results.empty()) {
      return vevuzezu::Error("listen tcp: lookup " + host + ":" + port + ": " +
                             (ec ? reason(ec) : "no such host"));
    }
    endpoint = results.begin()->endpoint();
    for (const auto& entry : results) {
      if (entry.endpoint().address().is_v4()) {
        endpoint = entry.endpoint();
        break;
      }
    }
  }

  const std::string where = "listen tcp " + endpointText(endpoint) + ": ";
  tcp::acceptor acceptor(ioc);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return vevuzezu::Error(where + "socket: " + reason(ec));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (host.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return vevuzezu::Error(where + "bind: " + reason(ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return vevuzezu::Error(where + "listen: " + reason(ec));
  return acceptor;
}

asio::awaitable<vevuzezu::Status> acceptLoop(tcp::acceptor& acceptor,
                                             std::shared_ptr<const PathRouter> routes,
                                             HttpOptions options,
                                             std::shared_ptr<const ServerTls> tls) {
  const auto* io = acceptor.get_executor().target<asio::io_context::executor_type>();
  if (io == nullptr) co_return vevuzezu::Error("accept loop: the acceptor is not on an io_context");
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    // A strand over the io_context's own executor type, not over the acceptor's
    // any_io_executor: at 24 bytes it fits inside the any_io_executor of the socket and of
    // every handler, where a strand of an any_io_executor does not and cost a heap block
    // at each copy, work count and preference along the request's road.
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(*io), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!transient(ec)) {
        boost::system::error_code ignored;
        co_return vevuzezu::Error("accept tcp " + endpointText(acceptor.local_endpoint(ignored)) +
                                  ": " + reason(ec));
      }
      asio::steady_timer timer(acceptor.get_executor(), pause);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      continue;
    }
    pause = std::chrono::milliseconds(5);
    auto executor = socket.get_executor();
    std::unique_ptr<ConnectionLimit::Slot> slot;
    if (options.connections) {
      slot = options.connections->admit(executor);
      if (!slot) {
        // Full of busy connections: the newcomer is closed at once, which the client sees
        // straight away, rather than left waiting on a connection nobody reads.
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
    }
    const auto done = [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        vevuzezu::server::logger().error(std::string("http session: ") + x.what());
      } catch (...) {
        vevuzezu::server::logger().error("http session: unknown failure");
      }
    };
    if (tls) {
      asio::co_spawn(
          executor,
          runTlsSession(std::move(socket), tls->current(), routes, options, std::move(slot)), done);
    } else {
      asio::co_spawn(executor, runHttpSession(std::move(socket), routes, options, std::move(slot)),
                     done);
    }
  }
}

}  // namespace kestosrv::http
