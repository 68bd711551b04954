/*
 * Turns a TCP socket into a sequence of whole RESP replies by alternating between the parser and
 * the socket. open() has to succeed first: it connects, then runs the handshake through write()
 * and readReply() itself, so no handshake reply is left for later callers. Nothing here pairs
 * replies with commands; a caller matches them by order.
 */
#include "vevuzezu/server/store/resp_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <utility>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/store/resp_format.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr std::size_t kReadChunk = 16 * 1024;
}

RespStream::RespStream(asio::any_io_executor ex, StoreAddress address, ReplyLimits limits)
    : socket_(std::move(ex)), address_(std::move(address)), reader_(limits), buffer_(kReadChunk) {}

asio::awaitable<Status> RespStream::open(const std::string& password, int db) {
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  auto ip = asio::ip::make_address(address_.host, ec);
  if (!ec) {
    endpoints.emplace_back(ip, address_.port);
  } else {
    tcp::resolver resolver(socket_.get_executor());
    auto [rec, results] = co_await resolver.async_resolve(
        address_.host, std::to_string(address_.port), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return Error("cannot resolve redis host " + address_.host + ": " + rec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  auto [cec, endpoint] =
      co_await asio::async_connect(socket_, endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    co_return Error("cannot connect to redis at " + address_.text() + ": " + cec.message());
  }
  socket_.set_option(tcp::no_delay(true), ec);

  // The handshake is pipelined: both commands go out in one write.
  std::string out;
  std::vector<std::string_view> what;
  if (!password.empty()) {
    auto f = formatCommand({"AUTH", password});
    if (!f) co_return f.error();
    out += *f;
    what.emplace_back("redis authentication failed");
  }
  if (db != 0) {
    auto f = formatCommand({"SELECT", std::to_string(db)});
    if (!f) co_return f.error();
    out += *f;
    what.emplace_back("selecting the redis database failed");
  }
  if (out.empty()) co_return Status{};
  if (auto w = co_await write(out); !w) co_return w;
  // A refused command does not end the loop, since its unread successor would be taken for the
  // answer to a later command. The first refusal is kept: when AUTH fails, a failing SELECT is
  // usually just its consequence.
  Status result;
  for (auto text : what) {
    auto r = co_await readReply();
    if (!r) co_return Error::wrap(text, std::move(r).error());
    if (r->isError() && result.ok()) result = Error::wrap(text, Error(r->str()));
  }
  co_return result;
}

asio::awaitable<Result<Reply>> RespStream::readReply() {
  for (;;) {
    // The parser is asked before the socket because one read can bring several replies; reading
    // first could wait for bytes that are already buffered.
    auto next = reader_.next();
    if (!next) co_return std::move(next).error();
    if (next->has_value()) co_return std::move(**next);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return Error("connection closed by redis");
    if (ec) co_return Error("reading from redis failed: " + ec.message());
    if (auto st = reader_.feed(buffer_.data(), n); !st) co_return st.error();
  }
}

// The bytes are not copied, so their storage must stay valid until the await ends.
asio::awaitable<Status> RespStream::write(std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error("writing to redis failed: " + ec.message());
  co_return Status{};
}

void RespStream::close() noexcept {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace vevuzezu::server
