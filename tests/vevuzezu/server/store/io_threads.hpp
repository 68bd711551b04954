#pragma once
// An io_context run by a few threads, and a way to run one coroutine on it from a test
// and wait for its result.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kestotest {

class IoThreads {
 public:
  explicit IoThreads(int threads = 4) : work_(boost::asio::make_work_guard(ioc_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~IoThreads() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& ioc() { return ioc_; }
  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

  // Runs `make()` (returning an awaitable<T>) as a coroutine on the pool and waits.
  template <typename F>
  auto run(F make) {
    using T = typename decltype(make())::value_type;
    auto fut = boost::asio::co_spawn(
        ioc_, [&make]() -> boost::asio::awaitable<std::optional<T>> { co_return co_await make(); },
        boost::asio::use_future);
    return std::move(*fut.get());
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace kestotest
