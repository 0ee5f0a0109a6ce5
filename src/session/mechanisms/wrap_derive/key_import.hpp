#pragma once
// Importing a key from material the caller holds. Secret and private material never
// reaches an HSM in clear: an HSM first encrypts it under a key of its own, then the
// encrypted material is imported; public keys are imported as they are. The key data
// lives in secret memory from its extraction until its command is sent, and each
// command goes through the request driver (a connection chosen per attempt). The common
// creation flow turns the new handle into a key object and removes it again after a
// later failure.

#include <cstdint>
#include <expected>
#include <map>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/attribute.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/keys/key_creation.hpp"
#include "session/records/key_builders.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kKeyImportBuilderLogTarget =
    "velmora_provider::ark1::session::key_management::import::key_import_builder_impl";
inline constexpr std::string_view kImportKeyInnerLogTarget =
    "velmora_provider::ark1::session::key_management::import::import_key_inner";
inline constexpr std::string_view kExtractKeyDataLogTarget =
    "velmora_provider::ark1::session::key_management::import::extract_key_data";

// What kind of key material an import carries.
enum class ImportKeyMode : std::uint8_t { RsaPrivateCrt, RsaPrivate, Symmetric, RsaPublic, EcPublic, EcPrivate };
[[nodiscard]] std::string_view name_of(ImportKeyMode mode) noexcept;

using ImportAttributeStore = std::map<core::AttributeTag, core::Attribute>;

// The import mode of an import operation mode; an RSA private template must hold either
// all eight components or exactly modulus and both exponents (else
// Attribute(IncompleteTemplate)); a mode that imports nothing is Provider(FunctionFailed).
[[nodiscard]] std::expected<ImportKeyMode, session::KeyCreationError> check_import_operation_mode(
    core::OperationMode mode, const ImportAttributeStore& store);

// The key format selector of the import command: 2 for an RSA key without its CRT
// components, 0 for the other encrypted imports; nothing for the public ones.
[[nodiscard]] std::optional<std::uint32_t> import_key_format(ImportKeyMode mode) noexcept;

// The key data of the mode, taken from the template: a symmetric Value; an RSA public
// modulus; PKCS#8 of a full RSA private key (its components must make one key); the
// modulus and the private exponent padded to its length (ModulusBits is set from the
// modulus length; the exponent must invert e); an EC point uncompressed (a point of the
// curve) or an Ed25519 raw public key; PKCS#8 of an EC or Ed25519 private key. Nothing
// has been sent when it fails.
[[nodiscard]] std::expected<secret_alloc::SecretVec, session::KeyCreationError> extract_key_data(
    ImportKeyMode mode, ImportAttributeStore& store);

// The creation step: the Ed25519 feature gate, the key data, then the key data encryption
// and the encrypted import, or the public import alone.
[[nodiscard]] boost::asio::awaitable<std::expected<CreatedObject, session::KeyCreationError>> import_key_inner(
    ImportKeyMode mode, CreationInput input);

// The builder of an import template (the seven Import modes): Session(SessionHandleInvalid)
// when its session is gone, Session(SessionReadOnly), Provider(OperationNotImplemented)
// with share users (an import shares nothing), Device(Disconnected) when no HSM is
// usable, else the creation flow's result.
[[nodiscard]] boost::asio::awaitable<std::expected<HsmKey, session::KeyCreationError>> import_key(
    ProviderKeyBuilder builder);

}  // namespace velmora::session
