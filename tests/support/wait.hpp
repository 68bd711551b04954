#pragma once
// Waiting for what another process or thread brings about. The bound only keeps a broken
// server from hanging a test: it measures nothing.

#include <chrono>
#include <functional>

namespace boost::asio {
class io_context;
}

namespace kestotest {

// Asks `done` every `pace` until it holds (true) or `bound` has passed (false).
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds bound = std::chrono::seconds(30),
               std::chrono::milliseconds pace = std::chrono::milliseconds(10));

// The same for a test that runs `io` on its own thread, handler by handler, so that it
// knows where its coroutines are: runs `io` while waiting (restarting it once stopped).
bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
              std::chrono::milliseconds bound = std::chrono::seconds(30));

}  // namespace kestotest
