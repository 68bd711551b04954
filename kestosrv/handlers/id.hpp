#pragma once
// "/id": the server's name, description and public key as JSON, so that clients can
// address sealed requests to it.

#include <string>
#include <string_view>

#include "kestosrv/http/exchange.hpp"

namespace kestosrv::handlers {

// {"description":…,"name":…,"publicKey":…} compactly, <>& escaped as \u003c etc., invalid
// UTF-8 replaced by U+FFFD, and a final line feed.
std::string identityDocument(std::string_view name, std::string_view description,
                             std::string_view publicKey);

// Logs info "Serving id" for every request; answers GET with the document built once
// here, any other method with an empty body.
http::Handler makeIdHandler(std::string_view name, std::string_view description,
                            std::string_view publicKey);

}  // namespace kestosrv::handlers
