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
#include "session/mechanisms/wrap_derive/rsa_unwrap_conversions.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "session/mechanisms/wrap_derive/wrap_mechanisms.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_builders.hpp"

namespace velmora::session {

class SessionState;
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
// The AES-GCM key wrap: the wrapped key followed by its tag.
struct AesGcm {
    std::optional<std::uint64_t> tag_length_bits;
    std::optional<Bytes> iv;
    std::optional<Bytes> aad;
};
// The same, the 12-byte IV the HSM chose before the wrapped key.
struct AesGcmWithIv {
    std::optional<std::uint64_t> tag_length_bits;
    std::optional<Bytes> iv;
    std::optional<Bytes> aad;
};
}  // namespace wrap_mechanism
using WrapMechanism = std::variant<wrap_mechanism::AesNoPadding, wrap_mechanism::AesZeroPadding,
                                   wrap_mechanism::AesPkcs5Padding, wrap_mechanism::RsaAes, wrap_mechanism::RsaOaep,
                                   wrap_mechanism::RsaPkcs, wrap_mechanism::AesGcm, wrap_mechanism::AesGcmWithIv>;

// What wrap_key gives: the wrapped key, and for AesGcm the IV the HSM chose, which the
// unwrap needs beside it (AesGcmWithIv carries it in front of the wrapped key instead).
struct WrappedKey {
    Bytes wrapped_key;
    std::optional<Bytes> iv;
    friend bool operator==(const WrappedKey&, const WrappedKey&) = default;
};

struct WrapApprovals {
    std::optional<core::QuorumApproval> first;
    std::optional<core::QuorumApproval> second;
};

// Wraps keys with one mechanism and its fixed parameters; several wraps may run at once.
class WrapKeyContext {
public:
    virtual ~WrapKeyContext() = default;
    // Nothing is checked or sent before the result is awaited.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<Bytes, session::WrapKeyError>> wrap(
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

// The unwrap builder of one mechanism: its template, filled through `key`'s attribute
// template builder, was checked against that mechanism's table; only that mechanism's
// unwrap takes it.
template <core::UnwrapMechanism M>
struct MechanismUnwrapKeyBuilder {
    ProviderKeyBuilder key;
};
using RsaPkcsUnwrapKeyBuilder = MechanismUnwrapKeyBuilder<core::UnwrapMechanism::RsaPkcs>;
using RsaAesUnwrapKeyBuilder = MechanismUnwrapKeyBuilder<core::UnwrapMechanism::RsaAes>;
using RsaOaepUnwrapKeyBuilder = MechanismUnwrapKeyBuilder<core::UnwrapMechanism::RsaOaep>;
using AesCbcUnwrapKeyBuilder = MechanismUnwrapKeyBuilder<core::UnwrapMechanism::AesCbc>;
using AesGcmUnwrapKeyBuilder = MechanismUnwrapKeyBuilder<core::UnwrapMechanism::AesGcm>;

using WrapContextResult = std::expected<std::unique_ptr<WrapKeyContext>, session::WrapKeyContextError>;
using ShareUserNames = std::optional<std::vector<std::string>>;

// 42
class RsaAesWrapOperations {
public:
    virtual ~RsaAesWrapOperations() = default;
    // InvalidAesKeySize unless 256 bits, then UnsupportedMaskGenerationFunctionForDigest
    // unless the MGF1 hash is the OAEP hash.
    [[nodiscard]] virtual WrapContextResult create_rsa_aes_wrap_key_context(core::HashAlgorithm hash,
                                                                            core::HashAlgorithm mgf,
                                                                            std::uint64_t aes_key_bits) = 0;
    // Secret keys (AES, Triple-DES, generic), EC and RSA private keys.
    [[nodiscard]] virtual std::expected<RsaAesUnwrapKeyBuilder, session::UnwrapTargetError>
    create_rsa_aes_unwrap_key_builder(core::KeyType key_type, core::ObjectClass object_class,
                                      ShareUserNames share_users) = 0;
};

// 49
class RsaOaepWrapOperations {
public:
    virtual ~RsaOaepWrapOperations() = default;
    [[nodiscard]] virtual WrapContextResult create_rsa_oaep_wrap_key_context(core::HashAlgorithm hash,
                                                                             core::HashAlgorithm mgf) = 0;
    // Secret keys (AES, Triple-DES, generic) and EC private keys.
    [[nodiscard]] virtual std::expected<RsaOaepUnwrapKeyBuilder, session::UnwrapTargetError>
    new_rsa_oaep_unwrap_key_builder(core::KeyType key_type, core::ObjectClass object_class,
                                    ShareUserNames share_users) = 0;
};

// 50
class RsaPkcsWrapOperations {
public:
    virtual ~RsaPkcsWrapOperations() = default;
    [[nodiscard]] virtual std::unique_ptr<WrapKeyContext> create_rsa_pkcs_wrap_key_context() = 0;
    // Secret keys only: AES, Triple-DES, generic.
    [[nodiscard]] virtual std::expected<RsaPkcsUnwrapKeyBuilder, session::UnwrapTargetError>
    create_rsa_pkcs_unwrap_key_builder(core::KeyType key_type, core::ObjectClass object_class,
                                       ShareUserNames share_users) = 0;
};

// 5 and 57, with the RSA wrap families (42, 49, 50) the wrap and unwrap share.
class WrapKeyOperations : public RsaAesWrapOperations, public RsaOaepWrapOperations, public RsaPkcsWrapOperations {
public:
    virtual ~WrapKeyOperations() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<WrappedKey, session::WrapKeyError>> wrap_key(
        WrapMechanism mechanism, const HsmKey& wrapping_key, const HsmKey& key_to_wrap, WrapApprovals approvals) = 0;
    // AES key wrap contexts: no padding, PKCS#5 padding, zero padding.
    [[nodiscard]] virtual std::unique_ptr<WrapKeyContext> aes_no_padding_wrap_context() = 0;
    [[nodiscard]] virtual std::unique_ptr<WrapKeyContext> aes_pkcs5_padding_wrap_context() = 0;
    [[nodiscard]] virtual std::unique_ptr<WrapKeyContext> aes_zero_padding_wrap_context() = 0;
    // AES unwrap builders of the same three paddings, for a key type and object class.
    [[nodiscard]] virtual std::expected<AesUnwrapKeyBuilder, session::UnwrapTargetError> aes_no_padding_unwrap_key_builder(
        core::KeyType key_type, core::ObjectClass object_class, std::optional<std::vector<std::string>> share_users) = 0;
    [[nodiscard]] virtual std::expected<AesUnwrapKeyBuilder, session::UnwrapTargetError>
    aes_pkcs5_padding_unwrap_key_builder(core::KeyType key_type, core::ObjectClass object_class,
                                         std::optional<std::vector<std::string>> share_users) = 0;
    [[nodiscard]] virtual std::expected<AesUnwrapKeyBuilder, session::UnwrapTargetError>
    aes_zero_padding_unwrap_key_builder(core::KeyType key_type, core::ObjectClass object_class,
                                        std::optional<std::vector<std::string>> share_users) = 0;
    // The AES-CBC and AES-GCM unwrap builders, for the key types the AES unwraps take. The
    // AES-CBC command carries no share users: a builder given some is refused.
    [[nodiscard]] virtual std::expected<AesCbcUnwrapKeyBuilder, session::UnwrapTargetError> aes_cbc_unwrap_key_builder(
        core::KeyType key_type, core::ObjectClass object_class, ShareUserNames share_users) = 0;
    [[nodiscard]] virtual std::expected<AesGcmUnwrapKeyBuilder, session::UnwrapTargetError> aes_gcm_unwrap_key_builder(
        core::KeyType key_type, core::ObjectClass object_class, ShareUserNames share_users) = 0;
};

}  // namespace velmora::session
