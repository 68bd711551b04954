#include "vevuzezu/server/store/cluster_nodes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/store/connection.hpp"
#include "vevuzezu/server/store/connection_pool.hpp"
#include "vevuzezu/server/store/key_slot.hpp"
#include "vevuzezu/server/store/replica_wait.hpp"
#include "vevuzezu/server/store/resp_format.hpp"
#include "vevuzezu/server/store/timeout.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

// One Node exists per address text, shared by nodes_ and the slots pointing at it, so comparing
// pointers tells masters apart. It stays in nodes_ after losing its slots, and its pools are found
// again if it returns.
struct ClusterNodes::Node {
  StoreAddress address;
  std::unique_ptr<ConnectionPool> pool;
  std::unique_ptr<ConnectionPool> waits;  // for awaitReplicas only (WAIT blocks its connection)
};

namespace {

using Clock = std::chrono::steady_clock;

// ASKING covers just the next command on its connection, so route() joins both in one buffer; sent
// apart, another user of the pipelined connection could slip in between.
constexpr std::string_view kAsking = "*1\r\n$6\r\nASKING\r\n";

std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// "host:port" as the cluster writes it: an IPv6 host comes without brackets.
std::optional<StoreAddress> endpoint(std::string_view host, std::int64_t port) {
  if (host.empty() || host == "?" || port <= 0 || port > 65535) return std::nullopt;
  return StoreAddress{std::string(host), static_cast<std::uint16_t>(port)};
}

// A redirection reply: "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381".
struct Redirect {
  bool ask = false;
  std::uint16_t slot = 0;
  StoreAddress to;
};

std::optional<Redirect> redirectOf(const Reply& errorReply) {
  const auto kind = errorReply.errorKind();
  if (kind != ReplyError::moved && kind != ReplyError::ask) return std::nullopt;
  Redirect r;
  r.ask = kind == ReplyError::ask;
  std::string_view text = errorReply.str();
  text.remove_prefix(std::min(text.size(), text.find(' ') + 1));  // the kind's word
  const auto space = text.find(' ');
  const auto colon = text.rfind(':');
  if (space == std::string_view::npos || colon == std::string_view::npos || colon < space) {
    return std::nullopt;
  }
  const auto slot = number(text.substr(0, space));
  const auto port = number(text.substr(colon + 1));
  if (!slot || *slot < 0 || *slot >= kClusterSlots || !port) return std::nullopt;
  auto to = endpoint(text.substr(space + 1, colon - space - 1), *port);
  if (!to) return std::nullopt;
  r.slot = static_cast<std::uint16_t>(*slot);
  r.to = std::move(*to);
  return r;
}

// Error replies after which the command did not run and may be sent again shortly: a
// multi-key command whose keys are being migrated, a cluster that is failing over.
bool transient(const Reply& errorReply) {
  const auto kind = errorReply.errorKind();
  return kind == ReplyError::tryAgain || kind == ReplyError::clusterDown;
}

struct SlotRange {
  std::int64_t from = 0;
  std::int64_t to = 0;
  StoreAddress master;
};

// CLUSTER SLOTS: [[from, to, [host, port, id...], replica...]...]. An empty host means the
// node asked; "?" a master whose address is unknown (its slots stay unknown).
Result<std::vector<SlotRange>> slotRanges(const Reply& r, const StoreAddress& asked) {
  auto bad = [] { return Error("unexpected reply to CLUSTER SLOTS"); };
  if (!r.isArray()) return bad();
  std::vector<SlotRange> out;
  for (const auto& e : r.elements()) {
    const auto& f = e.elements();
    if (!e.isArray() || f.size() < 3 || !f[0].isInteger() || !f[1].isInteger() || !f[2].isArray() ||
        f[2].elements().size() < 2) {
      return bad();
    }
    const auto& m = f[2].elements();
    const std::int64_t from = f[0].integer();
    const std::int64_t to = f[1].integer();
    // readSlots() indexes a table of kClusterSlots entries with both ends. One bad range rejects
    // the whole reply, so a partly parsed map does not replace the old one.
    if (from < 0 || to < from || to >= kClusterSlots || !m[1].isInteger()) return bad();
    const std::string& host = m[0].str().empty() ? asked.host : m[0].str();
    auto master = endpoint(host, m[1].integer());
    if (!master) continue;
    out.push_back({from, to, std::move(*master)});
  }
  return out;
}

// A parameter, not a lambda's capture, holds the nodes while the refresh runs.
asio::awaitable<void> refreshDetached(std::shared_ptr<ClusterNodes> nodes) {
  (void)co_await nodes->refresh();
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

ClusterNodes::ClusterNodes(asio::any_io_executor ex, std::shared_ptr<const StoreSettings> settings)
    : ex_(std::move(ex)), settings_(std::move(settings)), slots_(kClusterSlots) {}

ClusterNodes::~ClusterNodes() { close(); }

void ClusterNodes::close() {
  std::unordered_map<std::string, NodePtr> nodes;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    nodes = nodes_;
  }
  for (auto& [name, n] : nodes) {
    n->pool->close();
    n->waits->close();
  }
}

ClusterNodes::NodePtr ClusterNodes::node(const StoreAddress& address) {
  std::lock_guard lock(mu_);
  auto& n = nodes_[address.text()];
  if (!n) {
    auto s = std::make_shared<StoreSettings>(*settings_);
    s->address = address;
    // Made first, because building the other pool moves s away.
    auto waits = std::make_unique<ConnectionPool>(ex_, s);
    n = std::make_shared<Node>(
        Node{address, std::make_unique<ConnectionPool>(ex_, std::move(s)), std::move(waits)});
    // close() has already taken its copy of nodes_ and will not see this node, so its pools are
    // closed here, before a caller gets hold of them.
    if (closed_) {
      n->pool->close();
      n->waits->close();
    }
  }
  return n;
}

// The slot must be below kClusterSlots, since the index is not checked. Null means that the map
// names no master for it.
ClusterNodes::NodePtr ClusterNodes::owner(std::uint16_t slot) {
  std::lock_guard lock(mu_);
  return slots_[slot];
}

std::optional<StoreAddress> ClusterNodes::ownerOf(std::uint16_t slot) {
  std::lock_guard lock(mu_);
  const auto& n = slots_[slot];
  if (!n) return std::nullopt;
  return n->address;
}

bool ClusterNodes::redirected(const Reply& errorReply) {
  auto r = redirectOf(errorReply);
  if (!r || r->ask) return false;
  auto moved = node(r->to);
  {
    std::lock_guard lock(mu_);
    slots_[r->slot] = std::move(moved);
  }
  refreshLater();
  return true;
}

asio::awaitable<Result<Reply>> ClusterNodes::command(std::vector<std::string> args) {
  const auto timeout = settings_->options.commandTimeout;
  auto raced = co_await raceTimeout(route(std::move(args)), timeout);
  switch (raced.end) {
    case RaceEnd::completed:
      co_return std::move(*raced.value);
    case RaceEnd::timedOut:
      co_return Error("redis command timed out after " + std::to_string(timeout.count()) + " ms");
    case RaceEnd::cancelled:
      break;
  }
  co_return Error("redis command cancelled");
}

asio::awaitable<Result<Reply>> ClusterNodes::route(std::vector<std::string> args) {
  auto formatted = formatCommand(args);
  if (!formatted) co_return std::move(formatted).error();
  const std::uint16_t slot = commandSlot(args).value_or(0);
  Error last("no master of the redis cluster serves slot " + std::to_string(slot));
  NodePtr asking;  // the node an ASK sent this command to, for the next try only
  for (int redirects = 0; redirects <= kMaxRedirects;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Error("store client closed");
    }
    NodePtr target = asking ? asking : owner(slot);
    if (!target) {
      // No map yet, or a map without this slot: read it before going anywhere.
      auto st = co_await refresh();
      target = owner(slot);
      if (!target && !st) co_return st.error();
    }
    if (target) {
      const bool ask = asking != nullptr;
      asking.reset();
      std::string out = ask ? std::string(kAsking) + *formatted : *formatted;
      auto t = co_await target->pool->pick()->commandTracked(std::move(out), ask ? 2 : 1);
      if (t.result) co_return std::move(t.result);
      last = std::move(t.result).error();
      if (t.reached == Connection::Reached::sent) {
        // The master may be gone; the command may have run, so it is not sent again.
        refreshLater();
        co_return last;
      }
      if (t.reached == Connection::Reached::replied) {
        if (auto r = t.errorReply ? redirectOf(*t.errorReply) : std::nullopt) {
          ++redirects;
          if (r->ask) {
            asking = node(r->to);
          } else {
            auto moved = node(r->to);
            {
              std::lock_guard lock(mu_);
              slots_[r->slot] = std::move(moved);
            }
            refreshLater();
          }
          continue;
        }
        if (!t.errorReply || !transient(*t.errorReply)) co_return last;
      } else {
        // Not reachable: a failover may be under way. The map names the new master once
        // the cluster has promoted one.
        refreshLater();
      }
    }
    co_await pause(kRetryPause);
  }
  co_return Error::wrap("too many redirections", std::move(last));
}

// Neither redirections nor retries are handled here: the caller named the node, so an error such
// as MOVED goes back to it as the result.
asio::awaitable<Result<Reply>> ClusterNodes::commandOn(const StoreAddress& address,
                                                       std::vector<std::string> args) {
  auto formatted = formatCommand(args);
  if (!formatted) co_return std::move(formatted).error();
  auto n = node(address);
  co_return co_await n->pool->pick()->command(std::move(*formatted));
}

asio::awaitable<Status> ClusterNodes::awaitReplicas(std::int64_t replicas,
                                                    std::chrono::milliseconds waitTime) {
  if (auto known = co_await masters(); !known) co_return std::move(known).error();
  // Each master with the first slot the map gives it.
  std::vector<std::pair<NodePtr, std::uint16_t>> targets;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Error(ErrorCode::unavailable, "store client closed");
    for (std::size_t s = 0; s < slots_.size(); ++s) {
      const auto& n = slots_[s];
      if (!n) continue;
      bool seen = false;
      for (const auto& t : targets) seen = seen || t.first == n;
      if (!seen) targets.emplace_back(n, static_cast<std::uint16_t>(s));
    }
  }
  for (const auto& [n, slot] : targets) {
    auto t = co_await n->waits->pick()->commandTracked(
        replicaWaitCommands(replicaMarkKey(slot), replicas, waitTime), 2);
    if (!t.result) {
      const bool moved = t.errorReply && redirected(*t.errorReply);
      if (!moved && t.reached != Connection::Reached::replied) refreshLater();
    }
    auto st = replicaWaitOutcome(t.result, replicas);
    if (!st) co_return Error::wrap("master " + n->address.text(), std::move(st).error());
  }
  co_return Status{};
}

asio::awaitable<Result<std::vector<StoreAddress>>> ClusterNodes::masters() {
  bool known = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& n : slots_) known = known || n != nullptr;
  }
  if (!known) {
    if (auto st = co_await refresh(); !st) co_return std::move(st).error();
  }
  std::vector<StoreAddress> out;
  std::lock_guard lock(mu_);
  const Node* previous = nullptr;
  for (const auto& n : slots_) {
    // Neighbouring slots usually share an owner, so this pointer check skips whole runs cheaply.
    // The text search below catches a master whose ranges lie apart.
    if (!n || n.get() == previous) continue;
    previous = n.get();
    bool seen = false;
    for (const auto& a : out) seen = seen || a.text() == n->address.text();
    if (!seen) out.push_back(n->address);
  }
  co_return out;
}

void ClusterNodes::refreshLater() {
  // Needs the object to be owned by a shared_ptr, as shared_from_this() does; the pointer passed
  // keeps it alive until the detached refresh ends.
  asio::co_spawn(ex_, refreshDetached(shared_from_this()), asio::detached);
}

asio::awaitable<Status> ClusterNodes::refresh() {
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Error("store client closed");
    // Success here means that no new read was started, not that the map is known. If a read ended
    // at 0 ms, a call at 60 ms returns at once and one at 100 ms reads again.
    if (refreshing_ || Clock::now() - lastRefresh_ < kRefreshGap) co_return Status{};
    refreshing_ = true;
  }
  // Reset on every way out, a cancellation's exception included.
  struct Done {
    ClusterNodes& self;
    ~Done() {
      std::lock_guard lock(self.mu_);
      self.refreshing_ = false;
      // The gap runs from the end of a read, and a failed read counts too.
      self.lastRefresh_ = Clock::now();
    }
  } done{*this};
  co_return co_await readSlots();
}

asio::awaitable<Status> ClusterNodes::readSlots() {
  // The masters known first (they are the likeliest to be up), then the seeds.
  std::vector<StoreAddress> candidates;
  const auto add = [&candidates](const StoreAddress& a) {
    for (const auto& c : candidates) {
      if (c.text() == a.text()) return;
    }
    candidates.push_back(a);
  };
  {
    std::lock_guard lock(mu_);
    const Node* previous = nullptr;
    for (const auto& n : slots_) {
      if (!n || n.get() == previous) continue;
      previous = n.get();
      add(n->address);
    }
  }
  for (const auto& s : settings_->seeds) add(s);

  static const std::string kSlots = *formatCommand({"CLUSTER", "SLOTS"});
  Error last("no node of the redis cluster answered");
  for (const auto& a : candidates) {
    auto n = node(a);
    auto r = co_await n->pool->pick()->command(kSlots);
    if (!r) {
      last = Error::wrap("reading the slot map from " + a.text(), std::move(r).error());
      continue;
    }
    auto ranges = slotRanges(*r, a);
    if (!ranges) {
      last = Error::wrap("reading the slot map from " + a.text(), std::move(ranges).error());
      continue;
    }
    // Filled without holding mu_, which node() takes itself, while other coroutines go on using
    // the old table until the swap. Slots that no range covers stay null: with ranges 0 to 100 and
    // 200 to 16383, slots 101 to 199 become unknown even if they had an owner before.
    std::vector<NodePtr> fresh(kClusterSlots);
    for (const auto& range : *ranges) {
      auto master = node(range.master);
      for (auto s = range.from; s <= range.to; ++s) fresh[static_cast<std::size_t>(s)] = master;
    }
    std::lock_guard lock(mu_);
    slots_.swap(fresh);
    co_return Status{};
  }
  co_return Error(ErrorCode::unavailable, last.what());
}

}  // namespace vevuzezu::server
