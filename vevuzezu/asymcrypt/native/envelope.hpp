#pragma once
// The native envelope path: decryption, signature check, encryption and signing for keys
// and messages of the profile this system's own keys use, done directly on libsodium and
// OpenSSL. Each operation either completes and answers as the general (RNP) path would,
// or declines (nullopt / false) and leaves the case to the general path, which then gives
// the answer, refusals included. One refusal is the native path's own: an in-profile
// message whose integrity checks fail (see decryptMessage in message.hpp), which the
// general path refuses too, but in a time that tells which check failed. So the native
// path never refuses what the general path would accept, and what it accepts the general
// path accepts too (the differential fuzzer holds both to that).
//
// Keys are read and judged once per thread (self-signatures verified) and kept in a small
// cache keyed by a digest of their octets; secret parts are wiped when an entry goes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vevuzezu/asymcrypt/native/message.hpp"
#include "vevuzezu/asymcrypt/native/sealing_random.hpp"

namespace vevuzezu::pgp {

// Which path the envelope operations take. `automatic` tries the native path first; `general`
// sends everything to the general path (the reference, used by tests and benchmarks to
// compare). Read once from the environment variable KESTO_OPENPGP_PATH ("general" or
// "native"), default `automatic`.
enum class OpenPgpPath { automatic, general };
OpenPgpPath openPgpPath();
void setOpenPgpPath(OpenPgpPath path);

// `message` decrypted with the secret key in `privOctets`; declined when that key is
// outside the profile.
Decryption nativeDecrypt(std::string_view privOctets, std::string_view message, size_t maxPlaintext,
                         uint64_t now);

// Whether the native reader takes the public key in `pubOctets` (read once per thread,
// like every key here).
bool nativeKeyTaken(std::string_view pubOctets, uint64_t now);

// True when `signature` holds a signature over `data` that the general path's rules
// accept (first signature by a signing key of `pubOctets`, allowed hash, binary or text
// type, valid at now + 48 hours or, failing only by expiry, at now). False declines.
bool nativeSignatureValid(std::string_view pubOctets, std::string_view data,
                          std::string_view signature, uint64_t now);

// `data` encrypted to the key in `pubOctets` as a binary literal dated `date`, or nullopt.
// Its random values are those of `random`, which nativeSign may share (the two take
// different parts of it).
std::optional<std::string> nativeEncrypt(std::string_view pubOctets, std::string_view data,
                                         uint32_t date, uint64_t now, const SealingRandom& random);

// A detached SHA-512 signature (type 0x00) over `data` by the secret key in `privOctets`,
// created at `now`, salted with the salt of `random`, or nullopt.
std::optional<std::string> nativeSign(std::string_view privOctets, std::string_view data,
                                      uint64_t now, const SealingRandom& random);

// Drops this thread's judged keys.
void dropNativeKeys();

}  // namespace vevuzezu::pgp
