/*
 * Builds protobuf requests for tests in memory and sends nothing. The small builders fill one
 * message or invitation, and two wrappers, the storeRequest that takes a vector and
 * invitationRequest, put it into a ToServerMessage. Fields a builder does not set keep their
 * protobuf defaults.
 */
#include "tests/support/msg_requests.hpp"

namespace kestotest {

using vevuzezu::Invitation;
using vevuzezu::PackedUserMessage;
using vevuzezu::ToServerMessage;

PackedUserMessage userMessage(const std::string& destination, const std::string& payload,
                              const std::string& deliveryUuid) {
  PackedUserMessage m;
  m.set_destination(destination);
  m.set_payload(payload);
  m.set_server_delivery_uuid(deliveryUuid);
  return m;
}

// With n = 3 and payloadBytes = 4 the payloads are "aaaa", "bbbb" and "cccc", so a test can tell
// them apart. Beyond 26 messages the characters run past 'z'.
std::vector<PackedUserMessage> messagesOfSize(int n, std::size_t payloadBytes) {
  std::vector<PackedUserMessage> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(userMessage("dest", std::string(payloadBytes, static_cast<char>('a' + i))));
  }
  return out;
}

ToServerMessage storeRequest(std::vector<PackedUserMessage> messages, const std::string& from,
                             const std::string& uuid) {
  ToServerMessage r;
  r.set_from(from);
  r.set_uuid(uuid);
  // The vector is this function's own copy, so its messages can be moved out and large payloads
  // are not copied again.
  for (auto& m : messages) *r.add_messages() = std::move(m);
  return r;
}

ToServerMessage storeRequest(const std::string& lookupKey, const std::string& payload,
                             const StoreDetails& details) {
  auto m = userMessage(lookupKey, payload, details.deliveryUuid);
  m.set_signature("sig-" + payload);
  // Payload "hi" gives the signature "sig-hi" and, unless details name one, the uuid "uuid-hi".
  // The empty `from` is passed on purpose, because the overload's default is "sender-key".
  return storeRequest({std::move(m)}, "", details.uuid.empty() ? "uuid-" + payload : details.uuid);
}

ToServerMessage pullRequest(const std::vector<std::string>& lookupKeys, std::int64_t timeout) {
  ToServerMessage r;
  // Adds one entry for each key, so a key given twice is asked for twice.
  for (const auto& k : lookupKeys) r.add_pull_request()->set_lookup_key(k);
  r.set_timeout(timeout);
  return r;
}

std::vector<std::string> lookupKeys(int n) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back("k" + std::to_string(i));
  return keys;
}

ToServerMessage invitationRequest(const Invitation& invitation, const std::string& uuid) {
  ToServerMessage r;
  r.set_uuid(uuid);
  *r.mutable_invitation() = invitation;
  return r;
}

ToServerMessage storeStep(const std::string& payload, std::int32_t shortcodeLen,
                          const std::string& password, std::int32_t timeout) {
  Invitation inv;
  inv.set_step(1);
  inv.set_payload(payload);
  inv.set_shortcode_len(shortcodeLen);
  inv.set_password(password);
  inv.set_timeout(timeout);
  return invitationRequest(inv);
}

ToServerMessage fetchStep(const std::string& code, const std::string& password) {
  Invitation inv;
  inv.set_step(2);
  inv.set_shortcode(code);
  inv.set_password(password);
  return invitationRequest(inv);
}

ToServerMessage answerStep(const std::string& destination, const std::string& body,
                           std::int32_t timeout, const std::string& from) {
  Invitation inv;
  inv.set_step(3);
  // The payload is a whole serialized PackedUserMessage, not the bare body, so whoever reads it
  // has to parse it first. `from` and the uuid below go on the invitation; those of the request
  // around it stay empty.
  inv.set_payload(userMessage(destination, body).SerializeAsString());
  inv.set_timeout(timeout);
  inv.set_uuid("answer-uuid");
  inv.set_from(from);
  return invitationRequest(inv);
}

}  // namespace kestotest
