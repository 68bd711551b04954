#pragma once
// Whom an encrypted message is for, read from its framing before any decryption: the key
// IDs its public-key session key packets name. A holder of several secret keys (a server
// that still opens requests sealed to its earlier keys) picks the one to decrypt with by
// these, rather than trying each key in turn.

#include <string_view>
#include <vector>

#include "vevuzezu/asymcrypt/openpgp_packets.hpp"
#include "vevuzezu/result.hpp"

namespace vevuzezu {

// The recipients' key IDs of the public-key session key packets at the front of
// `message`, in their order: version 3 packets name the key ID, version 6 packets the
// fingerprint, from which the ID follows. Anonymous recipients (an ID of zeros, or a
// version 6 packet without fingerprint) are left out. Reading stops at the first packet
// that is neither a session key nor a marker, or at broken framing; so a message that is
// not encrypted, or is unreadable, names nobody.
std::vector<pgp::KeyId> sessionKeyRecipients(std::string_view message);

// The key IDs of the primary key and every subkey of the public key in `keyText`. Fails
// as createPublicKeyRing fails, or on a text that does not decode.
Result<std::vector<pgp::KeyId>> keyIdsOfKeyText(std::string_view keyText);

}  // namespace vevuzezu
