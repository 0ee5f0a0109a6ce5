#pragma once
// What CreatePersistedKey decides before it touches the provider: the flag word, the
// algorithm name, the key name, and the two attribute templates a key in progress
// carries until it is finalised. Pure functions; the caller logs and maps the errors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/attribute.hpp"
#include "core/value_types.hpp"
#include "marshaling/requests/key_import_requests.hpp"
#include "platform/cng.hpp"

namespace velmora::ksp {

// The algorithms a key can be created with, by their CNG names.
enum class CreateAlgorithm : std::uint8_t { Rsa, EcdsaP256, EcdsaP384, EcdsaP521 };

// Machine key, silent and overwrite; nothing else is accepted.
inline constexpr platform::DWORD kCreateAllowedFlags =
    platform::NCRYPT_MACHINE_KEY_FLAG | platform::NCRYPT_SILENT_FLAG | platform::NCRYPT_OVERWRITE_KEY_FLAG;

[[nodiscard]] constexpr bool create_flags_valid(platform::DWORD flags) noexcept {
    return (flags & ~kCreateAllowedFlags) == 0;
}

// Exact, case-sensitive match of "RSA", "ECDSA_P256", "ECDSA_P384" or "ECDSA_P521".
[[nodiscard]] std::optional<CreateAlgorithm> parse_create_algorithm(std::string_view name) noexcept;

// The key type the algorithm's key pair has.
[[nodiscard]] core::KeyType key_type_of(CreateAlgorithm algorithm) noexcept;

// The longest key name, in UTF-8 bytes. A key reaches the other HSMs of its cluster as
// a masked object, which carries the key's Id and Label, both the name: a name whose two
// copies alone exceed the largest masked object an insertion carries can never be copied.
inline constexpr std::size_t kMaxKeyNameBytes = marshaling::kMaxInsertableMaskedObject / 2;

// Why a key name is refused: the ERROR text the caller logs before reporting an
// invalid key id. Nothing when the name is acceptable.
[[nodiscard]] std::optional<std::string> key_id_refusal(std::string_view name);

// The private and public templates of a new key pair. A name becomes its Id and Label
// and makes the key a token key; without one both are empty and the pair is a session pair.
struct NewKeyTemplates {
    std::vector<core::Attribute> private_template;
    std::vector<core::Attribute> public_template;
};
[[nodiscard]] NewKeyTemplates build_key_templates(CreateAlgorithm algorithm, const std::optional<std::string>& name);

// The DER object identifier a curve algorithm puts in EcParams; empty for RSA.
[[nodiscard]] std::vector<std::uint8_t> curve_oid_der(CreateAlgorithm algorithm);

}  // namespace velmora::ksp
