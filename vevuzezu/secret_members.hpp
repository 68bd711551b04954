#pragma once
// The secret members of the wire schema: passwords, secret keys, login and video
// credentials a client may send along with a request. They never reach the log (the debug
// rendering of requests and responses leaves them out), and whatever the server keeps of
// a request beyond its handling (the nested-forwarding queue) is kept without them.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <array>
#include <string_view>

namespace vevuzezu {

// Matched against the schema's field names, at any depth of a message: "credentials" is
// the whole of a client's login credentials and every video credential.
inline constexpr std::array<std::string_view, 7> kSecretMembers = {
    "password", "private_key", "symetric_key", "dr_root_key", "credentials", "shared_key", "token"};

// Whether `field` is one of kSecretMembers.
bool isSecretMember(const google::protobuf::FieldDescriptor& field) noexcept;

// Clears every secret member of `message`, in nested messages and in every element of
// repeated ones too. Fields the schema does not know (unknown fields) have no names and
// are kept as they are.
void removeSecretMembers(google::protobuf::Message& message);

}  // namespace vevuzezu
