#pragma once
// Two families of the session interface: the builders of keys derived from another key
// (17), and the EC point multiplication (18), the raw ECDH of a peer point with an EC
// key the HSMs hold.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "session/mechanisms/wrap_derive/ecdh_types.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_builders.hpp"

namespace velmora::session {

// 17: empty templates of derived keys, each holding the session weakly.
class EcdhDeriveOperations {
public:
    virtual ~EcdhDeriveOperations() = default;
    [[nodiscard]] virtual ProviderKeyBuilder derive_aes_key_builder() = 0;
    [[nodiscard]] virtual ProviderKeyBuilder derive_generic_secret_key_builder() = 0;
    [[nodiscard]] virtual ProviderKeyBuilder derive_des3_key_builder() = 0;
};

// 18: only with the cluster's ecdh_without_kdf option; the product stays in secret memory.
class EcCommonOperations {
public:
    virtual ~EcCommonOperations() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<PointProduct, session::EcdhDeriveError>>
    ec_point_multiplication(HsmKey base_key, PeerPoint peer) = 0;
};

}  // namespace velmora::session
