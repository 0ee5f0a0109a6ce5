#pragma once
// The TLS client context of the outer connection to an HSM: which certificates it
// trusts, which client identity it presents and which protocol versions it allows.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "tls/client_identity.hpp"
#include "tls/server_connection_error.hpp"
#include "tls/tls_settings.hpp"

namespace velmora::tls {

// Builds the context: the configured CA list as the only trust anchors (the system's
// default CA locations are not consulted), the client identity when one is given,
// TLS 1.2 as the lowest version. Errors: InvalidClientCert, InvalidCACertificate,
// ClientSSLInitialization("Failed to build connection context.").
[[nodiscard]] std::expected<boost::asio::ssl::context, ServerConnectionError> create_server_connection_context(
    const ServerTlsConfig& config);

}  // namespace velmora::tls
