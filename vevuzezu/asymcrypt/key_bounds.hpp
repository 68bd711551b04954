#pragma once
// Bounds on a key that a peer hands us. Every part of a key costs work when it is read
// (each signature is verified, each subkey weighed when encrypting), and a peer can repeat
// parts at will: the same subkey and binding signature ten thousand times is a valid key
// to a lenient reader, and each copy costs a verification. So a peer's key is measured
// before any signature work: its text size, then, from the packet headers alone, how many
// user IDs, subkeys and signatures per component it holds.
//
// The system's own keys have one user ID and one or two subkeys, each with one
// self-signature; the bounds leave room for keys made by other OpenPGP programs (an
// extra user ID, a renewed self-signature) and for little else.

#include <cstddef>
#include <string_view>

#include "vevuzezu/result.hpp"

namespace vevuzezu {

// Octets of a key text (base64, line breaks included); the default of the setting.
inline constexpr size_t kDefaultKeyTextLimit = 16 * 1024;
// User IDs and user attributes together.
inline constexpr size_t kMaxKeyUserIds = 4;
inline constexpr size_t kMaxKeySubkeys = 4;
// Signatures after one component: the primary key (direct-key signatures and
// revocations), one user ID, or one subkey.
inline constexpr size_t kMaxComponentSignatures = 4;

// Refuses a key text beyond the bounds above, with `maxKeyText` octets of text at most,
// without verifying anything. A text that does not decode, or whose packets cannot be
// framed, passes: it holds no key that any reader takes, and those readers refuse it
// with their own errors, before any signature work.
Status checkKeyBounds(std::string_view keyText, size_t maxKeyText);

// The refusal of a key text of `octets` beyond `maxKeyText` (code limitExceeded), as
// checkKeyBounds gives it; for a text measured by its announced length alone.
Error keyTextBeyondBounds(size_t octets, size_t maxKeyText);

}  // namespace vevuzezu
