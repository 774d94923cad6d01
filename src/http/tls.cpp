/*
 * Sets up certificate-checked TLS for outgoing connections. One function builds a context that
 * requires TLS 1.2 or newer and trusts the system's CA certificates; another ties a single
 * connection to the host it is meant for. The context checks only the certificate chain, so each
 * SSL object must be prepared before its handshake. After a failure, the same object supplies the
 * verification detail for the error text.
 */
#include <openssl/x509v3.h>

#include <exception>

#include "http/client_tls.hpp"

namespace gatrix::http::client_detail {

namespace ssl = boost::asio::ssl;

std::expected<ssl::context, std::string> make_tls_context() {
    try {
        ssl::context context(ssl::context::tls_client);
        if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1)
            return std::unexpected(std::string("cannot require TLS 1.2 or newer"));
        boost::system::error_code ec;
        context.set_default_verify_paths(ec);
        if (ec) return std::unexpected("cannot load the system CA certificates: " + ec.message());
        context.set_verify_mode(ssl::verify_peer, ec);
        if (ec) return std::unexpected("cannot enable certificate verification: " + ec.message());
        return context;
    } catch (const std::exception& e) {
        return std::unexpected(std::string("cannot create the TLS context: ") + e.what());
    }
}

std::expected<void, std::string> prepare_tls_connection(SSL* ssl, const std::string& host, bool host_is_ip) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (host_is_ip) {
        // The address must appear among the certificate's IP entries; no server name is sent,
        // since SNI carries only DNS names.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
            return std::unexpected("cannot check the certificate for address " + host);
        return {};
    }
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
        return std::unexpected("cannot send the TLS server name " + host);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1)
        return std::unexpected("cannot check the certificate for host " + host);
    return {};
}

std::string tls_failure_text(SSL* ssl, const boost::system::error_code& ec) {
    std::string text = ec.message();
    // Stays X509_V_OK when verification recorded no problem, for example after a network error;
    // the text is then that of `ec` alone.
    long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
        text += ": ";
        text += X509_verify_cert_error_string(verdict);
    }
    return text;
}

}  // namespace gatrix::http::client_detail
