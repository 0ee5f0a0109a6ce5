#include "codec/derive_commands.hpp"

#include <fmt/format.h>

#include "codec/sym_support.hpp"
#include "core/error_payload.hpp"
#include "marshaling/binding_records.hpp"
#include "marshaling/requests/derive_requests.hpp"

namespace velmora::codec {

using marshaling::AssembledRequest;
using marshaling::HsmRequest;
using marshaling::SecretHsmRequest;
using platform::LogLevel;
using namespace sym;

namespace {

namespace key_derivation {
using Kind = KeyDerivationRequestErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(TypeConversionToU32, "UX000: Failed to convert {} to u32", No, No),
    VELMORA_ROW(DeriveSymKeyArgsCreation, "Failed to derive symmetric key args.", No, No),
    VELMORA_ROW(UnsupportedAttribute, "Unsupported attribute: {}", No, No),
    VELMORA_ROW(InvalidAttribute, "Invalid attribute for Hsm. Attribute: {}, Error: {}", Payload, Payload),
    VELMORA_ROW(InvalidSubTemplate, "Invalid sub template {} for Hsm. Error: {}", Payload, Payload),
    VELMORA_ROW(Internal, "Key derivation request creation failed with {}.", Yes, Yes),
    VELMORA_ROW(FfiUnhandledRc, "Unhandled return code received when creating key derivation request. Error: {:08X?}.",
                Yes, No),
};
static_assert(core::rows_complete<Kind::FfiUnhandledRc>(kRows));
}  // namespace key_derivation

namespace sp800_108 {
using Kind = Sp800108DeriveRequestErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(TypeConversionToU32, "UX000: Failed to convert {} to u32", No, No),
    VELMORA_ROW(DeriveSymKeyArgsCreation, "Failed to create derive symmetric key args. Error: {}", No, No),
    VELMORA_ROW(InvalidAttribute, "Invalid attribute for Ark1. Attribute: {}, Error: {}", Payload, Payload),
    VELMORA_ROW(UnsupportedAttribute, "Unsupported attribute for Ark1. Attribute: {}", No, No),
    VELMORA_ROW(InvalidSubTemplate, "Invalid sub template {} for Ark1. Error: {}", Payload, Payload),
    VELMORA_ROW(Internal, "SP800-108 key derivation request creation failed with {}.", Yes, Yes),
    VELMORA_ROW(FfiUnhandledRc,
                "Unhandled return code received when creating SP800-108 key derivation request. Error: {:08X?}.", Yes,
                No),
    VELMORA_ROW(InvalidSp800_108Data, "The provided SP800-108 PRF data provided is invalid with error code: {}", No,
                No),
};
static_assert(core::rows_complete<Kind::InvalidSp800_108Data>(kRows));
}  // namespace sp800_108

// The template with its nested templates (never share users), its failure sorted into
// the derivation error `E`.
template <class E>
std::expected<EncodedTemplate, E> derive_template(std::vector<core::Attribute> attributes,
                                                  SubTemplateMap sub_templates) {
    using K = typename E::Kind;
    auto encoded = encode_key_template_with_sub_templates(std::move(attributes), std::move(sub_templates),
                                                          std::nullopt);
    if (encoded) return std::move(*encoded);
    auto f = sort_template_failure(encoded.error());
    switch (f.kind) {
        case TemplateFailure::Kind::InvalidAttribute: return std::unexpected(E(K::InvalidAttribute, f.fields));
        case TemplateFailure::Kind::UnsupportedAttribute: return std::unexpected(E(K::UnsupportedAttribute, f.fields));
        case TemplateFailure::Kind::SubTemplate: return std::unexpected(E(K::InvalidSubTemplate, f.fields));
        case TemplateFailure::Kind::Other: break;
    }
    return std::unexpected(caused_by<E>(K::Internal, std::move(*f.error)));
}

// The attribute count, then the template length, must fit 32 bits.
template <class E>
std::optional<E> template_sizes_fit(const EncodedTemplate& t) {
    using K = typename E::Kind;
    if (!fits_u32(t.attribute_count)) return numbered<E>(K::TypeConversionToU32, t.attribute_count);
    if (!fits_u32(t.bytes.size())) return numbered<E>(K::TypeConversionToU32, t.bytes.size());
    return std::nullopt;
}

marshaling::KdfType kdf_type_of(Sp800108Prf prf) noexcept {
    switch (prf) {
        case Sp800108Prf::HmacSha1: return marshaling::KdfType::hmac(core::DigestMechanism::DigestSha1);
        case Sp800108Prf::HmacSha224: return marshaling::KdfType::hmac(core::DigestMechanism::DigestSha224);
        case Sp800108Prf::HmacSha256: return marshaling::KdfType::hmac(core::DigestMechanism::DigestSha256);
        case Sp800108Prf::HmacSha384: return marshaling::KdfType::hmac(core::DigestMechanism::DigestSha384);
        case Sp800108Prf::HmacSha512: return marshaling::KdfType::hmac(core::DigestMechanism::DigestSha512);
        case Sp800108Prf::AesCmac: return marshaling::KdfType::aes_cmac();
    }
    return marshaling::KdfType::aes_cmac();
}

}  // namespace

std::span<const core::Row> KeyDerivationRequestError::table() noexcept { return key_derivation::kRows; }
std::span<const core::Row> Sp800108DeriveRequestError::table() noexcept { return sp800_108::kRows; }

std::expected<SecretHsmRequest, KeyDerivationRequestError> create_ecdh_derive_request(
    std::uint32_t session, std::uint64_t base_key, core::DigestMechanism kdf_digest,
    std::vector<core::Attribute> attributes, SubTemplateMap sub_templates, std::span<const std::uint8_t> peer_point,
    std::optional<Bytes> shared_info) {
    using E = KeyDerivationRequestError;
    using K = E::Kind;
    auto args = marshaling::new_ecdh_kdf_params(session, base_key, kdf_digest, Bytes(peer_point.begin(), peer_point.end()),
                                                std::move(shared_info));
    if (!args) return std::unexpected(holding<E>(K::DeriveSymKeyArgsCreation, std::move(args.error())));
    auto tmpl = derive_template<E>(std::move(attributes), std::move(sub_templates));
    if (!tmpl) return std::unexpected(std::move(tmpl.error()));
    if (auto e = template_sizes_fit<E>(*tmpl)) return std::unexpected(std::move(*e));

    marshaling::DeriveKeyRecord rec;
    rec.session_handle = args->session_handle;
    rec.base_key = args->base_key_handle;
    rec.mechanism = args->kdf;
    rec.label = present(args->shared_data);
    rec.public_data = std::span<const std::uint8_t>(args->peer_public_key);
    const auto count = static_cast<std::uint32_t>(tmpl->attribute_count);
    return run_secret_builder<E>(
        [&](AssembledRequest& r) {
            return marshaling::build_derive_key_request(
                {.record = &rec, .tmpl = tmpl->bytes.as_slice(), .attribute_count = count}, r);
        },
        kDeriveLogTarget, "{}", false, K::FfiUnhandledRc, K::Internal);
}

std::expected<SecretHsmRequest, Sp800108DeriveRequestError> create_sp800_108_derive_request(
    std::uint32_t session, std::uint64_t base_key, Sp800108Prf prf, Sp800108Parameters parameters,
    std::vector<core::Attribute> attributes, SubTemplateMap sub_templates) {
    using E = Sp800108DeriveRequestError;
    using K = E::Kind;
    const auto kdf = kdf_type_of(prf);
    marshaling::DeriveKeyRecord rec;
    // The records own the byte strings the request reads.
    std::optional<marshaling::Sp800108Params> counter;
    std::optional<marshaling::Sp800108FixedInputParams> fixed;
    if (auto* c = std::get_if<Sp800108CounterForm>(&parameters)) {
        auto args = marshaling::new_sp800_108_params(session, base_key, kdf, std::move(c->label), std::move(c->context),
                                                     c->counter_width, c->dkm_width, c->form);
        if (!args) return std::unexpected(holding<E>(K::DeriveSymKeyArgsCreation, std::move(args.error())));
        counter = std::move(*args);
        rec.session_handle = counter->session_handle;
        rec.base_key = counter->base_key_handle;
        rec.counter_width = counter->counter_width;
        rec.kdf_variant = counter->option;
        rec.dkm_width = counter->dkm_width;
        rec.mechanism = counter->prf;
        rec.label = std::span<const std::uint8_t>(counter->label);
        rec.context = std::span<const std::uint8_t>(counter->context);
    } else {
        auto& f = std::get<Sp800108FixedInfoForm>(parameters);
        auto args = marshaling::new_sp800_108_fixed_input_params(session, base_key, kdf, std::move(f.fixed_info),
                                                                 f.counter_width, f.value);
        if (!args) return std::unexpected(holding<E>(K::DeriveSymKeyArgsCreation, std::move(args.error())));
        fixed = std::move(*args);
        rec.session_handle = fixed->session_handle;
        rec.base_key = fixed->base_key_handle;
        rec.counter_width = fixed->counter_width;
        rec.mechanism = fixed->prf;
        rec.fixed_input = std::span<const std::uint8_t>(fixed->fixed_input);
        rec.fixed_info_word = fixed->further_value;
    }
    auto tmpl = derive_template<E>(std::move(attributes), std::move(sub_templates));
    if (!tmpl) return std::unexpected(std::move(tmpl.error()));
    if (auto e = template_sizes_fit<E>(*tmpl)) return std::unexpected(std::move(*e));

    const auto count = static_cast<std::uint32_t>(tmpl->attribute_count);
    auto r = marshaling::invoke_secret_request_builder([&](AssembledRequest& a) {
        return marshaling::build_derive_key_request(
            {.record = &rec, .tmpl = tmpl->bytes.as_slice(), .attribute_count = count}, a);
    });
    if (r) return std::move(*r);
    if (is_unhandled_rc(r.error())) {
        const std::uint32_t code = r.error().code();
        if (code == marshaling::rc::kInvalidArguments) {
            return std::unexpected(E(K::InvalidSp800_108Data,
                                     {core::Field::rendered(fmt::format("0x{:06X}", code), std::to_string(code))}));
        }
        return std::unexpected(numbered<E>(K::FfiUnhandledRc, code));
    }
    return std::unexpected(caused_by<E>(K::Internal, std::move(r.error())));
}

}  // namespace velmora::codec
