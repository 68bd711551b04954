#pragma once
// Secret members of the wire messages: passwords, secret keys and login credentials a
// client may send along with a request. Whatever the server keeps of a request beyond
// its handling (the nested-forwarding queue) is kept without them.

#include <google/protobuf/message.h>

#include <array>
#include <string_view>

namespace vevuzezu::server {

// Matched against the schema's field names, at any depth of a message.
inline constexpr std::array<std::string_view, 5> kSecretMembers = {
    "password", "private_key", "symetric_key", "dr_root_key", "credentials"};

// Clears every member of `message` named in kSecretMembers, in nested messages and in
// every element of repeated ones too. Fields the schema does not know (unknown fields)
// have no names and are kept as they are.
void removeSecretMembers(google::protobuf::Message& message);

}  // namespace vevuzezu::server
