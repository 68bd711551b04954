#include "kestosrv/http/refusal_pacing.hpp"

#include <cmath>
#include <utility>

namespace kestosrv::http {

RefusalPacing::Ticket::Ticket(Ticket&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), key_(other.key_), verdict_(other.verdict_) {}

RefusalPacing::Ticket::~Ticket() {
  if (owner_ != nullptr) owner_->release(key_);
}

RefusalPacing::Key RefusalPacing::keyOf(const boost::asio::ip::address& peer) {
  Key key{};
  auto v4 = [&key](const boost::asio::ip::address_v4& a) {
    key[10] = 0xff;
    key[11] = 0xff;
    const auto octets = a.to_bytes();
    for (std::size_t i = 0; i < octets.size(); ++i) key[12 + i] = octets[i];
  };
  if (peer.is_v4()) {
    v4(peer.to_v4());
    return key;
  }
  const auto v6 = peer.to_v6();
  if (v6.is_v4_mapped()) {
    v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    return key;
  }
  const auto octets = v6.to_bytes();
  for (std::size_t i = 0; i < 8; ++i) key[i] = octets[i];
  return key;
}

std::size_t RefusalPacing::KeyHash::operator()(const Key& k) const noexcept {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (const auto octet : k) {
    h ^= octet;
    h *= 1099511628211ULL;
  }
  return static_cast<std::size_t>(h);
}

double RefusalPacing::faded(const Entry& e, Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - e.last).count();
  return seconds <= 0 ? e.score : e.score * std::exp(-seconds);
}

void RefusalPacing::sweep(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.paused == 0 && faded(it->second, now) < 1) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

RefusalPacing::Ticket RefusalPacing::refused(const boost::asio::ip::address& peer,
                                             Clock::time_point now) {
  if (options_.ratePerSecond <= 0) return {};
  const Key key = keyOf(peer);
  const std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // A table full of hot addresses is swept at most every kSweepEvery, so that a crowd
    // of new addresses cannot make each refusal a walk through it.
    if (entries_.size() >= options_.addresses && now - lastSweep_ >= kSweepEvery) {
      sweep(now);
      lastSweep_ = now;
    }
    if (entries_.size() >= options_.addresses) return {};
    it = entries_.emplace(key, Entry{0, now, 0}).first;
  }
  Entry& e = it->second;
  e.score = faded(e, now) + 1;
  e.last = now;
  if (e.score <= options_.ratePerSecond) return {};
  if (e.paused >= options_.pausedPerAddress) return Ticket(nullptr, key, Verdict::close);
  ++e.paused;
  return Ticket(this, key, Verdict::pause);
}

void RefusalPacing::release(const Key& key) {
  const std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it != entries_.end() && it->second.paused > 0) --it->second.paused;
}

std::size_t RefusalPacing::remembered() const {
  const std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace kestosrv::http
