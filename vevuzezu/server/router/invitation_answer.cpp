#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/router/mailbox.hpp"
#include "vevuzezu/server/store/command_args.hpp"
#include "vevuzezu/server/store/keys.hpp"
#include "vevuzezu/server/store/uncancellable_command.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

asio::awaitable<Result<std::optional<std::string>>> Mailbox::GetAnswerToInvitation(
    std::string_view lookupKey) {
  const auto style = client_.cluster() ? keys::KeyStyle::clusterTagged : keys::KeyStyle::plain;
  auto r = co_await uncancellableCommand(
      client_, commandArgs("GET", keys::invitationAnswer(lookupKey, style)));
  if (!r) co_return std::move(r).error();
  std::optional<std::string> answer;
  if (!r->isNil()) {
    auto bytes = r->asString();
    if (!bytes) co_return std::move(bytes).error();
    answer = std::move(*bytes);
  }
  co_return answer;
}

}  // namespace vevuzezu::server
