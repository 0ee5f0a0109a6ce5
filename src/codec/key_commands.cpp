/*
 * Builds the HSM requests that generate and import keys, encrypt or decrypt key data and update
 * the server key cache, and reads the answers to key commands. Where a request takes attributes,
 * they are encoded with their nested templates into one byte template, the lengths are checked
 * against 32 bits, and views of the local buffers go to a marshaling builder, whose failures
 * become the operation's own error type. The process functions test the status in the message
 * header, then the code inside the payload, before they hand out a handle or data. Steps used by
 * several commands sit in the unnamed namespace, and no state is kept between calls.
 */
#include "codec/key_commands.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/error_payload.hpp"
#include "marshaling/binding_records.hpp"
#include "marshaling/byte_order.hpp"
#include "marshaling/key_template.hpp"
#include "marshaling/request_builder.hpp"
#include "marshaling/requests/key_generation_requests.hpp"
#include "marshaling/requests/key_import_requests.hpp"
#include "platform/log.hpp"
#include "utils/element.hpp"
#include "utils/format.hpp"

namespace velmora::codec {

namespace {

using core::Attribute;
using marshaling::FfiApiCallError;
using marshaling::HsmRequest;
using marshaling::HsmResponse;
using marshaling::SecretHsmRequest;
using platform::LogLevel;
using secret_alloc::SecretVec;
using MK = marshaling::MarshalingErrorKind;
using T = core::AttributeTag;

constexpr std::string_view kKeyLogTarget = "velmora_codec::key";
// Sent as key_kind in the by-kind key pair request, as is the RSA value below. ML-DSA pairs take a
// different request that is given no such field.
constexpr std::uint32_t kEcKeyKind = 3;
constexpr std::uint32_t kRsaKeyKind = 0;
constexpr std::array<std::uint8_t, 8> kDefaultIv = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};

#define VELMORA_UNHANDLED_RC "Unhandled return code received from ark1_api. Code: {:08X?}."
#define VELMORA_INVALID_ATTRIBUTE "Invalid attribute for Ark1. Attribute: {}, Error: {}"
#define VELMORA_INVALID_SUB_TEMPLATE "Invalid sub template {} for Ark1. Error: {}"

namespace key_pair {
using Kind = GenerateKeyPairRequestErrorKind;
// The fields given to an error fill the {} places of its row in order, so a text and the code that
// constructs the error have to change together. InvalidSubTemplate, for example, takes the sub
// template's name first and its cause second, which is how sub_template_error supplies them.
constexpr core::Row kRows[] = {
    VELMORA_ROW(ConversionToBufferFailed, "UX000: Failed to create Attribute request.", Yes, No),
    VELMORA_ROW(DataBufferTooLarge, "Data buffer too large for BDK key import request.", No, No),
    VELMORA_ROW(FfiUnhandledRc, "Unhandled return code received from ark1_api. Error: {}.", Yes, No),
    VELMORA_ROW(Internal, "Failed to create GenerateKeyPair request. Error: {}", Payload, Payload),
    VELMORA_ROW(InvalidAttribute, VELMORA_INVALID_ATTRIBUTE, Payload, Payload),
    VELMORA_ROW(InvalidSubTemplate, VELMORA_INVALID_SUB_TEMPLATE, Payload, Payload),
    VELMORA_ROW(TypeConversion, "Failed to convert data type into another type", No, No),
    VELMORA_ROW(TypeConversionTou32, "UX000: Failed to convert {} to u32", No, No),
    VELMORA_ROW(TypeConversionTousize, "UX000: Failed to convert {} to usize", No, No),
    VELMORA_ROW(UnsupportedKeyType, "Unsupported Key Type {}", No, No),
};
// The order check runs at compile time, so a table it rejects stops the build. Add or move a row
// together with its enumerator.
static_assert(core::rows_in_order(kRows));
}  // namespace key_pair

namespace import_key {
using Kind = ImportKeyRequestErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(DataBufferTooLarge, "Data buffer too large for key import request.", No, No),
    VELMORA_ROW(Internal, "Key import request creation failed with {}.", Yes, Payload),
    VELMORA_ROW(FfiUnhandledRc, VELMORA_UNHANDLED_RC, Yes, No),
    VELMORA_ROW(InvalidAttribute, VELMORA_INVALID_ATTRIBUTE, Payload, Payload),
    VELMORA_ROW(TypeConversionTou32, "UX000: Failed to convert {} to u32", No, No),
    VELMORA_ROW(KeyTypeNotSpecified, "Key type is not specified for import operation.", No, No),
    VELMORA_ROW(KeyTypeConversion, "Failed to convert key-type to u32.", No, No),
    VELMORA_ROW(UnsupportedAttribute, "Unsupported attribute for Ark1. Attribute: {}", No, No),
    VELMORA_ROW(InvalidSubTemplate, VELMORA_INVALID_SUB_TEMPLATE, Payload, Payload),
};
static_assert(core::rows_in_order(kRows));
}  // namespace import_key

namespace import_public {
using Kind = ImportPublicKeyRequestErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(DataBufferTooLarge, "Data buffer too large for key import request.", No, No),
    VELMORA_ROW(Internal, "Public key import request creation failed with {}.", Yes, Payload),
    VELMORA_ROW(FfiUnhandledRc, VELMORA_UNHANDLED_RC, Yes, No),
    VELMORA_ROW(InvalidAttribute, VELMORA_INVALID_ATTRIBUTE, Payload, Payload),
    VELMORA_ROW(UnsupportedAttribute, "Unsupported attribute for Ark1. Attribute: {}", No, No),
    VELMORA_ROW(InvalidSubTemplate, VELMORA_INVALID_SUB_TEMPLATE, Payload, Payload),
    VELMORA_ROW(TypeConversionTou32, "UX000: Failed to convert {} to u32", No, No),
    VELMORA_ROW(KeyTypeNotSpecified, "Key type is not specified for import operation.", No, No),
    VELMORA_ROW(InvalidKeyType, "Invalid key type specified for public key import.", No, No),
    VELMORA_ROW(KeyTypeConversion, "Failed to convert key-type to u32.", No, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace import_public

namespace padding {
using Kind = Pkcs5PaddingErrorKind;
constexpr core::Row kRows[] = {
    // The pad bytes are decrypted key material: the texts never show them.
    VELMORA_ROW(InvalidPadding, "Expected all padding bytes to equal the pad size. But the byte at {} was not.", No, No),
    VELMORA_ROW(InvalidPadSize, "Invalid pad size. Valid paddings are 1 through 8, inclusive.", No, No),
    VELMORA_ROW(InvalidLength, "Expected data length to be a non-zero multiple of eight, but was {}.", No, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace padding

namespace key_data_encryption {
using Kind = KeyDataEncryptionRequestErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(Padding, "PKCS5 padding error: {}.", Payload, Payload),
    VELMORA_ROW(DataBufferTooLarge, "Input data buffer length {} conversion to u32 failed.", No, No),
    VELMORA_ROW(CiphertextLengthConversion, "Ciphertext length {} conversion to u32 failed.", Yes, No),
    VELMORA_ROW(Internal, "Key encrypt request creation failed with {}.", Yes, Yes),
    VELMORA_ROW(FfiUnhandledRc, VELMORA_UNHANDLED_RC, Yes, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace key_data_encryption

namespace key_data_decryption {
using Kind = KeyDataDecryptionRequestErrorKind;
// Two rows are enough: create_key_data_decryption_request reports every builder failure as
// FfiUnhandledRc with the whole error as its cause, and the bare {} leaves the wording to that
// error.
constexpr core::Row kRows[] = {
    VELMORA_ROW(FfiUnhandledRc, "{}", Yes, No),
    VELMORA_ROW(DataBufferLen, "Data buffer size invalid, {} could not be converted.", No, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace key_data_decryption

#undef VELMORA_UNHANDLED_RC
#undef VELMORA_INVALID_ATTRIBUTE
#undef VELMORA_INVALID_SUB_TEMPLATE

// Held in 64 bits so that sizes and 64-bit sums are compared at full width, before a cast to
// uint32_t could cut them.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

void log_ffi(const FfiApiCallError& e) {
    platform::log(LogLevel::err, kKeyLogTarget, "HsmRequestFfiError: {}", e.debug());
}

bool is_unhandled(const FfiApiCallError& e) { return e.kind() == MK::FfiUnhandledRc; }

// Makes an owned copy of an error that is held by reference, so that a new error can keep it as
// its cause after the original is gone.
core::InnerErrorBox clone_box(const core::VelmoraInnerError& e) { return core::InnerErrorBox(e.clone()); }

// The first KeyType attribute of a list.
std::optional<core::KeyType> first_key_type(const std::vector<Attribute>& attributes) {
    // When a list repeats KeyType, the first entry decides the request. The later ones stay in the
    // list and go on to the template encoder with the rest.
    for (const auto& a : attributes) {
        if (const auto* k = a.get<T::KeyType>()) return *k;
    }
    return std::nullopt;
}

// A failed template as the error types with InvalidAttribute / UnsupportedAttribute /
// InvalidSubTemplate / Internal variants report it. `unsupported` is the variant an
// unsupported attribute takes (key pairs report it as an invalid attribute).
template <class E>
E template_error(const TemplateError& t, typename E::Kind invalid, typename E::Kind internal,
                 std::optional<typename E::Kind> unsupported) {
    // The attribute's own cause is carried over, and the template error around it is dropped. An
    // InvalidAttribute without an inner error matches neither this test nor the next and ends as
    // `internal`, with the whole template error as its cause.
    if (t.kind() == MK::InvalidAttribute && t.inner() != nullptr) {
        return E(invalid, {core::Field::text(t.text()), core::Field::cause(clone_box(*t.inner()))});
    }
    if (t.kind() == MK::UnsupportedAttribute) {
        if (unsupported) return E(*unsupported, {core::Field::text(t.text())});
        return E(invalid, {core::Field::text(t.text()), core::Field::cause(core::InnerErrorBox(t))});
    }
    return E(internal, {core::Field::cause(core::InnerErrorBox(t))});
}

// A template that grew beyond what any storage holds, as the error's Internal variant.
template <class E>
E template_too_large() {
    return E(E::Kind::Internal, {core::Field::cause(core::InnerErrorBox(TemplateError(MK::DataLengthTooLarge)))});
}

template <class E>
E sub_template_error(typename E::Kind kind, SubTemplateFailure f) {
    return E(kind, {core::Field::name(f.kind), core::Field::cause(std::move(f.error))});
}

// A builder's outcome; a failure becomes `unhandled` with its code or `internal` with the whole error.
template <class E, class Request>
std::expected<Request, E> outcome(std::expected<Request, FfiApiCallError> r, typename E::Kind unhandled,
                                  typename E::Kind internal, bool log) {
    if (r) return std::move(*r);
    if (log) log_ffi(r.error());
    // The code is taken before the last line moves the error away. An unhandled code is passed on
    // as a bare number, while other failures keep the whole error as their cause.
    if (is_unhandled(r.error())) return std::unexpected(E(unhandled, core::payload(r.error().code())));
    return std::unexpected(E(internal, {core::Field::cause(std::move(r.error()))}));
}

template <class E, marshaling::BuilderCall F>
std::expected<HsmRequest, E> build(F&& call, typename E::Kind unhandled, typename E::Kind internal, bool log) {
    return outcome<E>(marshaling::invoke_request_builder(std::forward<F>(call)), unhandled, internal, log);
}

// The same in secret memory, for requests whose key template may carry key material.
template <class E, marshaling::BuilderCall F>
std::expected<SecretHsmRequest, E> build_secret(F&& call, typename E::Kind unhandled, typename E::Kind internal,
                                                bool log) {
    return outcome<E>(marshaling::invoke_secret_request_builder(std::forward<F>(call)), unhandled, internal, log);
}

// The two failure texts are format strings that go through fmt::runtime, so the compiler does not
// check them. reader_failure is given two values, the response dump and the reader's error;
// failure is given one, the code from the payload. The two trace texts are logged as they are.
struct HandleAnswerTexts {
    std::string_view reader_failure;
    std::string_view after_reading;  // empty: no record
    std::string_view failure;
    std::string_view before_returning;  // empty: no record
};

// The fixed 24-byte answer of a command that creates one key.
std::expected<std::uint64_t, core::FirmwareError> key_handle_answer(const HsmResponse& response,
                                                                    const HandleAnswerTexts& texts) {
    // Success is reported twice, by the message header and by a code at the start of the payload,
    // and both have to pass. The header goes first, so a failed command returns its firmware error
    // and not a complaint about the shape of its payload.
    if (auto s = core::map_firmware_error(response.header.status); !s) return std::unexpected(s.error());
    auto record = utils::element_copy_from_bytes<std::array<std::uint8_t, kKeyHandleResponseSize>>(response.payload);
    if (!record) {
        platform::log(LogLevel::err, kKeyLogTarget, fmt::runtime(texts.reader_failure), marshaling::to_debug_string(response),
                      record.error().display());
        return std::unexpected(core::FirmwareError(core::FirmwareErrorKind::HsmResponseProcessing));
    }
    if (!texts.after_reading.empty()) platform::log(LogLevel::trace, kKeyLogTarget, "{}", texts.after_reading);
    const std::uint32_t code = marshaling::get_be<std::uint32_t>(*record, 0);
    if (auto c = core::map_firmware_error(code); !c) {
        platform::log(LogLevel::err, kKeyLogTarget, fmt::runtime(texts.failure), code);
        return std::unexpected(c.error());
    }
    if (!texts.before_returning.empty()) platform::log(LogLevel::trace, kKeyLogTarget, "{}", texts.before_returning);
    // The record is big-endian: a 32-bit code at offset 0 and the 64-bit handle in bytes 16 to 23.
    // If those eight bytes are zeros ending in 01 02, the handle is 258. Bytes 4 to 15 are not
    // looked at.
    return marshaling::get_be<std::uint64_t>(*record, 16);
}

// The checks and reads every key data answer shares, over a payload in any storage.
template <class E>
std::expected<std::span<const std::uint8_t>, E> key_data_answer(std::uint32_t status,
                                                                std::span<const std::uint8_t> p,
                                                                typename E::Kind firmware) {
    using K = typename E::Kind;
    // The kind for firmware failures is a parameter because the two error types name it
    // differently, FirmwareError and Firmware, while the two payload kinds have the same names in
    // both. The status is tested before the length, so a failed command with an empty payload
    // still reports its firmware error.
    if (auto s = core::map_firmware_error(status); !s) return std::unexpected(E(firmware, core::payload(s.error())));
    if (p.size() <= 15) return std::unexpected(E(K::PayloadMissingResponseHeader, core::payload(p.size())));
    utils::ByteCursor cursor(p);
    // Has to stay behind the length check above, as the header is dereferenced without a test of
    // its own.
    const auto header = marshaling::read_response_header(cursor);
    platform::log(LogLevel::trace, kKeyLogTarget, "Successfully processed response of key_data encryption.");
    if (auto c = core::map_firmware_error(header->ulResponseCode); !c) {
        return std::unexpected(E(firmware, core::payload(c.error())));
    }
    // Widened to 64 bits before 16 is added, so that a length near the 32-bit limit does not wrap
    // and pass the comparison below.
    const std::uint64_t n = header->ulBufferSize;
    platform::log(LogLevel::trace, kKeyLogTarget, "Encrypted key_data response length is {}", n);
    // For a 40-byte payload, n = 24 needs 40 bytes and passes, giving bytes 16 to 39; n = 32 needs
    // 48 and fails with 40 and 48 in the error. Bytes after the announced length are ignored.
    if (p.size() < n + 16) {
        return std::unexpected(E(K::PayloadMissingResponsePayload, core::payload(p.size(), n + 16)));
    }
    // A view into the caller's payload, not a copy. It has to be copied out before the response is
    // destroyed, as both callers do.
    return p.subspan(16, static_cast<std::size_t>(n));
}

std::expected<std::uint64_t, std::pair<bool, core::InnerErrorBox>> import_answer(const HsmResponse& response,
                                                                                  std::string_view done) {
    // first: whether the error is a firmware error (else a payload shape error)
    if (auto s = core::map_firmware_error(response.header.status); !s) {
        return std::unexpected(std::pair{true, core::InnerErrorBox(s.error())});
    }
    auto record = utils::element_copy_from_bytes<std::array<std::uint8_t, kKeyHandleResponseSize>>(response.payload);
    if (!record) return std::unexpected(std::pair{false, core::InnerErrorBox(std::move(record.error()))});
    // Tells that the record was read. Its code is tested next, so the line does not by itself mean
    // that the import succeeded.
    platform::log(LogLevel::trace, kKeyLogTarget, "{}", done);
    if (auto c = core::map_firmware_error(marshaling::get_be<std::uint32_t>(*record, 0)); !c) {
        return std::unexpected(std::pair{true, core::InnerErrorBox(c.error())});
    }
    return marshaling::get_be<std::uint64_t>(*record, 16);
}

template <class E>
std::expected<std::uint64_t, E> import_response(const HsmResponse& response, std::string_view done) {
    using K = typename E::Kind;
    if (auto s = core::map_firmware_error(response.header.status); !s) {
        return std::unexpected(E(K::FirmwareError, core::payload(s.error())));
    }
    // Tested here so that a short payload gets its own kind with the size found, ahead of the
    // reader's general failure in import_answer.
    if (response.payload.size() < kKeyHandleResponseSize) {
        return std::unexpected(E(K::PayloadMissingResponseHeader, core::payload(response.payload.size())));
    }
    // The status has already passed above, so a true flag coming back from here stands for the
    // code inside the record.
    auto r = import_answer(response, done);
    if (r) return *r;
    if (r.error().first) return std::unexpected(E(K::FirmwareError, {core::Field::value(std::move(r.error().second))}));
    return std::unexpected(E(K::ResponseProcessingFailed, {core::Field::cause(std::move(r.error().second))}));
}

// Fills the header by hand and makes the HsmRequest directly, without a request builder, which is
// why in_len is set here. It comes from kKeyCacheRecordSize, which has to equal the number of
// bytes that to_bytes() yields.
HsmRequest key_cache_request(std::uint8_t msg_type, std::uint16_t opcode, std::uint8_t op, std::uint64_t key_handle,
                             const std::vector<std::uint32_t>& node_ids) {
    platform::log(LogLevel::trace, kKeyLogTarget, "Successfully created the header for server key cache insertion.");
    const auto record = marshaling::new_key_sync_record(op, key_handle, node_ids).to_bytes();
    platform::log(LogLevel::trace, kKeyLogTarget, "Successfully created the payload for key cache operation.");
    marshaling::MessageHeader h{};
    h.in_len = static_cast<std::uint16_t>(kKeyCacheRecordSize);
    h.opcode = opcode;
    h.msg_type = msg_type;
    return HsmRequest(h, {}, Bytes(record.begin(), record.end()));
}

std::expected<HsmRequest, KeyCacheRequestError> key_cache(std::uint8_t msg_type, std::uint16_t opcode, std::uint8_t op,
                                                          std::uint64_t key_handle,
                                                          const std::vector<std::uint32_t>& node_ids) {
    // The count is checked before the record is made, because key_cache_request takes the list as
    // it comes. Exactly kKeySyncSlots ids still pass, and so does an empty list.
    if (node_ids.size() > marshaling::kKeySyncSlots) {
        platform::log(LogLevel::err, kKeyLogTarget, "Invalid node ID list provided for key handle: {}. node_id_list: {}",
                      key_handle, utils::debug(node_ids));
        return std::unexpected(KeyCacheRequestError(KeyCacheRequestErrorKind::InvalidNodeIdListParameter));
    }
    return key_cache_request(msg_type, opcode, op, key_handle, node_ids);
}

}  // namespace

// The tables are local to this translation unit, so these definitions are what joins each of them
// to its error type.
std::span<const core::Row> GenerateKeyPairRequestError::table() noexcept { return key_pair::kRows; }
std::span<const core::Row> ImportKeyRequestError::table() noexcept { return import_key::kRows; }
std::span<const core::Row> ImportPublicKeyRequestError::table() noexcept { return import_public::kRows; }
std::span<const core::Row> Pkcs5PaddingError::table() noexcept { return padding::kRows; }
std::span<const core::Row> KeyDataEncryptionRequestError::table() noexcept { return key_data_encryption::kRows; }
std::span<const core::Row> KeyDataDecryptionRequestError::table() noexcept { return key_data_decryption::kRows; }

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// an operation is added. A value outside the listed ones gives 0. The tombstone number is repeated
// as a literal in create_server_key_cache_tombstone_request; keep the two equal.
std::uint16_t key_cache_opcode(KeyCacheOperation op) noexcept {
    switch (op) {
        case KeyCacheOperation::GenerateSymmetricKey: return 0x17;
        case KeyCacheOperation::Unwrap: return 0xE2;
        case KeyCacheOperation::Derive: return 0x45;
        case KeyCacheOperation::SetAttribute: return 0x15;
        case KeyCacheOperation::Tombstone: return 0x2D;
    }
    return 0;
}

// ---------------------------------------------------------------- generation

std::expected<SecretHsmRequest, GenerateKeyPairRequestError> create_generate_key_pair_request(
    std::uint32_t session_handle, core::KeyType key_type, std::vector<Attribute> public_attributes,
    SubTemplateMap public_sub_templates, std::vector<Attribute> private_attributes,
    SubTemplateMap private_sub_templates, ShareUsers share_users) {
    using K = GenerateKeyPairRequestErrorKind;
    using E = GenerateKeyPairRequestError;
    // Picks the encoder for the key type. The default branch serves RSA, since the check below
    // turns away the remaining types before this lambda is first called.
    auto encode = [key_type](std::vector<Attribute> attrs, ShareUsers users) -> std::expected<TemplateBytes, TemplateError> {
        switch (key_type) {
            case core::KeyType::Ec:
                return marshaling::encode_ec_key_template(std::move(attrs), std::move(users), attribute_encoder);
            case core::KeyType::MlDsa:
                return marshaling::encode_mldsa_key_template(std::move(attrs), std::move(users), attribute_encoder);
            default: return encode_key_template(std::move(attrs), std::move(users));
        }
    };
    // Runs before anything is encoded, because neither the encoder choice above nor the key_kind
    // choice further down would notice another type: both would treat it as RSA.
    if (key_type != core::KeyType::Ec && key_type != core::KeyType::MlDsa && key_type != core::KeyType::Rsa) {
        return std::unexpected(E(K::UnsupportedKeyType, {core::Field::name(key_type)}));
    }
    // Encodes one half of the pair as a single template: the attributes first, then the nested
    // templates appended behind them. The public and the private half both go through it and so
    // follow the same rules.
    auto one = [&](std::vector<Attribute> attrs, SubTemplateMap subs, ShareUsers users) -> std::expected<TemplateBytes, E> {
        auto t = encode(std::move(attrs), std::move(users));
        if (!t) return std::unexpected(template_error<E>(t.error(), K::InvalidAttribute, K::Internal, std::nullopt));
        auto nested = encode_sub_templates(std::move(subs));
        if (!nested) return std::unexpected(sub_template_error<E>(K::InvalidSubTemplate, std::move(nested.error())));
        if (!t->extend_from_slice(nested->as_slice())) return std::unexpected(template_too_large<E>());
        return std::move(*t);
    };
    // share_users is copied for the public half and moved for the private one, so these two calls
    // cannot simply change places. The order also decides which error is seen when both halves are
    // bad: the public one.
    auto pub = one(std::move(public_attributes), std::move(public_sub_templates), share_users);
    if (!pub) return std::unexpected(std::move(pub.error()));
    auto priv = one(std::move(private_attributes), std::move(private_sub_templates), std::move(share_users));
    if (!priv) return std::unexpected(std::move(priv.error()));
    if (pub->size() > kU32Max) return std::unexpected(E(K::TypeConversionTou32, core::payload(pub->size())));
    if (priv->size() > kU32Max) return std::unexpected(E(K::TypeConversionTou32, core::payload(priv->size())));

    // The lambda borrows pub, priv and the arguments by reference, and the builder gets views of
    // the two templates, so they have to live until this call returns.
    auto r = marshaling::invoke_secret_request_builder([&](marshaling::AssembledRequest& out) {
        if (key_type == core::KeyType::MlDsa) {
            return marshaling::build_generate_key_pair_from_template_request({.session_handle = session_handle,
                                                                              .public_template = pub->as_slice(),
                                                                              .private_template = priv->as_slice(),
                                                                              .with_extra_area = false},
                                                                             out);
        }
        // ML-DSA has left above, so what is not EC here is RSA.
        return marshaling::build_generate_key_pair_by_kind_request(
            {.session_handle = session_handle,
             .key_kind = key_type == core::KeyType::Ec ? kEcKeyKind : kRsaKeyKind,
             .public_template = pub->as_slice(),
             .private_template = priv->as_slice()},
            out);
    });
    if (r) return std::move(*r);
    if (is_unhandled(r.error())) {
        // The code goes into the error as ready-made text with at least six hex digits, 31
        // becoming 0x00001F. outcome() passes it as a number instead.
        const std::string code = fmt::format("0x{:06X}", r.error().code());
        return std::unexpected(E(K::FfiUnhandledRc, {core::Field::rendered(code, code)}));
    }
    return std::unexpected(E(K::Internal, {core::Field::cause(std::move(r.error()))}));
}

std::expected<KeyPairHandles, core::FirmwareError> process_generate_key_pair_response(HsmResponse response) {
    if (auto s = core::map_firmware_error(response.header.status); !s) return std::unexpected(s.error());
    auto record = utils::element_copy_from_bytes<std::array<std::uint8_t, kKeyPairResponseSize>>(response.payload);
    if (!record) {
        platform::log(LogLevel::err, kKeyLogTarget, "Failed to process response of key pair generation. Response: {}. Error: {}",
                      marshaling::to_debug_string(response), record.error().display());
        return std::unexpected(core::FirmwareError(core::FirmwareErrorKind::HsmResponseProcessing));
    }
    platform::log(LogLevel::trace, kKeyLogTarget, "Successfully processed response of key pair generation.");
    const std::uint32_t code = marshaling::get_be<std::uint32_t>(*record, 0);
    if (auto c = core::map_firmware_error(code); !c) {
        platform::log(LogLevel::err, kKeyLogTarget, "HSM failed to generate key pair: {}.", code);
        return std::unexpected(c.error());
    }
    platform::log(LogLevel::trace, kKeyLogTarget, "Key Pair Generation successful.");
    // The initialisers are not in byte order: the first member is read at offset 24 and the second
    // at offset 16. Putting them in byte order would exchange the two handles for callers without
    // any error.
    return KeyPairHandles{marshaling::get_be<std::uint64_t>(*record, 24), marshaling::get_be<std::uint64_t>(*record, 16)};
}

std::expected<SecretHsmRequest, GenerateSymmetricKeyRequestError> create_generate_symmetric_key_request(
    std::uint32_t session_handle, std::vector<Attribute> attributes, SubTemplateMap sub_templates,
    ShareUsers share_users) {
    using K = codec::CreateGenerateSymmetricKeyRequestErrorKind;
    using E = GenerateSymmetricKeyRequestError;
    // Taken by value, so it stays valid after the attributes are moved into the encoder. id is
    // worked out ahead of the type check because the refusal names it.
    const auto key_type = first_key_type(attributes);
    if (!key_type) {
        platform::log(LogLevel::err, kKeyLogTarget, "Key type not specified for generate symmetric key operation.");
        return std::unexpected(E(K::KeyTypeNotSpecified));
    }
    const core::KeyTypeId id = core::to_key_type_id(*key_type);
    if (*key_type != core::KeyType::Aes && *key_type != core::KeyType::Des3 &&
        *key_type != core::KeyType::GenericSecret) {
        return std::unexpected(E(K::InvalidKeyType, {core::Field::name(id)}));
    }
    // Points into attributes, so it serves the range check below and must not be read once the
    // vector has been moved to the encoder. The first Size entry counts.
    const core::Attribute* size = nullptr;
    for (const auto& a : attributes) {
        if (a.tag() == T::Size) {
            size = &a;
            break;
        }
    }
    if (size == nullptr) {
        platform::log(LogLevel::err, kKeyLogTarget, "Key size not specified for generate symmetric key operation.");
        return std::unexpected(E(K::KeySizeNotSpecified));
    }
    // Just the range is tested. The builder is given no separate size; the value travels with the
    // other attributes into the template.
    if (*size->get<T::Size>() > kU32Max) return std::unexpected(E(K::KeySizeConversion));

    auto tmpl = encode_key_template_with_sub_templates(std::move(attributes), std::move(sub_templates),
                                                       std::move(share_users));
    if (!tmpl) {
        const auto& f = tmpl.error().fields();
        // Each case returns, and has to: after the switch tmpl->bytes is read, which needs a
        // successful result. AttributesToBuffer passes on the first field of the template error,
        // while the other two wrap the whole error, one as a value and one as a cause.
        switch (tmpl.error().kind()) {
            case TemplateBufferErrorKind::AttributesToBuffer:
                return std::unexpected(E(K::AttributesToBuffer, {f[0]}));
            case TemplateBufferErrorKind::SubTemplateToBuffer:
                return std::unexpected(E(K::SubTemplateToBuffer, {core::Field::value(core::InnerErrorBox(tmpl.error()))}));
            case TemplateBufferErrorKind::AttributeRequest:
                return std::unexpected(E(K::Internal, {core::Field::cause(core::InnerErrorBox(tmpl.error()))}));
        }
    }
    if (tmpl->bytes.size() > kU32Max) return std::unexpected(E(K::TypeConversionTou32, core::payload(tmpl->bytes.size())));
    platform::log(LogLevel::trace, kKeyLogTarget, "Successfully converted attributes to key-template buffer.");
    // The closing false turns off logging of builder failures, which the two import requests
    // switch on. The caller gets the error either way.
    return build_secret<E>(
        [&](marshaling::AssembledRequest& out) {
            return marshaling::build_generate_symmetric_key_request({.session_handle = session_handle,
                                                                     .key_type = static_cast<std::uint32_t>(id),
                                                                     .key_template = tmpl->bytes.as_slice()},
                                                                    out);
        },
        K::FfiUnhandledRc, K::Internal, false);
}

// ---------------------------------------------------------------- one new key handle

std::expected<std::uint64_t, core::FirmwareError> process_generate_symmetric_key_response(HsmResponse response) {
    // The texts are given by position: reader failure, trace after reading, failure code, trace
    // before returning. This command fills all four.
    return key_handle_answer(response, {"Failed to process response of symmetric key generation. Response: {}. Error: {}",
                                        "Successfully processed response of symmetric key generation.",
                                        "HSM failed to generate symmetric key: {}.",
                                        "Symmetric key generate response successful."});
}

// Reads the same 24-byte record as key generation. The two {} entries leave out the trace records,
// as they do for both derivations below.
std::expected<std::uint64_t, core::FirmwareError> process_unwrap_key_response(HsmResponse response) {
    return key_handle_answer(response, {"Failed to process unwrap key response. Response: {}. Error: {}", {},
                                        "HSM failed to unwrap key: {}.", {}});
}

std::expected<std::uint64_t, core::FirmwareError> process_ecdh_derive_response(HsmResponse response) {
    return key_handle_answer(response, {"Failed to process response of key derivation. Response: {}. Error: {}", {},
                                        "HSM failed to handle key derivation: {}.", {}});
}

std::expected<std::uint64_t, core::FirmwareError> process_sp800_108_derive_response(HsmResponse response) {
    return key_handle_answer(response,
                             {"Failed to process response of SP800-108 key derivation. Response: {}. Error: {}", {},
                              "HSM failed to handle SP800-108 key derivation: {}.", {}});
}

// ---------------------------------------------------------------- key data

std::expected<marshaling::SecretHsmRequest, KeyDataEncryptionRequestError> create_key_data_encryption_request(
    std::uint32_t session_handle, SecretVec key_bytes) {
    using K = KeyDataEncryptionRequestErrorKind;
    using E = KeyDataEncryptionRequestError;
    // Gives 1 to 8, never 0: 33 bytes get seven bytes of 07, and 32 bytes get a full block of 08,
    // so both become 40. Because padding is added in every case, remove_pkcs5_padding can read the
    // pad size from the last byte.
    const std::size_t pad = 8 - key_bytes.size() % 8;
    for (std::size_t i = 0; i < pad; ++i) {
        // Growing the buffer can fail. The size reported is the one reached so far, pad bytes
        // included.
        if (!key_bytes.push_back(static_cast<std::uint8_t>(pad))) {
            return std::unexpected(E(K::DataBufferTooLarge, core::payload(std::uint64_t{key_bytes.size()})));
        }
    }
    const std::uint64_t a = key_bytes.size();
    if (a > kU32Max) return std::unexpected(E(K::DataBufferTooLarge, core::payload(a)));
    // The output length is set 8 bytes above the input, 48 for a padded 40. The largest padded
    // size within 32 bits is 4294967288; it passes the check above and fails this one, as the sum
    // is 4294967296.
    if (a + 8 > kU32Max) return std::unexpected(E(K::CiphertextLengthConversion, core::payload(a + 8)));
    // The payload size is worked out from the padded length and handed over ahead of the lambda,
    // so the padding has to be finished by now. key_bytes is lent as a view and stays alive as the
    // parameter until the call returns.
    auto r = marshaling::invoke_secret_request_builder(
        marshaling::aes_key_wrap_payload_size(a), [&](marshaling::AssembledRequest& out) {
            return marshaling::build_secret_wrap_request({.session_handle = session_handle,
                                                          .data = key_bytes.as_slice(),
                                                          .output_length = static_cast<std::uint32_t>(a + 8)},
                                                         out);
        });
    if (r) return std::move(*r);
    log_ffi(r.error());
    if (is_unhandled(r.error())) return std::unexpected(E(K::FfiUnhandledRc, core::payload(r.error().code())));
    return std::unexpected(E(K::Internal, {core::Field::cause(std::move(r.error()))}));
}

std::expected<Bytes, KeyDataResponseError> process_key_data_encryption_response(HsmResponse response) {
    auto data = key_data_answer<KeyDataResponseError>(response.header.status, response.payload,
                                                      KeyDataResponseErrorKind::FirmwareError);
    if (!data) return std::unexpected(std::move(data.error()));
    // Copies the bytes out, since data points into response, which does not outlive this call.
    return Bytes(data->begin(), data->end());
}

std::expected<HsmRequest, KeyDataDecryptionRequestError> create_key_data_decryption_request(Bytes wrapped_key,
                                                                                            std::uint32_t session_handle) {
    using K = KeyDataDecryptionRequestErrorKind;
    if (wrapped_key.size() > kU32Max) {
        return std::unexpected(KeyDataDecryptionRequestError(K::DataBufferLen, core::payload(wrapped_key.size())));
    }
    // output_length repeats the wrapped length, whereas the encryption request adds 8. How many
    // bytes really came back is read from the answer's header by key_data_answer.
    auto r = marshaling::invoke_request_builder([&](marshaling::AssembledRequest& out) {
        return marshaling::build_aes_key_wrap_request({.session_handle = session_handle,
                                                       .wrapping_key = marshaling::kInternalWrappingKey,
                                                       .data = std::span<const std::uint8_t>(wrapped_key),
                                                       .iv = marshaling::kDefaultKeyWrapIv,
                                                       .output_length = static_cast<std::uint32_t>(wrapped_key.size()),
                                                       .direction = 0,
                                                       .mechanism = marshaling::kAesKeyWrapPadMechanism},
                                                      out);
    });
    if (r) return std::move(*r);
    return std::unexpected(KeyDataDecryptionRequestError(K::FfiUnhandledRc, {core::Field::cause(std::move(r.error()))}));
}

std::expected<SecretVec, Pkcs5PaddingError> remove_pkcs5_padding(SecretVec data) {
    using K = Pkcs5PaddingErrorKind;
    const std::size_t len = data.size();
    // With at least 8 bytes of data and a pad size of at most 8, the loop below cannot index in
    // front of the data. Empty input is refused here as well, since padded data has at least one
    // block.
    if (len < 8 || len % 8 != 0) return std::unexpected(Pkcs5PaddingError(K::InvalidLength, core::payload(len)));
    const auto bytes = data.as_slice();
    const std::uint8_t b = bytes[len - 1];
    if (b == 0 || b > 8) return std::unexpected(Pkcs5PaddingError(K::InvalidPadSize));
    // Walks back from the last byte, and the index reported counts from the end. Data ending in 05
    // 03 03 has b = 3: the first two steps match, and 05 fails with index 2.
    for (std::size_t i = 0; i < b; ++i) {
        if (bytes[len - 1 - i] != b) {
            return std::unexpected(Pkcs5PaddingError(K::InvalidPadding, core::payload(i)));
        }
    }
    // Shortens the buffer in place, so the plaintext is not copied again. Eight bytes of 08 are
    // padding alone and leave an empty result.
    data.truncate(len - b);
    return data;
}

std::expected<SecretVec, KeyDataDecryptionResponseError> process_key_data_decryption_response(
    marshaling::SecretHsmResponse response) {
    using K = KeyDataDecryptionResponseErrorKind;
    auto data = key_data_answer<KeyDataDecryptionResponseError>(response.header.status, response.payload.as_slice(),
                                                                K::Firmware);
    if (!data) return std::unexpected(std::move(data.error()));
    // The data is copied from the response into a SecretVec of its own, and the padding is removed
    // there. A padding failure reaches the caller as Internal with the padding error as its cause.
    auto plain = remove_pkcs5_padding(SecretVec::copy_of(*data));
    if (!plain) return std::unexpected(KeyDataDecryptionResponseError(K::Internal, {core::Field::cause(std::move(plain.error()))}));
    return std::move(*plain);
}

// ---------------------------------------------------------------- import

std::expected<SecretHsmRequest, ImportKeyRequestError> create_import_encrypted_key_request(
    std::uint32_t session_handle, Bytes encrypted_key, std::vector<Attribute> attributes, SubTemplateMap sub_templates,
    std::uint32_t import_form) {
    using K = ImportKeyRequestErrorKind;
    using E = ImportKeyRequestError;
    // Asks for the presence of a key type and does not look at its value, in contrast to the
    // public key import, which takes EC and RSA alone.
    if (!first_key_type(attributes)) {
        platform::log(LogLevel::err, kKeyLogTarget, "Key type not specified for import key operation.");
        return std::unexpected(E(K::KeyTypeNotSpecified));
    }
    // Entries, nested templates, then the access entry: this template keeps it last.
    auto tmpl = encode_key_template_attributes(attributes);
    if (!tmpl) return std::unexpected(template_error<E>(tmpl.error(), K::InvalidAttribute, K::Internal, K::UnsupportedAttribute));
    auto nested = encode_sub_templates(std::move(sub_templates));
    if (!nested) return std::unexpected(sub_template_error<E>(K::InvalidSubTemplate, std::move(nested.error())));
    if (!tmpl->extend_from_slice(nested->as_slice())) return std::unexpected(template_too_large<E>());
    // This request takes no share users, so the access entry is made here with the fixed value 1.
    auto access = encode_u8_text_attribute(1);
    if (!access) return std::unexpected(E(K::Internal, {core::Field::cause(std::move(access.error()))}));
    if (!tmpl->extend_from_slice(*access)) return std::unexpected(template_too_large<E>());
    platform::log(LogLevel::trace, kKeyLogTarget, "Successfully converted attributes to key-template buffer.");
    // Sizes are tested after encoding, so a bad attribute is reported ahead of an oversized key.
    if (encrypted_key.size() > kU32Max) return std::unexpected(E(K::DataBufferTooLarge));
    if (tmpl->size() > kU32Max) return std::unexpected(E(K::TypeConversionTou32, core::payload(tmpl->size())));
    return build_secret<E>(
        [&](marshaling::AssembledRequest& out) {
            // wrapped_key and key_template are views of the parameter and the local template, both
            // alive until the builder is done. import_form goes in unchanged as mode_value.
            return marshaling::build_import_encrypted_key_request({.session_handle = session_handle,
                                                                   .mode_value = import_form,
                                                                   .wrapped_key = encrypted_key,
                                                                   .iv = kDefaultIv,
                                                                   .mechanism = marshaling::kAesKeyWrapPadMechanism,
                                                                   .key_template = tmpl->as_slice(),
                                                                   .unwrapping_key = marshaling::kInternalWrappingKey},
                                                                  out);
        },
        K::FfiUnhandledRc, K::Internal, true);
}

std::expected<std::uint64_t, ImportKeyResponseError> process_import_encrypted_key_response(HsmResponse response) {
    return import_response<ImportKeyResponseError>(response, "Successfully processed response of import operation.");
}

std::expected<SecretHsmRequest, ImportPublicKeyRequestError> create_import_public_key_request(std::uint32_t session_handle,
                                                                                        Bytes public_key,
                                                                                        std::vector<Attribute> attributes,
                                                                                        SubTemplateMap sub_templates) {
    using K = ImportPublicKeyRequestErrorKind;
    using E = ImportPublicKeyRequestError;
    // A copy, so the encoder choice below does not depend on the attributes, which are moved in
    // the same statement.
    const auto key_type = first_key_type(attributes);
    if (!key_type) {
        platform::log(LogLevel::err, kKeyLogTarget, "Key type not specified for import key operation.");
        return std::unexpected(E(K::KeyTypeNotSpecified));
    }
    if (*key_type != core::KeyType::Ec && *key_type != core::KeyType::Rsa) return std::unexpected(E(K::InvalidKeyType));
    // EC attributes go through their own encoder, as in key pair generation. nullopt stands for
    // the share users, for which this import has no parameter.
    auto tmpl = *key_type == core::KeyType::Ec
                    ? marshaling::encode_ec_key_template(std::move(attributes), std::nullopt, attribute_encoder)
                    : encode_key_template(std::move(attributes), std::nullopt);
    if (!tmpl) return std::unexpected(template_error<E>(tmpl.error(), K::InvalidAttribute, K::Internal, K::UnsupportedAttribute));
    auto nested = encode_sub_templates(std::move(sub_templates));
    if (!nested) return std::unexpected(sub_template_error<E>(K::InvalidSubTemplate, std::move(nested.error())));
    if (!tmpl->extend_from_slice(nested->as_slice())) return std::unexpected(template_too_large<E>());
    platform::log(LogLevel::trace, kKeyLogTarget, "Successfully converted attributes to key-template buffer.");
    if (public_key.size() > kU32Max) return std::unexpected(E(K::DataBufferTooLarge));
    if (tmpl->size() > kU32Max) return std::unexpected(E(K::TypeConversionTou32, core::payload(tmpl->size())));
    return build_secret<E>(
        [&](marshaling::AssembledRequest& out) {
            return marshaling::build_import_public_key_request(
                {.session_handle = session_handle, .key_data = public_key, .key_template = tmpl->as_slice()}, out);
        },
        K::FfiUnhandledRc, K::Internal, true);
}

std::expected<std::uint64_t, ImportPublicKeyResponseError> process_import_public_key_response(HsmResponse response) {
    return import_response<ImportPublicKeyResponseError>(
        response, "Successfully processed response of public key import operation.");
}

// ---------------------------------------------------------------- server key cache

std::expected<HsmRequest, KeyCacheRequestError> create_server_key_cache_update_request(
    std::uint64_t key_handle, const std::vector<std::uint32_t>& node_ids, KeyCacheOperation operation) {
    // The 1 is the record's operation value; the tombstone request below sends 2 under another
    // message type. Passing KeyCacheOperation::Tombstone here gives opcode 0x2D as well, but with
    // the update message type and 1.
    return key_cache(kKeyCacheUpdateMessageType, key_cache_opcode(operation), 1, key_handle, node_ids);
}

std::expected<HsmRequest, KeyCacheRequestError> create_server_key_cache_tombstone_request(
    std::uint64_t key_handle, const std::vector<std::uint32_t>& node_ids) {
    // The literal opcode equals key_cache_opcode(KeyCacheOperation::Tombstone), and the node list
    // goes through the same length check as an update.
    return key_cache(kKeyCacheTombstoneMessageType, 0x2D, 2, key_handle, node_ids);
}

}  // namespace velmora::codec
