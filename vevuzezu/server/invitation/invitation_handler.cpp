// The invitation section: step 1 stores, step 2 fetches, step 3 answers. Outcomes meant
// for the invitee of step 2 travel in the response's payload, never as errors.

#include "vevuzezu/server/invitation/invitation_handler.hpp"

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/invitation/invitation_store.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

namespace {

// What step 2 tells the invitee instead of the payload. Only a plain wrong password says
// so; everything else (unknown code, destroyed or locked invitation, store failure) looks
// like an invitation that has gone.
std::string_view fetchOutcome(const Error& e) {
  if (e.code() == ErrorCode::denied) return "authentication failure";
  return "invitation expired";
}

}  // namespace

asio::awaitable<Result<FromServerMessage>> handleInvitation(const InvitationContext& ctx,
                                                            const ToServerMessage& msg) {
  FromServerMessage response;

  const Invitation& inv = msg.invitation();
  switch (inv.step()) {
    case 1: {
      auto stored = co_await StoreInvitation(ctx.store, ctx.hasher, inv.payload(), inv.timeout(),
                                             inv.password(), ctx.invitationTimeout,
                                             inv.shortcode_len(), ctx.invitationRetention);
      if (!stored) co_return std::move(stored).error();
      Invitation* out = response.mutable_invitation();
      out->set_shortcode(stored->shortCode);
      out->set_expiry(wholeUnixSeconds(stored->expiry));
      break;
    }
    case 2: {
      Invitation* out = response.mutable_invitation();
      auto payload = co_await GetInvitation(ctx.store, ctx.hasher, inv.shortcode(), inv.password());
      // A full hashing pool is no outcome of the invitation: the request is turned away
      // and may come again, its attempts untouched.
      if (!payload && payload.error().code() == ErrorCode::busy) {
        co_return std::move(payload).error();
      }
      if (payload) {
        out->set_payload(std::move(*payload));
      } else {
        out->set_payload(std::string(fetchOutcome(payload.error())));
      }
      break;
    }
    case 3: {
      PackedUserMessage answerTo;
      if (!answerTo.ParseFromString(inv.payload())) {
        co_return Error("unable to parse PackedUserMessage: invalid wire-format data");
      }
      // The whole invitation as received, unknown fields included: it is what the
      // inviter's pull hands over.
      std::string answer;
      if (!inv.SerializeToString(&answer)) co_return Error("unable to serialize Invitation");
      auto expiry = co_await storeAnswerToInvitation(ctx.store, answerTo.destination(),
                                                     inv.timeout(), answer, ctx.invitationTimeout);
      if (!expiry) co_return std::move(expiry).error();
      response.mutable_invitation()->set_expiry(wholeUnixSeconds(*expiry));
      break;
    }
    default:
      break;
  }
  co_return response;
}

}  // namespace vevuzezu::server
