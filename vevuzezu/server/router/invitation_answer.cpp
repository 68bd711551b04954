/*
 * Reads the stored answer to an invitation with a single GET, which leaves it in the store, so a
 * later pull can find it again.
 */
#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/router/router.hpp"
#include "vevuzezu/server/store/command_args.hpp"
#include "vevuzezu/server/store/keys.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

asio::awaitable<Result<std::optional<std::string>>> RedisRouter::GetAnswerToInvitation(
    std::string_view lookupKey) {
  const auto style = client_->cluster() ? keys::KeyStyle::clusterTagged : keys::KeyStyle::plain;
  auto r = co_await command(commandArgs("GET", keys::invitationAnswer(lookupKey, style)));
  if (!r) co_return std::move(r).error();
  std::optional<std::string> answer;
  // A nil reply leaves `answer` without a value, which is no error; a stored empty string gives a
  // value of length 0.
  if (!r->isNil()) {
    auto bytes = r->asString();
    if (!bytes) co_return std::move(bytes).error();
    answer = std::move(*bytes);
  }
  co_return answer;
}

}  // namespace vevuzezu::server
