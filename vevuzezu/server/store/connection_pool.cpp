/*
 * Creates a fixed set of connections sharing one settings object and, for each command, compares
 * two neighbours by load to choose one.
 */
#include "vevuzezu/server/store/connection_pool.hpp"

#include <algorithm>
#include <utility>

namespace vevuzezu::server {

ConnectionPool::ConnectionPool(boost::asio::any_io_executor ex,
                               std::shared_ptr<const StoreSettings> settings)
    : settings_(std::move(settings)) {
  const std::size_t n = std::max<std::size_t>(settings_->options.poolSize, 1);
  connections_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    connections_.push_back(std::make_shared<Connection>(ex, settings_));
  }
}

std::shared_ptr<Connection> ConnectionPool::pick() {
  const std::size_t n = connections_.size();
  // With 3 connections and a counter of 4, pick is 1 and other is 2; loads of 5 and 2 select 2.
  // With one connection both indexes are 0. The loads are only a hint and may change meanwhile.
  std::size_t pick = next_.fetch_add(1, std::memory_order_relaxed) % n;
  const std::size_t other = (pick + 1) % n;
  if (connections_[other]->load() < connections_[pick]->load()) pick = other;
  return connections_[pick];
}

void ConnectionPool::close() {
  for (auto& c : connections_) c->close();
}

}  // namespace vevuzezu::server
