#pragma once
// The settings that bound what a request's envelope may hold:
//
//   bodylimit       octets of a request body (default 64 MiB)
//   plaintextlimit  octets of a request's plaintext, decrypted and decompressed
//                   (default: the body limit)
//   keytextlimit    octets of the text of a request's keys, the signer's and the reply
//                   key (default 16 KiB)
//
// A compressed request may expand far beyond its body; beyond this bound it is refused
// like an envelope that does not open, without the expansion being held. A key beyond
// its text limit, or beyond the fixed counts of parts of vevuzezu/asymcrypt/key_bounds.hpp,
// refuses the request before any signature is verified. A value that is missing, not an
// integer or not positive gives the default.
//
// And the server's earlier key pairs, which it still opens requests with after a key
// change (see Identity::setPreviousKeys):
//
//   previouskeys    a JSON list of objects {"publickey": ..., "privatekey": ...} (key
//                   texts), or a text (as an environment variable gives it) of entries
//                   "<publickey>:<privatekey>" separated by spaces, line feeds or commas
//                   (key texts hold none of these, nor ':'); default none
//
// Unlike the settings above, a value that cannot be read is an error, not the default: a
// list silently dropped would turn away every client still on an earlier key.

#include <cstdint>
#include <string_view>
#include <vector>

#include "kestosrv/config/config.hpp"
#include "vevuzezu/asymcrypt/keypair.hpp"
#include "vevuzezu/result.hpp"

namespace kestosrv::config {

// The largest request body read into memory, in bytes; a larger one is answered 413
// without being read. Missing, unusable or not positive gives the default.
inline constexpr std::string_view kBodyLimitKey = "bodylimit";
inline constexpr std::int64_t kDefaultBodyLimit = 64LL << 20;

inline constexpr std::string_view kPlaintextLimitKey = "plaintextlimit";
inline constexpr std::string_view kKeyTextLimitKey = "keytextlimit";
inline constexpr std::string_view kPreviousKeysKey = "previouskeys";

std::uint64_t bodyLimitSetting(const Config& config);
std::uint64_t plaintextLimitSetting(const Config& config, std::uint64_t bodyLimit);
std::uint64_t keyTextLimitSetting(const Config& config);

// The pairs of "previouskeys", in their order; empty when it is missing, null, an empty
// list or a blank text. The error ("previouskeys: entry 2: ...", entries counted from 1)
// says what is wrong with which entry and never quotes the value: it holds secret keys.
// The keys themselves are checked by Identity::setPreviousKeys.
vevuzezu::Result<std::vector<vevuzezu::KeyPair>> previousKeysSetting(const Config& config);

}  // namespace kestosrv::config
