// The password hashing pool: work runs on its own threads and comes back to the awaiting
// coroutine's executor; a full pool turns work away at once instead of queueing it
// without bound; places are given back whatever way the work ends.

#include "vevuzezu/server/invitation/password_hasher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/io_threads.hpp"
#include "vevuzezu/server/invitation/invitation_password.hpp"

namespace vevuzezu::server {
namespace {

namespace asio = boost::asio;

// A door that jobs wait at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(PasswordHasher, ThreadCountLeavesOneCoreToServing) {
  const struct {
    std::size_t requested;
    unsigned cores;
    std::size_t threads;
  } cases[] = {
      {0, 0, 1},  // cores unknown
      {0, 1, 1}, {0, 2, 1}, {0, 8, 7}, {3, 8, 3}, {5, 1, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PasswordHasher::threadsFor(c.requested, c.cores), c.threads)
        << c.requested << " on " << c.cores;
  }
}

TEST(PasswordHasher, WorkRunsOffTheServingThreadAndResumesOnIt) {
  kestotest::IoThreads io(1);
  PasswordHasher hasher({.threads = 2, .queue = 0});
  struct Seen {
    std::thread::id before, job, after;
  };
  auto seen = io.run([&]() -> asio::awaitable<Seen> {
    Seen s;
    s.before = std::this_thread::get_id();
    auto place = hasher.reserve();
    EXPECT_TRUE(place.has_value());
    auto r = co_await hasher.run<int>(std::move(*place), [&s]() -> Result<int> {
      s.job = std::this_thread::get_id();
      return 42;
    });
    EXPECT_TRUE(r.ok() && *r == 42);
    s.after = std::this_thread::get_id();
    co_return s;
  });
  EXPECT_NE(seen.job, seen.before);
  EXPECT_EQ(seen.after, seen.before);
  EXPECT_EQ(hasher.inFlight(), 0u);
}

// The bound: threads + queue places; the next request is refused at once, nothing of it
// runs; places come back when the work ends, and the pool serves again.
TEST(PasswordHasher, FullPoolRefusesAtOnceAndRecovers) {
  kestotest::IoThreads io(2);
  PasswordHasher hasher({.threads = 1, .queue = 1});
  ASSERT_EQ(hasher.capacity(), 2u);

  Gate gate;
  std::atomic<int> ran{0};
  auto blocked = [&]() -> asio::awaitable<Result<int>> {
    auto place = hasher.reserve();
    if (!place) co_return PasswordHasher::busyError();
    co_return co_await hasher.run<int>(std::move(*place), [&]() -> Result<int> {
      ++ran;
      gate.wait();
      return 1;
    });
  };
  auto first = io.start(blocked);
  auto second = io.start(blocked);  // waits in the queue behind the first
  // Both hold their places before anything else is asked.
  while (hasher.inFlight() < 2) std::this_thread::yield();

  EXPECT_FALSE(hasher.reserve().has_value());
  auto refused = io.run([&] { return hasher.protect("a password"); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), ErrorCode::busy);
  EXPECT_EQ(refused.error().what(), kHashingBusy);
  EXPECT_EQ(hasher.refused(), 2u);

  gate.open();
  EXPECT_EQ(*first.get(), 1);
  EXPECT_EQ(*second.get(), 1);
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(hasher.inFlight(), 0u);

  // An unused reservation is given back too.
  { auto dropped = hasher.reserve(); }
  EXPECT_EQ(hasher.inFlight(), 0u);
  auto hashed = io.run([&] { return hasher.protect("a password"); });
  ASSERT_TRUE(hashed.ok()) << hashed.error().what();
  EXPECT_EQ(hashed->rfind("$argon2id$", 0), 0u) << *hashed;
}

TEST(PasswordHasher, ProtectedFormChecksTheRightPasswordOnly) {
  kestotest::IoThreads io(1);
  PasswordHasher hasher({.threads = 1, .queue = 1});
  auto hashed = io.run([&] { return hasher.protect("open sesame"); });
  ASSERT_TRUE(hashed.ok()) << hashed.error().what();
  // The independent check: libsodium's own verification of the stored form.
  EXPECT_TRUE(checkPassword(*hashed, "open sesame"));

  const struct {
    const char* offered;
    bool matches;
  } cases[] = {{"open sesame", true}, {"open sesame ", false}, {"", false}};
  for (const auto& c : cases) {
    auto matched = io.run([&]() -> asio::awaitable<Result<bool>> {
      auto place = hasher.reserve();
      if (!place) co_return PasswordHasher::busyError();
      co_return co_await hasher.check(std::move(*place), *hashed, c.offered);
    });
    ASSERT_TRUE(matched.ok()) << matched.error().what();
    EXPECT_EQ(*matched, c.matches) << c.offered;
  }
}

}  // namespace
}  // namespace vevuzezu::server
