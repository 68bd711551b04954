#pragma once
// The strand a store connection's state lives on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace vevuzezu::server {

// A strand over the io_context's own executor type when `ex` is an io_context's: that
// strand fits inside an any_io_executor, while a strand of an any_io_executor does not and
// costs a heap block at every copy and work count of each hop onto the strand and back
// (measured: a fifth of the allocations of a request that stores and pulls).
inline boost::asio::any_io_executor ioStrand(boost::asio::any_io_executor ex) {
  if (const auto* io = ex.target<boost::asio::io_context::executor_type>()) {
    return boost::asio::make_strand(*io);
  }
  return boost::asio::make_strand(std::move(ex));
}

}  // namespace vevuzezu::server
