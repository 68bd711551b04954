#include "vevuzezu/server/store/store_client.hpp"

#include <utility>

#include "vevuzezu/server/store/connection.hpp"
#include "vevuzezu/server/store/coroutine_frames.hpp"
#include "vevuzezu/server/store/resp_format.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

namespace {

// Every failure of a command (an error reply, a lost connection, a time-out) means the
// store could not do the work now: callers answer it as such, whatever its text.
Error unavailable(const Error& e) { return Error(ErrorCode::unavailable, e.what()); }

}  // namespace

Result<std::unique_ptr<StoreClient>> StoreClient::create(asio::any_io_executor ex,
                                                         StoreOptions options) {
  auto address = parseStoreAddress(options.address);
  if (!address) return std::move(address).error();
  if (options.poolSize == 0) options.poolSize = 1;
  auto settings =
      std::make_shared<const StoreSettings>(StoreSettings{std::move(options), std::move(*address)});
  return std::unique_ptr<StoreClient>(new StoreClient(std::move(ex), std::move(settings)));
}

StoreClient::StoreClient(asio::any_io_executor ex, std::shared_ptr<const StoreSettings> settings)
    : ex_(std::move(ex)), settings_(std::move(settings)) {
  pool_.reserve(settings_->options.poolSize);
  for (std::size_t i = 0; i < settings_->options.poolSize; ++i) {
    pool_.push_back(std::make_shared<Connection>(ex_, settings_));
  }
  hub_ = std::make_unique<SubscriberHub>(ex_, settings_, settings_->options.hubConnections);
}

StoreClient::~StoreClient() { close(); }

void StoreClient::close() {
  for (auto& c : pool_) c->close();
  hub_->close();
}

asio::awaitable<Result<Reply>> StoreClient::command(std::vector<std::string> args) {
  auto formatted = formatCommand(args);
  if (!formatted) co_return std::move(formatted).error();
  // Round robin, skipping to a less busy neighbour: a connection stuck behind a slow
  // reply should not collect more commands while others are idle.
  const std::size_t n = pool_.size();
  std::size_t pick = next_.fetch_add(1, std::memory_order_relaxed) % n;
  const std::size_t other = (pick + 1) % n;
  if (pool_[other]->load() < pool_[pick]->load()) pick = other;
  auto conn = pool_[pick];
  auto r = co_await conn->command(std::move(*formatted));
  if (!r) co_return unavailable(r.error());
  co_return r;
}

asio::awaitable<Result<Subscription>> StoreClient::subscribe(std::vector<std::string> channels) {
  auto r = co_await Subscription::open(ex_, settings_, std::move(channels));
  if (!r) co_return unavailable(r.error());
  co_return r;
}

}  // namespace vevuzezu::server
