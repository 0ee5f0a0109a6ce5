#include "codec/mldsa_commands.hpp"

#include <array>

#include "codec/asym_support.hpp"
#include "core/return_codes.hpp"
#include "marshaling/byte_order.hpp"
#include "marshaling/requests/asym_fields.hpp"
#include "marshaling/requests/mldsa_requests.hpp"

namespace velmora::codec {

using asym::LogLevel;
using marshaling::AssembledRequest;
using marshaling::Bytes;
using marshaling::HsmRequest;
using marshaling::HsmResponse;
using marshaling::MarshalingError;
using marshaling::MarshalingErrorKind;
using platform::log;
namespace ma = marshaling::asym;

namespace {

namespace sign_init_request {
using Kind = MldsaSignInitRequestErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(Internal, "ML-DSA sign init request creation failed with {}", Payload, Payload),
    VELMORA_ROW(KeyTypeConversion, "Failed to convert KeyType to u32", Yes, No),
    VELMORA_ROW(MessageLengthConversion, "Failed to convert message length to u32", No, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace sign_init_request

namespace mldsa_sign_init {
using Kind = MldsaSignInitErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(PayloadProcessing, "{}", Payload, Payload),
    VELMORA_ROW(FirmwareError, "{}", Payload, Payload),
    VELMORA_ROW(UnexpectedSignSuccess, "Unexpected success received for ML-DSA sign init", Yes, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace mldsa_sign_init

const std::array<std::uint8_t, 1> kOneZero{};

MarshalingError short_payload(std::size_t have, std::size_t need) {
    return MarshalingError::with_values(MarshalingErrorKind::PayloadLengthInvalid, have, need);
}

// The signature length of the 48-byte record at the start of `payload` (already
// known to be long enough): little-endian, as the HSM writes it.
std::uint32_t record_signature_length(std::span<const std::uint8_t> payload) {
    return marshaling::get_le<std::uint32_t>(payload, kMldsaSignatureLengthOffset);
}

}  // namespace

std::span<const core::Row> MldsaSignInitRequestError::table() noexcept { return sign_init_request::kRows; }
std::span<const core::Row> MldsaSignInitError::table() noexcept { return mldsa_sign_init::kRows; }

// The builder return codes that stand for a sign request error of its own.
constexpr support::ReturnCodeRow<MldsaSignRequestError::Kind> kMldsaSignCodes[] = {
    {ma::kRcInvalidHashLength, MldsaSignRequestError::Kind::DataBufferLengthInvalid},
};

std::expected<HsmRequest, MldsaSignRequestError> create_mldsa_sign_request(std::uint32_t session_handle,
                                                                           std::uint64_t key_handle, Bytes data,
                                                                           std::uint32_t signature_length,
                                                                           MldsaInterface interface) {
    using E = MldsaSignRequestError;
    if (data.size() >= asym::kU32Limit) {
        log(LogLevel::err, kMldsaLogTarget, "Data buffer length {} exceeds maximum size for ML-DSA sign", data.size());
        return std::unexpected(asym::unit<E>(E::Kind::DataBufferTooLarge));
    }
    Bytes signature(signature_length);
    auto r = marshaling::invoke_request_builder([&](AssembledRequest& a) {
        return marshaling::mldsa_sign_request({.key_handle = key_handle,
                                               .variant = marshaling::kMldsaVariant1,
                                               .session_handle = session_handle,
                                               .data = ma::ByteView(data),
                                               .data_length = static_cast<std::uint32_t>(data.size()),
                                               .signature = ma::OptOutput(signature),
                                               .signature_capacity = signature_length,
                                               .prehash_mode = static_cast<std::uint8_t>(interface)},
                                              a);
    });
    if (r) return std::move(*r);
    if (auto k = support::kind_for_code(r.error(), kMldsaSignCodes)) return std::unexpected(asym::unit<E>(*k));
    return std::unexpected(asym::caused_by<E>(E::Kind::Internal, std::move(r.error())));
}

constexpr support::ReturnCodeRow<MldsaVerifyRequestError::Kind> kMldsaVerifyCodes[] = {
    {ma::kRcInvalidHashLength, MldsaVerifyRequestError::Kind::DataBufferLengthInvalid},
};

std::expected<HsmRequest, MldsaVerifyRequestError> create_mldsa_verify_request(std::uint32_t session_handle,
                                                                               std::uint64_t key_handle, Bytes data,
                                                                               Bytes signature,
                                                                               MldsaInterface interface) {
    using E = MldsaVerifyRequestError;
    if (data.size() >= asym::kU32Limit)
        return std::unexpected(asym::numbered<E>(E::Kind::DataBufferTooLarge, data.size()));
    if (signature.size() >= asym::kU32Limit)
        return std::unexpected(asym::numbered<E>(E::Kind::SignatureTooLarge, signature.size()));
    auto r = marshaling::invoke_request_builder([&](AssembledRequest& a) {
        return marshaling::mldsa_verify_request({.key_handle = key_handle,
                                                 .variant = marshaling::kMldsaVariant1,
                                                 .session_handle = session_handle,
                                                 .data = ma::ByteView(data),
                                                 .data_length = static_cast<std::uint32_t>(data.size()),
                                                 .signature = ma::ByteView(signature),
                                                 .signature_length = static_cast<std::uint32_t>(signature.size()),
                                                 .prehash_mode = static_cast<std::uint8_t>(interface)},
                                                a);
    });
    if (r) return std::move(*r);
    if (auto k = support::kind_for_code(r.error(), kMldsaVerifyCodes)) return std::unexpected(asym::unit<E>(*k));
    return std::unexpected(asym::caused_by<E>(E::Kind::Internal, std::move(r.error())));
}

std::expected<HsmRequest, MldsaSignInitRequestError> create_mldsa_sign_init_request(std::uint32_t session_handle,
                                                                                   std::uint64_t key_handle) {
    auto r = marshaling::invoke_request_builder([&](AssembledRequest& a) {
        return marshaling::mldsa_sign_request({.key_handle = key_handle,
                                               .variant = marshaling::kMldsaVariant1,
                                               .session_handle = session_handle,
                                               .data = ma::ByteView(kOneZero),
                                               .data_length = 1},
                                              a);
    });
    if (r) return std::move(*r);
    return std::unexpected(
        asym::caused_by<MldsaSignInitRequestError>(MldsaSignInitRequestError::Kind::Internal, std::move(r.error())));
}

std::expected<HsmRequest, MldsaVerifyInitRequestError> create_mldsa_verify_init_request(std::uint32_t session_handle,
                                                                                       std::uint64_t key_handle) {
    auto r = marshaling::invoke_request_builder([&](AssembledRequest& a) {
        return marshaling::mldsa_verify_request({.key_handle = key_handle,
                                                 .variant = marshaling::kMldsaVariant1,
                                                 .session_handle = session_handle,
                                                 .data = ma::ByteView(kOneZero),
                                                 .data_length = 1,
                                                 .signature = ma::ByteView(kOneZero),
                                                 .signature_length = 1,
                                                 .extra_flag = 1},
                                                a);
    });
    if (r) return std::move(*r);
    return std::unexpected(asym::caused_by<MldsaVerifyInitRequestError>(MldsaVerifyInitRequestError::Kind::Internal,
                                                                        std::move(r.error())));
}

std::expected<Bytes, MldsaSignResponseError> process_mldsa_sign_response(HsmResponse response) {
    using E = MldsaSignResponseError;
    if (auto status = core::map_firmware_error(response.header.status); !status)
        return std::unexpected(asym::holding<E>(E::Kind::FirmwareError, status.error()));
    const Bytes payload = std::move(response.payload);
    log(LogLevel::trace, kMldsaLogTarget, "Processing ML-DSA signature response payload");
    if (payload.size() < kMldsaSignatureRecordSize)
        return std::unexpected(
            asym::caused_by<E>(E::Kind::PayloadProcessing, short_payload(payload.size(), kMldsaSignatureRecordSize)));
    const std::uint32_t length = record_signature_length(payload);
    log(LogLevel::trace, kMldsaLogTarget, "Parsed signature length value is {}", length);
    // A record that announces no signature is no signature.
    if (length == 0) return std::unexpected(asym::unit<E>(E::Kind::ResponseHeaderParsingFailed));
    const std::uint64_t need = std::uint64_t{kMldsaSignatureRecordSize} + length;
    if (payload.size() < need)
        return std::unexpected(asym::caused_by<E>(E::Kind::PayloadProcessing, short_payload(payload.size(), need)));
    log(LogLevel::trace, kMldsaLogTarget, "Parsed signature payload length is {}", length);
    return Bytes(payload.begin() + kMldsaSignatureRecordSize,
                 payload.begin() + static_cast<std::ptrdiff_t>(need));
}

std::expected<std::uint32_t, MldsaSignInitError> process_mldsa_sign_init_response(HsmResponse response) {
    using E = MldsaSignInitError;
    const auto status = core::map_firmware_error(response.header.status);
    if (status) return std::unexpected(asym::unit<E>(E::Kind::UnexpectedSignSuccess));
    switch (status.error().kind()) {
        case core::FirmwareErrorKind::InvalidLength:
            log(LogLevel::trace, kMldsaLogTarget,
                "Received invalid length error from firmware. Key can be used for sign. Inner error: {}",
                status.error().code());
            if (response.payload.size() < kMldsaSignatureRecordSize)
                return std::unexpected(asym::caused_by<E>(
                    E::Kind::PayloadProcessing, short_payload(response.payload.size(), kMldsaSignatureRecordSize)));
            return record_signature_length(response.payload);
        case core::FirmwareErrorKind::InvalidInputData:
            log(LogLevel::err, kMldsaLogTarget,
                "Key provided is not able to do Sign/Verify operation. Inner error: {}", status.error().code());
            return std::unexpected(
                asym::holding<E>(E::Kind::FirmwareError, core::FirmwareError(core::FirmwareErrorKind::KeySize)));
        default: return std::unexpected(asym::holding<E>(E::Kind::FirmwareError, status.error()));
    }
}

std::expected<void, MldsaVerifyInitError> process_mldsa_verify_init_response(HsmResponse response) {
    using E = MldsaVerifyInitError;
    if (core::ret_code_from_u32(response.header.status) == core::RetCode::RET_KEY_OPERATION_SANITY_OK) {
        log(LogLevel::trace, kMldsaLogTarget, "Received RET_KEY_OPERATION_SANITY_OK. Key can be used for ML-DSA verify");
        return {};
    }
    const auto status = core::map_firmware_error(response.header.status);
    if (status) return std::unexpected(asym::unit<E>(E::Kind::UnexpectedVerifySuccess));
    if (status.error().kind() == core::FirmwareErrorKind::InvalidInputData)
        return std::unexpected(
            asym::holding<E>(E::Kind::FirmwareError, core::FirmwareError(core::FirmwareErrorKind::KeySize)));
    return std::unexpected(asym::holding<E>(E::Kind::FirmwareError, status.error()));
}

}  // namespace velmora::codec
