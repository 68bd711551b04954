#pragma once
// Delivery receipts. A sender asks for one by giving a message a delivery uuid: storing it
// adds the sender to dvyrq:<uuid> (the receipt request, which lives as long as its message
// may wait, see receiptRequestTtl); delivering it records the uuid in dvy:<requester>,
// scored with the second of delivery, announces it on dvych:<uuid> and consumes the
// request. The receipts of a requester are kept StoreBounds::receiptRetention seconds.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "vevuzezu/result.hpp"
#include "vevuzezu/server/router/store_bounds.hpp"
#include "vevuzezu/server/store/store_client.hpp"

namespace vevuzezu::server {

class Receipts {
 public:
  Receipts(StoreClient& client, const StoreBounds& bounds) : client_(client), bounds_(bounds) {}

  // One message's receipt, requested under `deliveryUuid`: the receipt is written before
  // its request is consumed, so a failure may leave both in place, never neither.
  boost::asio::awaitable<Status> deliver(const std::string& deliveryUuid);
  // Records the delivery of `deliveryUuid` in dvy:<requester>, scored now, and keeps that
  // key to the retention: older receipts are dropped and the key expires that long after
  // its newest. One store command (scripts::kWriteReceipt), which a full store also
  // takes: the pull that delivers has just freed far more than a receipt costs.
  boost::asio::awaitable<Status> write(const std::string& requester,
                                       const std::string& deliveryUuid);

  // Seconds a receipt is kept.
  std::int64_t retention() const noexcept { return bounds_.receiptRetention; }

 private:
  StoreClient& client_;
  const StoreBounds bounds_;
};

}  // namespace vevuzezu::server
