#pragma once
// The key export family of the session's operations (see session/key_export.hpp).

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "secret_alloc/secret_vec.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

// 34
class KeyExportOperations {
public:
    virtual ~KeyExportOperations() = default;
    // The key's bytes in clear. ClearExtractionDisabled when the cluster does not allow it
    // (nothing is sent), KeyUnextractable when the HSM refuses the key.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<secret_alloc::SecretVec, session::KeyExportError>>
    export_private_key(const HsmKey& key) = 0;
    // Nothing when the key cannot leave in clear (the option off, or the HSM refuses it as
    // unextractable); else whether it is an EC or RSA key. Any other refusal is an error.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::optional<bool>, session::KeyFormatError>>
    get_key_export_format(const HsmKey& key) = 0;
    // The public key bytes as the HSM exports them, whatever the option says.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, session::KeyExportError>>
    export_public_key(const HsmKey& key) = 0;
};

}  // namespace velmora::session
