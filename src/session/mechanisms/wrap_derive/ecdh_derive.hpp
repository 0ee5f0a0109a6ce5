#pragma once
// Elliptic-curve Diffie-Hellman with an EC private key the HSMs hold. The HSM either
// derives the new key itself with the ANSI X9.63 KDF, or only multiplies the peer's point
// by the private scalar and the host takes the product's x-coordinate as the shared
// secret: handed back raw (point multiplication), or hashed and cut to the key size of a
// template and imported as a new key. The host paths are off unless the cluster's options
// allow them, and the product and every secret made from it stay in secret memory. The
// base key must allow Derive before anything is sent for it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/attribute.hpp"
#include "core/value_types.hpp"
#include "encoding/ec_curve.hpp"
#include "encoding/ec_point.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/core/session_state.hpp"
#include "session/keys/key_creation.hpp"
#include "session/mechanisms/wrap_derive/ecdh_conversions.hpp"
#include "session/mechanisms/wrap_derive/ecdh_types.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_builders.hpp"

namespace velmora::session {

inline constexpr std::string_view kEcdhDeriveLogTarget = session::kEcdhKdfLogTarget;
inline constexpr std::string_view kDeriveCheckLogTarget = "velmora_provider::ark1::session::key_management::derive";

// A coordinate's length on the wire: the curve's coordinate length rounded up to eight.
[[nodiscard]] std::size_t ec_point_field_length(encoding::CurveId curve) noexcept;

// The cluster's ecdh_without_kdf option: Provider(OperationNotImplemented) when it is off,
// Device(Disconnected) when the provider is gone.
[[nodiscard]] std::expected<void, session::EcdhDeriveError> check_ecdh_without_kdf_enabled(
    const BreltonSessionInternal& session);

// The base key's Derive attribute: false is KeyUsage(KeyFunctionNotPermitted); a failed
// read Provider(InternalError), or the read's own provider error; another attribute
// returned Provider(FunctionFailed).
template <class Op>
[[nodiscard]] boost::asio::awaitable<std::expected<void, Op>> check_derive_attribute(
    const BreltonSessionInternal& session, HsmKey base_key);

// Both halves of the answer must be a field long; each is cut to the coordinate.
// Otherwise Provider(FunctionFailed) after an ERROR line.
[[nodiscard]] std::expected<PointProduct, session::EcdhDeriveError> check_point_multiplication_result(
    secret_alloc::SecretVec x, secret_alloc::SecretVec y, encoding::CurveId curve);

// The peer point as uncompressed octets (0x04, x, y) of the curve; a point that cannot be
// decoded or is not on the curve is refused.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, core::InnerErrorBox> decode_peer_point(encoding::CurveId curve,
                                                                                             const PeerPoint& peer);

// Cuts the secret to the template's key size in bytes (24 for a Triple-DES key): no
// KeyType or Size IncompleteTemplate, a secret too short InvalidAttributeValue(Size).
[[nodiscard]] std::expected<void, core::AttributeTemplateError> truncate_to_template_key_size(
    secret_alloc::SecretVec& secret, std::span<const core::Attribute> template_attributes);

// The product of the peer point and the base key's private scalar, computed on an HSM
// holding the key. The peer point is decoded once; every attempt builds the request anew.
[[nodiscard]] boost::asio::awaitable<std::expected<PointProduct, session::EcdhDeriveError>>
ecdh_point_multiplication_driver(const BreltonSessionInternal& session, HsmKey base_key, encoding::CurveId curve,
                                 PeerPoint peer);

// The session operation: the option, the base key's curve, its Derive attribute, then
// the multiplication.
[[nodiscard]] boost::asio::awaitable<std::expected<PointProduct, session::EcdhDeriveError>> ec_point_multiplication(
    const BreltonSessionInternal& session, HsmKey base_key, PeerPoint peer);

// What the derivation hands to its creation step.
struct EcdhDerivation {
    HsmKey base_key;
    encoding::CurveId curve{};
    EcdhDeriveParams params;
};

// The host branch (DigestKdf, NoKdf): the x-coordinate, the shared data appended, hashed
// for DigestKdf, cut to the template's size and imported as the new key's Value.
[[nodiscard]] boost::asio::awaitable<std::expected<CreatedObject, session::EcdhKeyDerivationError>>
derive_by_point_multiplication(const EcdhDerivation& derivation, CreationInput input);

// The creation step: the host branch, or the HSM's ECDH with the X9.63 KDF.
[[nodiscard]] boost::asio::awaitable<std::expected<CreatedObject, session::EcdhKeyDerivationError>> derive_key_inner(
    const EcdhDerivation& derivation, CreationInput input);

// The derivation operation of a DeriveAesKey, DeriveDes3Key or DeriveGenericSecretKey
// builder. Nothing is sent for the derivation before the session, the base key's curve,
// the gate of the KDF and the base key's Derive attribute have passed; a key made on an
// HSM is removed again when a later step fails.
[[nodiscard]] boost::asio::awaitable<std::expected<HsmKey, session::EcdhKeyDerivationError>> ecdh_derive_key(
    ProviderKeyBuilder builder, HsmKey base_key, EcdhDeriveParams params);

}  // namespace velmora::session
