#pragma once
// An io_context run by a few threads, and a way to run one coroutine on it from a test
// and wait for its result.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <future>
#include <memory>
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

  // Starts `make()` (returning an awaitable<T>) as a coroutine on the pool.
  template <typename F>
  auto start(F make) {
    using T = typename decltype(make())::value_type;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(
        ioc_,
        [make = std::move(make)]() -> boost::asio::awaitable<std::optional<T>> {
          co_return co_await make();
        },
        [promise](std::exception_ptr e, std::optional<T> r) {
          if (e) {
            promise->set_exception(e);
          } else {
            promise->set_value(std::move(*r));
          }
        });
    return future;
  }

  // Runs `make()` on the pool and waits for its result.
  template <typename F>
  auto run(F make) {
    return start(std::move(make)).get();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace kestotest
