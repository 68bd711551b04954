#include "kestosrv/http/connection_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <vector>

namespace kestosrv::http {

namespace {

// Descriptors kept back from client connections: the store's pool and hub connections
// (8 and 4 by default on one server), the listener, the event loop's own, standard
// streams, the configuration file held open and the log shipper's connection.
constexpr std::size_t kReservedDescriptors = 64;

// Bodies looked at, oldest first, for one that arrives too slowly: a bound on the work a
// newcomer costs when the cap is full of uploads that keep their rate.
constexpr std::size_t kBodyScan = 256;

}  // namespace

ConnectionLimit::ConnectionLimit(std::size_t max, bool reclaimHeads)
    : max_(std::max<std::size_t>(max, 1)), reclaimHeads_(reclaimHeads) {}

std::size_t ConnectionLimit::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::list<std::shared_ptr<ConnectionLimit::Entry>>& ConnectionLimit::listOf(const Entry& e) {
  return e.phase < Phase::phases ? lists_[e.phase] : unlisted_;
}

void ConnectionLimit::unlist(Entry& e) { moveEntry(e, Phase::busy); }

void ConnectionLimit::moveEntry(Entry& e, int phase) {
  auto& from = listOf(e);
  e.phase = phase;
  auto& to = listOf(e);
  to.splice(to.end(), from, e.at);
}

std::shared_ptr<ConnectionLimit::Entry> ConnectionLimit::victim(Clock::time_point now) {
  std::shared_ptr<Entry> out;
  if (!lists_[Phase::idle].empty()) {
    out = lists_[Phase::idle].front();
  } else if (reclaimHeads_ && !lists_[Phase::head].empty()) {
    out = lists_[Phase::head].front();
  } else {
    std::size_t looked = 0;
    for (const auto& e : lists_[Phase::body]) {
      if (++looked > kBodyScan) break;
      const std::chrono::duration<double> arriving = now - e->since;
      if (e->minRate == 0 || arriving < kBehindAfter) continue;
      const auto received = static_cast<double>(e->received.load(std::memory_order_relaxed));
      if (received < static_cast<double>(e->minRate) * arriving.count()) {
        out = e;
        break;
      }
    }
  }
  if (out) {
    unlist(*out);
    out->reclaimed = true;
  }
  return out;
}

void ConnectionLimit::closeOnItsExecutor(const std::shared_ptr<Entry>& e) {
  asio::post(e->executor, [e] {
    if (e->socket == nullptr) return;
    boost::system::error_code ignored;
    e->socket->close(ignored);
  });
}

std::unique_ptr<ConnectionLimit::Slot> ConnectionLimit::admit(asio::any_io_executor executor) {
  auto entry = std::make_shared<Entry>();
  entry->executor = std::move(executor);
  std::shared_ptr<Entry> taken;
  {
    std::lock_guard lock(mu_);
    if (draining_) return nullptr;
    const auto now = Clock::now();
    if (open_ < max_) {
      ++open_;
    } else {
      // The newcomer takes over the slot of the connection that gives way.
      taken = victim(now);
      if (!taken) return nullptr;
    }
    entry->since = now;
    entry->at = lists_[Phase::head].insert(lists_[Phase::head].end(), entry);
  }
  if (taken) closeOnItsExecutor(taken);
  return std::unique_ptr<Slot>(new Slot(shared_from_this(), std::move(entry)));
}

ConnectionLimit::Slot::~Slot() {
  entry_->socket = nullptr;
  std::lock_guard lock(owner_->mu_);
  owner_->listOf(*entry_).erase(entry_->at);
  if (!entry_->reclaimed) --owner_->open_;
}

void ConnectionLimit::Slot::attach(asio::ip::tcp::socket& socket) { entry_->socket = &socket; }

bool ConnectionLimit::Slot::moveTo(int phase) {
  // Under the owner's mutex.
  if (entry_->reclaimed) return false;
  if (entry_->phase == phase) return true;
  owner_->moveEntry(*entry_, phase);
  entry_->since = Clock::now();
  return true;
}

bool ConnectionLimit::Slot::beginIdle() {
  std::lock_guard lock(owner_->mu_);
  if (owner_->draining_) return false;
  moveTo(Phase::idle);
  return true;
}

bool ConnectionLimit::Slot::endIdle() {
  std::lock_guard lock(owner_->mu_);
  return moveTo(Phase::head) && !owner_->draining_;
}

bool ConnectionLimit::Slot::beginHead() {
  std::lock_guard lock(owner_->mu_);
  return moveTo(Phase::head);
}

bool ConnectionLimit::Slot::beginBody(std::uint64_t minRate) {
  entry_->received.store(0, std::memory_order_relaxed);
  std::lock_guard lock(owner_->mu_);
  entry_->minRate = minRate;
  return moveTo(Phase::body);
}

void ConnectionLimit::Slot::bodyReceived(std::uint64_t octets) {
  entry_->received.store(octets, std::memory_order_relaxed);
}

bool ConnectionLimit::Slot::beginBusy() {
  std::lock_guard lock(owner_->mu_);
  return moveTo(Phase::busy);
}

bool ConnectionLimit::Slot::draining() const {
  std::lock_guard lock(owner_->mu_);
  return owner_->draining_;
}

void ConnectionLimit::drain() {
  std::vector<std::shared_ptr<Entry>> idleOnes;
  {
    std::lock_guard lock(mu_);
    draining_ = true;
    auto& waiting = lists_[Phase::idle];
    idleOnes.assign(waiting.begin(), waiting.end());
    for (auto& e : idleOnes) e->phase = Phase::busy;
    unlisted_.splice(unlisted_.end(), waiting);
  }
  for (auto& e : idleOnes) closeOnItsExecutor(e);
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
