#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <cerrno>

#include "kestosrv/http/exchange.hpp"

namespace kestosrv::http {

ClientWatch::ClientWatch(asio::ip::tcp::socket& socket)
    : socket_(socket), state_(std::make_shared<State>()) {}

ClientWatch::ClientWatch(asio::ip::tcp::socket& socket, TlsStream& tls)
    : socket_(socket), state_(std::make_shared<State>()) {
  state_->tls = &tls;
}

ClientWatch::~ClientWatch() { stop(); }

asio::cancellation_slot ClientWatch::slot() {
  if (!started_ && state_->active) {
    started_ = true;
    if (state_->tls != nullptr) {
      // What the TLS layer holds already is looked at once the handler has bound its
      // wait to the slot: not from inside this call.
      asio::post(socket_.get_executor(), [state = state_, &socket = socket_] {
        if (state->active) drainTls(state, socket);
      });
    } else {
      arm(state_, socket_);
    }
  }
  return state_->signal.slot();
}

void ClientWatch::arm(const std::shared_ptr<State>& state, asio::ip::tcp::socket& socket) {
  socket.async_wait(asio::ip::tcp::socket::wait_read,
                    [state, &socket](boost::system::error_code ec) {
                      // After stop() the socket may belong to someone else or be gone.
                      if (!state->active || ec == asio::error::operation_aborted) return;
                      if (ec) {
                        state->gone = true;
                        state->signal.emit(asio::cancellation_type::terminal);
                        return;
                      }
                      if (state->tls != nullptr) {
                        drainTls(state, socket);
                      } else {
                        drain(state, socket);
                      }
                    });
}

// Reads what the socket holds without blocking: the end of the stream means the client
// half-closed, and nothing more can come, so the watch ends there; an error means it
// left. Nothing to read means the readiness report was stale, and the wait is armed again
// like after bytes that were kept.
void ClientWatch::drain(const std::shared_ptr<State>& state, asio::ip::tcp::socket& socket) {
  char scratch[4096];
  for (;;) {
    const auto n = ::recv(socket.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) {
      keep(*state, scratch, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      arm(state, socket);
      return;
    }
    if (n == 0) {
      state->halfClosed = true;
      state->signal.emit(asio::cancellation_type::partial);
      return;
    }
    state->gone = true;  // a reset or another socket error
    state->signal.emit(asio::cancellation_type::terminal);
    return;
  }
}

void ClientWatch::keep(State& state, const char* data, std::size_t n) {
  const auto room = kKeptLimit - state.kept.size();
  const auto kept = std::min(room, n);
  state.kept.append(data, kept);
  if (kept < n) state.overflowed = true;
}

void ClientWatch::stop() {
  if (!state_->active) return;
  state_->active = false;
  if (started_) {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
}

std::string ClientWatch::takeKept() { return std::move(state_->kept); }

}  // namespace kestosrv::http
