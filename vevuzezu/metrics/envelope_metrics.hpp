#pragma once
// Requests refused while opening their envelope, by the step that refused them; and the
// ones that opened, by the server key that opened them.

#include <array>
#include <string_view>

#include "vevuzezu/metrics/counter.hpp"

namespace vevuzezu::metrics {

enum class EnvelopeRefusal {
  malformed,       // the body is not an envelope
  notOpened,       // decryption or the signature check failed, or the plaintext is too large
  undecodable,     // the plaintext is not a request
  signerMismatch,  // the request's reply key is not the key that signed it
  noReplyKey,      // the request names no key to seal the reply for
  replayed,        // the same sealed request arrived before (on any instance)
  stale,           // signed longer ago than the replay window
  keyOverBounds,   // a key of the request (signer's or reply key) is beyond the key bounds
};
inline constexpr std::array<std::string_view, 8> kEnvelopeRefusalNames{
    "malformed",    "not_opened", "undecodable", "signer_mismatch",
    "no_reply_key", "replayed",   "stale",       "key_over_bounds"};

inline constinit LabelledCounter<EnvelopeRefusal, 8> envelopeRefusals;

// Which of the server's keys opened a request: its current key, or one of the earlier
// keys it still opens requests with after a key change (any of them).
enum class EnvelopeKey { current, previous };
inline constexpr std::array<std::string_view, 2> kEnvelopeKeyNames{"current", "previous"};

inline constinit LabelledCounter<EnvelopeKey, 2> envelopeOpened;

}  // namespace vevuzezu::metrics
