#pragma once
// The settings of an outer TLS connection to an HSM: plain values, so that layers which
// only pass them on need not parse the TLS headers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secret_alloc/secret_vec.hpp"

namespace velmora::tls {

using SecretBytes = secret_alloc::SecretVec;

class ClientKey;

// Client certificate and its private key, both PEM.
struct ClientIdentityPem {
    std::string certificate_pem;
    SecretBytes private_key_pem;
    // The key decoded once for every context that presents it; null: each context decodes the text.
    std::shared_ptr<const ClientKey> key = nullptr;
};

// TLS settings of one server connection.
struct ServerTlsConfig {
    // Trusted CA certificates, one PEM text each; nothing else is trusted.
    std::vector<std::string> ca_certificates;
    std::optional<ClientIdentityPem> client_identity;
};

// The host name every HSM's certificate must carry, whatever its address.
inline constexpr std::string_view kHsmServerName = "Velmora";

// Address of one HSM server connection as configured.
struct HsmAddress {
    std::string ip;  // numeric address or host name
    std::uint16_t port = 0;
    // HSM { IP: "10.0.0.1", Port: 1792 }
    [[nodiscard]] std::string debug() const;
};

// Host and port translation of the cluster (proxies, port forwards). Each function
// answers nothing when a strict mapping has no entry for the host.
struct AddressTranslation {
    std::function<std::optional<std::string>(std::string_view host)> host;
    std::function<std::optional<std::uint16_t>(std::string_view host, std::uint16_t port)> port;

    [[nodiscard]] static AddressTranslation passthrough();
};

// Capacity of the write buffers of the dispatcher's stream.
inline constexpr std::size_t kDispatcherWriteCapacity = 56;

// How patiently connections are attempted.
struct ConnectSchedule {
    std::chrono::nanoseconds attempt_limit = std::chrono::seconds(20);
    std::uint32_t retries = 3;  // attempts after the first
    std::chrono::nanoseconds base_delay = std::chrono::seconds(1);
    std::chrono::nanoseconds max_delay = std::chrono::seconds(8);
    // Told each wait before it starts (tests check the schedule with it).
    std::function<void(std::chrono::nanoseconds)> on_wait;
};

inline constexpr std::string_view kConnectOperation = "tls_connect_with_timeout";

}  // namespace velmora::tls
