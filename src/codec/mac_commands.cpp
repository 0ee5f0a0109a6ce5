#include "codec/mac_commands.hpp"

#include <fmt/format.h>

#include "codec/sym_support.hpp"
#include "core/error_payload.hpp"
#include "core/return_codes.hpp"
#include "marshaling/requests/mac_requests.hpp"

namespace velmora::codec {

using marshaling::AssembledRequest;
using marshaling::HsmRequest;
using marshaling::HsmResponse;
using platform::LogLevel;
using namespace sym;

std::string_view name_of(HmacAlgorithm a) noexcept {
    switch (a) {
        case HmacAlgorithm::Sha1: return "Sha1";
        case HmacAlgorithm::Sha224: return "Sha224";
        case HmacAlgorithm::Sha256: return "Sha256";
        case HmacAlgorithm::Sha384: return "Sha384";
        case HmacAlgorithm::Sha512: return "Sha512";
    }
    return "Unknown";
}

std::size_t hmac_digest_size(HmacAlgorithm a) noexcept {
    switch (a) {
        case HmacAlgorithm::Sha1: return 20;
        case HmacAlgorithm::Sha224: return 28;
        case HmacAlgorithm::Sha256: return 32;
        case HmacAlgorithm::Sha384: return 48;
        case HmacAlgorithm::Sha512: return 64;
    }
    return 0;
}

std::uint32_t hmac_mac_type(HmacAlgorithm a) noexcept {
    switch (a) {
        case HmacAlgorithm::Sha1: return 2;
        case HmacAlgorithm::Sha224: return 6;
        case HmacAlgorithm::Sha256: return 3;
        case HmacAlgorithm::Sha384: return 4;
        case HmacAlgorithm::Sha512: return 5;
    }
    return 0;
}

// ---------------------------------------------------------------- HMAC

std::expected<HsmRequest, CreateHmacRequestError> create_hmac_request(std::uint32_t session, std::uint64_t key,
                                                                      Bytes message, HmacAlgorithm algorithm) {
    using E = CreateHmacRequestError;
    using K = E::Kind;
    Bytes output(hmac_digest_size(algorithm), 0);
    if (!fits_u16(message.size())) return std::unexpected(unit<E>(K::DataBufferTooLarge));
    const auto len = static_cast<std::uint16_t>(message.size());
    return run_builder<E>(
        [&](AssembledRequest& r) {
            return marshaling::hmac_request({.session_handle = session,
                                             .hash_type = hmac_mac_type(algorithm),
                                             .key_handle = key,
                                             .data_length = len,
                                             .data = std::span<const std::uint8_t>(message),
                                             .output = std::span<std::uint8_t>(output)},
                                            r);
        },
        kHmacLogTarget, "HsmRequestFfiError: {}", true, K::FfiUnhandledRc, K::Internal);
}

std::expected<Bytes, core::FirmwareError> process_hmac_response(HsmResponse response) {
    if (auto r = core::map_firmware_error(response.header.status); !r) return std::unexpected(r.error());
    return std::move(response.payload);
}

// ---------------------------------------------------------------- CMAC

std::expected<HsmRequest, CreateCmacSignRequestError> create_cmac_sign_request(std::uint32_t session,
                                                                               std::uint64_t key, Bytes message) {
    using E = CreateCmacSignRequestError;
    Bytes output(kCmacLength, 0);
    return run_builder<E>(
        [&](AssembledRequest& r) {
            return marshaling::cmac_request({.session_handle = session,
                                             .selector = marshaling::kMacSelectorCmac,
                                             .hash_type = kCmacMacType,
                                             .key_handle = key,
                                             .data_length = message.size(),
                                             .data = std::span<const std::uint8_t>(message),
                                             .output = std::span<std::uint8_t>(output)},
                                            r);
        },
        kCmacLogTarget, "{}", false, E::Kind::FfiUnhandledRc, E::Kind::Internal);
}

std::expected<HsmRequest, CreateCmacVerifyRequestError> create_cmac_verify_request(std::uint32_t session,
                                                                                   std::uint64_t key, Bytes message,
                                                                                   Bytes signature) {
    using E = CreateCmacVerifyRequestError;
    using K = E::Kind;
    if (!fits_u32(signature.size())) return std::unexpected(numbered<E>(K::SignatureBufferTooLarge, signature.size()));
    const auto sig_len = static_cast<std::uint32_t>(signature.size());
    return run_builder<E>(
        [&](AssembledRequest& r) {
            return marshaling::mac_verify_request({.session_handle = session,
                                                   .selector = marshaling::kMacSelectorCmac,
                                                   .hash_type = kCmacMacType,
                                                   .key_handle = key,
                                                   .data_length = message.size(),
                                                   .data = std::span<const std::uint8_t>(message),
                                                   .mac_length = sig_len,
                                                   .mac = std::span<const std::uint8_t>(signature)},
                                                  r);
        },
        kCmacLogTarget, "{}", false, K::FfiUnhandledRc, K::Internal);
}

std::expected<Bytes, CmacSignResponseError> process_cmac_sign_response(HsmResponse response) {
    using E = CmacSignResponseError;
    if (auto r = core::map_firmware_error(response.header.status); !r)
        return std::unexpected(holding<E>(E::Kind::FirmwareError, r.error()));
    if (response.payload.size() > kCmacLength) {
        return std::unexpected(texted<E>(E::Kind::UnexpectedFailure,
                                         fmt::format("Expected signature to be at most {} bytes but got {} bytes",
                                                     kCmacLength, response.payload.size())));
    }
    return std::move(response.payload);
}

std::expected<void, CmacVerifyResponseError> process_cmac_verify_response(HsmResponse response) {
    using E = CmacVerifyResponseError;
    if (auto r = core::map_firmware_error(response.header.status); !r)
        return std::unexpected(holding<E>(E::Kind::FirmwareError, r.error()));
    if (!response.payload.empty()) {
        return std::unexpected(
            texted<E>(E::Kind::UnexpectedFailure,
                      fmt::format("Expected verification payload to be 0 length, but found length: {}",
                                  response.payload.size())));
    }
    return {};
}

// ---------------------------------------------------------------- CMAC probes

std::expected<HsmRequest, marshaling::FfiApiCallError> create_cmac_sign_init_request(std::uint32_t session,
                                                                                     std::uint64_t key) {
    return marshaling::invoke_request_builder([&](AssembledRequest& r) {
        return marshaling::cmac_request({.session_handle = session,
                                         .selector = marshaling::kMacSelectorCmac,
                                         .hash_type = kCmacMacType,
                                         .key_handle = key},
                                        r);
    });
}

std::expected<HsmRequest, marshaling::FfiApiCallError> create_cmac_verify_init_request(std::uint32_t session,
                                                                                       std::uint64_t key) {
    return marshaling::invoke_request_builder([&](AssembledRequest& r) {
        return marshaling::mac_verify_request({.session_handle = session,
                                               .selector = marshaling::kMacSelectorCmac,
                                               .hash_type = kCmacMacType,
                                               .key_handle = key,
                                               .mac_length = static_cast<std::uint32_t>(kCmacLength)},
                                              r);
    });
}

namespace {

template <class E>
std::expected<void, E> cmac_probe_response(const HsmResponse& response, typename E::Kind unexpected_success,
                                           std::string_view what) {
    if (core::ret_code_from_u32(response.header.status) == core::RetCode::RET_KEY_OPERATION_SANITY_OK) {
        platform::log(LogLevel::trace, kCmacLogTarget, "Received RET_KEY_OPERATION_SANITY_OK. Key can be used for Cmac {}",
                      what);
        return {};
    }
    auto r = core::map_firmware_error(response.header.status);
    if (r) return std::unexpected(unit<E>(unexpected_success));
    return std::unexpected(holding<E>(E::Kind::FirmwareError, r.error()));
}

}  // namespace

std::expected<void, CmacSignInitResponseError> process_cmac_sign_init_response(HsmResponse response) {
    return cmac_probe_response<CmacSignInitResponseError>(
        response, CmacSignInitResponseError::Kind::UnexpectedSignSuccess, "sign");
}

std::expected<void, CmacVerifyInitResponseError> process_cmac_verify_init_response(HsmResponse response) {
    return cmac_probe_response<CmacVerifyInitResponseError>(
        response, CmacVerifyInitResponseError::Kind::UnexpectedVerifySuccess, "verify");
}

}  // namespace velmora::codec
