#pragma once
// The wire form of the messages that people hand each other outside the messenger
// (contact cards, invitation payloads) and its compressed form.

#include <google/protobuf/message.h>

#include <string>

#include "vevuzezu/result.hpp"

namespace vevuzezu {

// Serializes `msg`. Every string field, nested ones included, must hold valid UTF-8: a
// peer's parser rejects anything else, so a card carrying such a string would be
// unreadable by whoever receives it. Fails with
// "field <full field name> contains invalid UTF-8" in that case.
Result<std::string> serializeMessage(const google::protobuf::Message& msg);

// serializeMessage, then gzip at level 9 with the fixed header of gzipCompress.
Result<std::string> compressMessage(const google::protobuf::Message& msg);

}  // namespace vevuzezu
