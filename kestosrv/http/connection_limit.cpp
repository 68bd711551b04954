/*
 * Counts connections against a fixed maximum and, once it is reached, passes on the slot of the
 * one idle longest. The count, the idle list and the draining flag change under one mutex, while
 * sockets are closed by tasks posted to their own executors. A connection can therefore lose its
 * slot before its socket closes, and learns of it from endIdle.
 */
#include "kestosrv/http/connection_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>

namespace kestosrv::http {

namespace {

// Descriptors kept back from client connections: the store's pool and subscription
// connections (a few per serving thread), the listener, the event loop's own, standard
// streams, the configuration file held open and the log shipper's connection.
constexpr std::size_t kReservedDescriptors = 64;

}  // namespace

ConnectionLimit::ConnectionLimit(std::size_t max) : max_(std::max<std::size_t>(max, 1)) {}

std::size_t ConnectionLimit::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::unique_ptr<ConnectionLimit::Slot> ConnectionLimit::admit(asio::any_io_executor executor) {
  auto entry = std::make_shared<Entry>();
  entry->executor = std::move(executor);
  std::shared_ptr<Entry> victim;
  {
    std::lock_guard lock(mu_);
    if (draining_) return nullptr;
    if (open_ < max_) {
      ++open_;
    } else if (!idle_.empty()) {
      // The newcomer takes over the slot of the connection idle longest.
      victim = std::move(idle_.front());
      idle_.pop_front();
      victim->idle = false;
      // The count stays as it is: the newcomer inherits the victim's share, and this flag stops
      // the victim's destructor from subtracting it. With a maximum of 2, open_ remains 2
      // throughout.
      victim->reclaimed = true;
    } else {
      return nullptr;
    }
  }
  if (victim) {
    asio::post(victim->executor, [victim] {
      // The slot may be gone before this task runs; its destructor cleared the pointer, and the
      // captured entry keeps that field alive.
      if (victim->socket == nullptr) return;
      boost::system::error_code ignored;
      victim->socket->close(ignored);
    });
  }
  // Requires the limit to be owned by a shared_ptr. The slot then keeps it alive for its own
  // destructor.
  return std::unique_ptr<Slot>(new Slot(shared_from_this(), std::move(entry)));
}

ConnectionLimit::Slot::~Slot() {
  // Done without the mutex, so the slot must be destroyed on the connection's executor.
  entry_->socket = nullptr;
  std::lock_guard lock(owner_->mu_);
  if (entry_->idle) owner_->idle_.erase(entry_->idleAt);
  entry_->idle = false;
  if (!entry_->reclaimed) --owner_->open_;
}

void ConnectionLimit::Slot::attach(asio::ip::tcp::socket& socket) { entry_->socket = &socket; }

bool ConnectionLimit::Slot::beginIdle() {
  std::lock_guard lock(owner_->mu_);
  if (owner_->draining_) return false;
  // A reclaimed entry must not rejoin the list, or its slot could be given away twice.
  if (entry_->idle || entry_->reclaimed) return true;
  entry_->idle = true;
  entry_->idleAt = owner_->idle_.insert(owner_->idle_.end(), entry_);
  return true;
}

bool ConnectionLimit::Slot::endIdle() {
  std::lock_guard lock(owner_->mu_);
  if (entry_->idle) owner_->idle_.erase(entry_->idleAt);
  entry_->idle = false;
  return !entry_->reclaimed && !owner_->draining_;
}

bool ConnectionLimit::Slot::draining() const {
  std::lock_guard lock(owner_->mu_);
  return owner_->draining_;
}

void ConnectionLimit::drain() {
  std::list<std::shared_ptr<Entry>> idle;
  {
    std::lock_guard lock(mu_);
    draining_ = true;
    idle.swap(idle_);
    // The entries now sit in the local list, so their slots must no longer erase them from idle_.
    for (auto& e : idle) e->idle = false;
  }
  for (auto& e : idle) {
    asio::post(e->executor, [e] {
      if (e->socket == nullptr) return;
      boost::system::error_code ignored;
      e->socket->close(ignored);
    });
  }
}

std::size_t defaultConnectionLimit(std::size_t descriptors) {
  // 1024 descriptors give 960. At 128 the halving below gives 64, and 129 gives 65 here, so the
  // two rules meet without a jump.
  if (descriptors > 2 * kReservedDescriptors) return descriptors - kReservedDescriptors;
  return std::max<std::size_t>(descriptors / 2, 1);
}

std::size_t defaultConnectionLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    // With no usable figure, 1048576 descriptors are assumed, which gives 1048512 connections.
    return defaultConnectionLimit(std::size_t{1} << 20);
  }
  return defaultConnectionLimit(static_cast<std::size_t>(limit.rlim_cur));
}

}  // namespace kestosrv::http
