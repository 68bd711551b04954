/*
 * Polls a condition against a steady-clock deadline, either sleeping between checks or running an
 * io_context's handlers on the calling thread.
 */
#include "tests/support/wait.hpp"

#include <boost/asio/io_context.hpp>
#include <thread>

namespace kestotest {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound,
               std::chrono::milliseconds pace) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(pace);
  }
  return true;
}

bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
              std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // A stopped context would make run_one_for return at once, leaving handlers queued since then
  // unrun.
  if (io.stopped()) io.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kestotest
