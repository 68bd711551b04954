#include "kestosrv/http/exchange.hpp"

namespace kestosrv::http {

ClientWatch::ClientWatch(asio::ip::tcp::socket& socket)
    : socket_(socket), state_(std::make_shared<State>()) {}

ClientWatch::~ClientWatch() { stop(); }

asio::cancellation_slot ClientWatch::slot() {
  if (!started_ && state_->active) {
    started_ = true;
    socket_.async_wait(asio::ip::tcp::socket::wait_read,
                       [state = state_, &socket = socket_](boost::system::error_code ec) {
                         // After stop() the socket may belong to someone else or be gone.
                         if (!state->active || ec == asio::error::operation_aborted) return;
                         boost::system::error_code availableError;
                         const auto pending = ec ? 0 : socket.available(availableError);
                         // Readable with nothing to read: end of stream or a reset.
                         if (ec || availableError || pending == 0) {
                           state->signal.emit(asio::cancellation_type::terminal);
                         }
                       });
  }
  return state_->signal.slot();
}

void ClientWatch::stop() {
  if (!state_->active) return;
  state_->active = false;
  if (started_) {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
}

}  // namespace kestosrv::http
