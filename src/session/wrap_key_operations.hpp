#pragma once
// The key wrap family of the session's operations and the wrap contexts it hands out
// (see session/wrap_key.hpp).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/quorum_approval.hpp"
#include "core/value_types.hpp"
#include "provider/crypto_operation_errors.hpp"
#include "session/hsm_key.hpp"
#include "session/key_builders.hpp"
#include "session/wrap_mechanisms.hpp"

namespace velmora::session {

class BreltonSession;
using Bytes = std::vector<std::uint8_t>;

// The mechanism of a wrap with its parameters.
namespace wrap_mechanism {
struct AesNoPadding {
    std::optional<Bytes> iv;
};
struct AesZeroPadding {
    std::optional<Bytes> iv;
};
struct AesPkcs5Padding {
    std::optional<Bytes> iv;
};
struct RsaAes {
    std::uint64_t aes_key_bits = 256;
    core::HashAlgorithm hash = core::HashAlgorithm::Sha256;
    core::HashAlgorithm mgf = core::HashAlgorithm::Sha256;
};
struct RsaOaep {
    core::HashAlgorithm hash = core::HashAlgorithm::Sha256;
    core::HashAlgorithm mgf = core::HashAlgorithm::Sha256;
};
struct RsaPkcs {};
}  // namespace wrap_mechanism
using WrapMechanism = std::variant<wrap_mechanism::AesNoPadding, wrap_mechanism::AesZeroPadding,
                                   wrap_mechanism::AesPkcs5Padding, wrap_mechanism::RsaAes, wrap_mechanism::RsaOaep,
                                   wrap_mechanism::RsaPkcs>;

struct WrapApprovals {
    std::optional<core::QuorumApproval> first;
    std::optional<core::QuorumApproval> second;
};

// Wraps keys with one mechanism and its fixed parameters; several wraps may run at once.
class WrapKeyContext {
public:
    virtual ~WrapKeyContext() = default;
    // Nothing is checked or sent before the result is awaited.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<Bytes, provider::WrapKeyError>> wrap(
        const HsmKey& wrapping_key, const HsmKey& key_to_wrap) = 0;
    // The IV every wrap sends (a copy); nothing for the RSA contexts.
    [[nodiscard]] virtual std::optional<Bytes> iv() const = 0;
    // 16 for the AES key-wrap context, 1 for the RSA ones.
    [[nodiscard]] virtual std::uint8_t block_size() const noexcept = 0;
};

// The AES unwrap builder of one padding (AesNoPad, AesPkcsPad or AesZeroPad); its template
// is filled through `key`'s attribute template builder before unwrap_aes_key runs it.
struct AesUnwrapKeyBuilder {
    ProviderKeyBuilder key;
    codec::WrapMechanism padding;
};

// 5 and 57
class WrapKeyOperations {
public:
    virtual ~WrapKeyOperations() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<Bytes, provider::WrapKeyError>> wrap_key(
        WrapMechanism mechanism, const HsmKey& wrapping_key, const HsmKey& key_to_wrap, WrapApprovals approvals) = 0;
    // AES key wrap contexts: no padding, PKCS#5 padding, zero padding.
    [[nodiscard]] virtual std::unique_ptr<WrapKeyContext> aes_no_padding_wrap_context() = 0;
    [[nodiscard]] virtual std::unique_ptr<WrapKeyContext> aes_pkcs5_padding_wrap_context() = 0;
    [[nodiscard]] virtual std::unique_ptr<WrapKeyContext> aes_zero_padding_wrap_context() = 0;
    // AES unwrap builders of the same three paddings, for a key type and object class.
    [[nodiscard]] virtual std::expected<AesUnwrapKeyBuilder, provider::UnwrapTargetError> aes_no_padding_unwrap_key_builder(
        core::KeyType key_type, core::ObjectClass object_class, std::optional<std::vector<std::string>> share_users) = 0;
    [[nodiscard]] virtual std::expected<AesUnwrapKeyBuilder, provider::UnwrapTargetError>
    aes_pkcs5_padding_unwrap_key_builder(core::KeyType key_type, core::ObjectClass object_class,
                                         std::optional<std::vector<std::string>> share_users) = 0;
    [[nodiscard]] virtual std::expected<AesUnwrapKeyBuilder, provider::UnwrapTargetError>
    aes_zero_padding_unwrap_key_builder(core::KeyType key_type, core::ObjectClass object_class,
                                        std::optional<std::vector<std::string>> share_users) = 0;
};

}  // namespace velmora::session
