#pragma once
// The stream of a client connection over TLS: OpenSSL over the same deadline-carrying TCP
// stream as a plain connection, with small writes gathered into one record.

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace kestosrv::http {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

}  // namespace kestosrv::http
