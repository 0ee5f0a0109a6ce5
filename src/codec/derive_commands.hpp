#pragma once
// Key derivation commands (0x45): ECDH with an X9.63 key derivation function, and the
// counter-mode key-based derivation of NIST SP 800-108 with an HMAC (or, in the
// fixed-input form, AES-CMAC) as PRF. The answer (the new key's handle) is read by the
// key management parsers.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/attribute_encoding.hpp"
#include "core/attribute.hpp"
#include "core/error_catalog.hpp"
#include "core/value_types.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/secret_packet.hpp"

namespace velmora::codec {

inline constexpr std::string_view kDeriveLogTarget = "velmora_codec::key_mgmt::derive";

using marshaling::Bytes;

VELMORA_CATALOG_ERROR(KeyDerivationRequestError, TypeConversionToU32 /* number */,
                      DeriveSymKeyArgsCreation /* argument error, not shown */, UnsupportedAttribute /* attribute */,
                      InvalidAttribute /* attribute, inner */, InvalidSubTemplate /* sub-template kind, inner */,
                      Internal /* inner */, FfiUnhandledRc /* code */);
VELMORA_CATALOG_ERROR(Sp800108DeriveRequestError, TypeConversionToU32 /* number */,
                      DeriveSymKeyArgsCreation /* argument error */, InvalidAttribute /* attribute, inner */,
                      UnsupportedAttribute /* attribute */, InvalidSubTemplate /* sub-template kind, inner */,
                      Internal /* inner */, FfiUnhandledRc /* code */, InvalidSp800_108Data /* code */);

// The pseudo-random function of SP 800-108: the five HMACs, or AES-CMAC (accepted only
// by the fixed-input form).
enum class Sp800108Prf : std::uint8_t { HmacSha1, HmacSha224, HmacSha256, HmacSha384, HmacSha512, AesCmac };

// Forms 0 and 1: label and context; the form number plus one travels as the variant.
struct Sp800108CounterForm {
    std::uint8_t form = 0;
    Bytes label;
    Bytes context;
    std::uint64_t counter_width = 32;  // bits
    std::uint64_t dkm_width = 32;      // bits
};
// Form 2: the encoded fixed input, passed on with a further 32-bit value.
struct Sp800108FixedInfoForm {
    Bytes fixed_info;
    std::uint64_t counter_width = 32;
    std::uint32_t value = 0;
};
using Sp800108Parameters = std::variant<Sp800108CounterForm, Sp800108FixedInfoForm>;

// Both requests are built in secret memory: their key templates may carry key material.

// `kdf_digest` selects the X9.63 KDF (SHA-1 .. SHA-512). The peer point must not be
// empty.
[[nodiscard]] std::expected<marshaling::SecretHsmRequest, KeyDerivationRequestError> create_ecdh_derive_request(
    std::uint32_t session, std::uint64_t base_key, core::DigestMechanism kdf_digest,
    std::vector<core::Attribute> attributes, SubTemplateMap sub_templates, std::span<const std::uint8_t> peer_point,
    std::optional<Bytes> shared_info);

[[nodiscard]] std::expected<marshaling::SecretHsmRequest, Sp800108DeriveRequestError> create_sp800_108_derive_request(
    std::uint32_t session, std::uint64_t base_key, Sp800108Prf prf, Sp800108Parameters parameters,
    std::vector<core::Attribute> attributes, SubTemplateMap sub_templates);

}  // namespace velmora::codec
