#pragma once
// TLS set-up of the outgoing client (OpenSSL through asio::ssl). Private to the client.

#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <expected>
#include <string>

namespace gatrix::http::client_detail {

// A client context: TLS 1.2 or newer, the peer's certificate always verified against the system
// CA store (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply). Fails with a
// readable text when OpenSSL cannot provide it.
std::expected<boost::asio::ssl::context, std::string> make_tls_context();

// Per connection, before the handshake: SNI for host names (never for IP literals) and the check
// that the certificate names `host` (a DNS name, or an IP literal matched against IP entries).
std::expected<void, std::string> prepare_tls_connection(SSL* ssl, const std::string& host, bool host_is_ip);

// The handshake failure as a text, with OpenSSL's reason when the certificate was refused.
std::string tls_failure_text(SSL* ssl, const boost::system::error_code& ec);

}  // namespace gatrix::http::client_detail
