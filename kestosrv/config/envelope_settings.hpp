#pragma once
// The settings that bound what a request's envelope may hold: "bodylimit" (octets of a
// request body; a larger one is answered 413 without being read), "plaintextlimit"
// (octets of its plaintext, decrypted and decompressed; 0: the body limit) and
// "keytextlimit" (octets of the text of its keys, the signer's and the reply key). Their
// defaults and ranges are the settings table's (schema.hpp).
//
// A compressed request may expand far beyond its body; beyond this bound it is refused
// like an envelope that does not open, without the expansion being held. A key beyond
// its text limit, or beyond the fixed counts of parts of vevuzezu/asymcrypt/key_bounds.hpp,
// refuses the request before any signature is verified.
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
#include <vector>

#include "kestosrv/config/config.hpp"
#include "vevuzezu/asymcrypt/keypair.hpp"
#include "vevuzezu/result.hpp"

namespace kestosrv::config {

std::uint64_t bodyLimitSetting(const Config& config);
std::uint64_t plaintextLimitSetting(const Config& config, std::uint64_t bodyLimit);
std::uint64_t keyTextLimitSetting(const Config& config);

// The pairs of "previouskeys", in their order; empty when it is missing, null, an empty
// list or a blank text. The error ("previouskeys: entry 2: ...", entries counted from 1)
// says what is wrong with which entry and never quotes the value: it holds secret keys.
// The keys themselves are checked by Identity::setPreviousKeys.
vevuzezu::Result<std::vector<vevuzezu::KeyPair>> previousKeysSetting(const Config& config);

}  // namespace kestosrv::config
