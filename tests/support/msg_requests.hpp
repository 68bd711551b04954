#pragma once
// Requests of each kind the message endpoint takes, as ToServerMessage: the router tests
// route them as they are, the process tests seal them with a TestClient first. Every
// builder leaves the request's `from` empty unless told otherwise: a TestClient seals
// with its own key there, and the server insists that the two agree.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vevuzezu/messages.pb.h"

namespace kestotest {

vevuzezu::PackedUserMessage userMessage(const std::string& destination, const std::string& payload,
                                        const std::string& deliveryUuid = "");

// `n` messages to "dest", the i-th a payload of `payloadBytes` times the letter 'a' + i.
std::vector<vevuzezu::PackedUserMessage> messagesOfSize(int n, std::size_t payloadBytes);

// A request storing `messages`, sent by `from` and acknowledged as `uuid`. The router
// records receipt requests under `from`; pass "" when a TestClient seals it.
vevuzezu::ToServerMessage storeRequest(std::vector<vevuzezu::PackedUserMessage> messages,
                                       const std::string& from = "sender-key",
                                       const std::string& uuid = "req-1");

struct StoreDetails {
  std::string deliveryUuid = "";  // asks for a delivery receipt under this id
  std::string uuid = "";          // the acknowledgement; empty: "uuid-" + the payload
};
// A request storing one message under `lookupKey`, for a TestClient to seal. The message
// carries "sig-" + payload as its (opaque) signature, which the pull hands back.
vevuzezu::ToServerMessage storeRequest(const std::string& lookupKey, const std::string& payload,
                                       const StoreDetails& details = {});

// A pull of `lookupKeys`, in order; a long poll when `timeout` (seconds) is above 0.
vevuzezu::ToServerMessage pullRequest(const std::vector<std::string>& lookupKeys,
                                      std::int64_t timeout = 0);
// "k0", "k1", ...: `n` lookup keys.
std::vector<std::string> lookupKeys(int n);

// An invitation request of `invitation` as it is, acknowledged as `uuid`.
vevuzezu::ToServerMessage invitationRequest(const vevuzezu::Invitation& invitation,
                                            const std::string& uuid = "");
// Step 1: deposits `payload` behind `password` (none when empty) for `timeout`
// milliseconds (0: the server's cap), under a short code of `shortcodeLen` characters.
vevuzezu::ToServerMessage storeStep(const std::string& payload, std::int32_t shortcodeLen,
                                    const std::string& password = "", std::int32_t timeout = 0);
// Step 2: fetches what was deposited under `code`.
vevuzezu::ToServerMessage fetchStep(const std::string& code, const std::string& password = "");
// Step 3: the invitee `from` answers with `body`, for the inviter's `destination` lookup
// key, as invitation "answer-uuid".
vevuzezu::ToServerMessage answerStep(const std::string& destination, const std::string& body,
                                     std::int32_t timeout, const std::string& from = "invitee-key");

}  // namespace kestotest
