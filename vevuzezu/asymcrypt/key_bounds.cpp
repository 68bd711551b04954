#include "vevuzezu/asymcrypt/key_bounds.hpp"

#include <string>

#include "vevuzezu/asymcrypt/keytext.hpp"
#include "vevuzezu/asymcrypt/openpgp_packets.hpp"

namespace vevuzezu {
namespace {

using Tag = pgp::PacketTag;

Error beyond(std::string what, size_t count, size_t bound) {
  return Error(ErrorCode::limitExceeded, "key beyond its bounds: " + what + " " +
                                             std::to_string(count) + ", at most " +
                                             std::to_string(bound));
}

}  // namespace

Error keyTextBeyondBounds(size_t octets, size_t maxKeyText) {
  return beyond("key text octets", octets, maxKeyText);
}

Status checkKeyBounds(std::string_view keyText, size_t maxKeyText) {
  if (keyText.size() > maxKeyText) return keyTextBeyondBounds(keyText.size(), maxKeyText);
  auto octets = decodeKeyText(keyText);
  if (!octets) return {};
  auto packets = pgp::readPackets(*octets);
  if (!packets) return {};
  size_t primaries = 0, userIds = 0, subkeys = 0, signatures = 0;
  for (const auto& p : *packets) {
    switch (p.tag) {
      case Tag::publicKey:
      case Tag::secretKey:
        // A key text holds one key; a second one is refused by every reader anyway.
        if (++primaries > 1) return beyond("primary keys", primaries, 1);
        signatures = 0;
        break;
      case Tag::userId:
      case Tag::userAttribute:
        if (++userIds > kMaxKeyUserIds) return beyond("user IDs", userIds, kMaxKeyUserIds);
        signatures = 0;
        break;
      case Tag::publicSubkey:
      case Tag::secretSubkey:
        if (++subkeys > kMaxKeySubkeys) return beyond("subkeys", subkeys, kMaxKeySubkeys);
        signatures = 0;
        break;
      case Tag::signature:
        if (++signatures > kMaxComponentSignatures)
          return beyond("signatures on one component", signatures, kMaxComponentSignatures);
        break;
      default:
        break;  // trust, marker and the like: bounded by the text size, verified by nobody
    }
  }
  return {};
}

}  // namespace vevuzezu
