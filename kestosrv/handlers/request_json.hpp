#pragma once
// The debug rendering of requests and responses: compact JSON named by the schema's field
// names. Secret members (vevuzezu::kSecretMembers: passwords, secret keys, login and video
// credentials) are left out at any depth, so a dump never carries a credential or key.

#include <google/protobuf/message.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kestosrv::handlers {

// Members in field-number order, named in snake case. Zero numbers, false, empty strings
// and bytes, empty repeated fields and absent sub-messages are left out; a sub-message
// that is present but empty renders as {}. 64-bit integers are JSON numbers, bytes are
// standard base64, strings escape <, > and & as \u003c, \u003e and \u0026 and replace
// invalid UTF-8 with U+FFFD. Costs one walk over the message plus base64 of every byte
// field: build it only when the debug level is on.
//
// At most about `maxOctets` are rendered: past that, the rest of the message is left out
// (a long value is cut short) and the text ends with kRenderingCut, so it is no longer
// JSON. The debug line of a request can thus never outgrow the bound on its plaintext.
std::string renderMessageJson(const google::protobuf::Message& message,
                              size_t maxOctets = static_cast<size_t>(-1));

// renderMessageJson(*message), or "null" for an absent message.
std::string renderMessageJson(const google::protobuf::Message* message,
                              size_t maxOctets = static_cast<size_t>(-1));

// What ends a rendering cut at its bound.
inline constexpr std::string_view kRenderingCut = "...(cut)";

}  // namespace kestosrv::handlers
