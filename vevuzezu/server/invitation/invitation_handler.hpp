#pragma once
// The invitation section of a request, as a module of its own: the router counts the
// section and calls handleInvitation.

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "vevuzezu/messages.pb.h"
#include "vevuzezu/result.hpp"
#include "vevuzezu/server/invitation/password_hasher.hpp"
#include "vevuzezu/server/store/store_client.hpp"

namespace vevuzezu::server {

// What the section needs. The store and the hasher must outlive the call, which must be
// awaited on the executor the store client was made with.
struct InvitationContext {
  StoreClient& store;
  // Hashes and checks invitation passwords away from the serving threads.
  PasswordHasher& hasher;
  // The cap on invitation time-outs, in milliseconds.
  std::int64_t invitationTimeout;
  // Seconds the keys of a step-1 invitation live in the store.
  std::int64_t invitationRetention;
};

// Handles msg.invitation by its step (1 stores, 2 fetches, 3 answers; any other step
// gets an empty response) and returns a fresh response. Errors: a store failure,
// ErrorCode::busy when a password found the hashing pool full (nothing written or
// counted), a step-1 failure of StoreInvitation, a step-3 payload that does not parse.
// Step 2's outcomes for the invitee travel in the response's payload instead.
boost::asio::awaitable<Result<FromServerMessage>> handleInvitation(const InvitationContext& ctx,
                                                                   const ToServerMessage& msg);

}  // namespace vevuzezu::server
