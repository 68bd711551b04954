#pragma once
// What routing a request hands back: the response to seal and the settle step its caller
// runs once the fate of the reply is known.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>

#include "vevuzezu/messages.pb.h"
#include "vevuzezu/result.hpp"
#include "vevuzezu/server/router/pulled_messages.hpp"

namespace vevuzezu::server {

class Mailbox;

// The settle step of a routed request. A pull leaves its messages leased in the store:
// confirm() (the reply reached the client) records their receipts and removes them;
// release() (it did not) turns them back, as if never pulled. A request without a pull has
// nothing to settle. Move-only; one of the two must be awaited before the router goes,
// else the leases run out on their own and the messages come again later.
class Delivery {
 public:
  Delivery() = default;
  Delivery(Mailbox& mailbox, PulledMessages pull) : mailbox_(&mailbox), pull_(std::move(pull)) {}
  Delivery(Delivery&&) noexcept = default;
  Delivery& operator=(Delivery&&) noexcept = default;

  bool pending() const { return mailbox_ != nullptr && pull_.holdsLeases(); }
  // Errors: the store's (ErrorCode::unavailable); the messages were then turned back, or
  // their leases run out, and come again.
  boost::asio::awaitable<Status> confirm();
  boost::asio::awaitable<void> release();

 private:
  Mailbox* mailbox_ = nullptr;
  PulledMessages pull_;
};

// The response to seal (none when the request carried no section) and its settle step.
struct Routed {
  std::optional<FromServerMessage> response;
  Delivery delivery;
};

}  // namespace vevuzezu::server
