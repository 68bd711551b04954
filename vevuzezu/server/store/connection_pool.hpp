#pragma once
// A fixed set of pipelined connections to one store server, handed out round robin with
// a skip to a less busy neighbour: a connection stuck behind a slow reply should not
// collect more commands while others are idle. The store client has one; in a cluster,
// each master has one.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <vector>

#include "vevuzezu/server/store/connection.hpp"
#include "vevuzezu/server/store/store_options.hpp"

namespace vevuzezu::server {

class ConnectionPool {
 public:
  // settings->options.poolSize connections (at least one) to settings->address, each
  // opened on first use.
  ConnectionPool(boost::asio::any_io_executor ex, std::shared_ptr<const StoreSettings> settings);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  std::shared_ptr<Connection> pick();
  // Closes every connection; waiting and later commands fail. Thread-safe.
  void close();

  const StoreSettings& settings() const noexcept { return *settings_; }

 private:
  std::shared_ptr<const StoreSettings> settings_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace vevuzezu::server
