#pragma once
// MAC commands: HMAC computation, AES-CMAC signing and verification, and the two CMAC
// key-usability probes. All travel as operation 0x0607.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "codec/command_errors.hpp"
#include "codec/mechanism_errors.hpp"
#include "core/firmware_error.hpp"
#include "marshaling/marshaling_error.hpp"
#include "marshaling/packet.hpp"

namespace velmora::codec {

inline constexpr std::string_view kHmacLogTarget = "velmora_codec::hmac";
inline constexpr std::string_view kCmacLogTarget = "velmora_codec::cmac::sign_verify";

using marshaling::Bytes;

enum class HmacAlgorithm : std::uint8_t { Sha1, Sha224, Sha256, Sha384, Sha512 };
[[nodiscard]] std::string_view name_of(HmacAlgorithm a) noexcept;
[[nodiscard]] std::size_t hmac_digest_size(HmacAlgorithm a) noexcept;
// The MAC type number the HSM knows the digest by (2, 6, 3, 4, 5).
[[nodiscard]] std::uint32_t hmac_mac_type(HmacAlgorithm a) noexcept;

inline constexpr std::size_t kCmacLength = 16;
inline constexpr std::uint32_t kCmacMacType = 7;

// ---- HMAC ----
[[nodiscard]] std::expected<marshaling::HsmRequest, CreateHmacRequestError> create_hmac_request(
    std::uint32_t session, std::uint64_t key, Bytes message, HmacAlgorithm algorithm);
[[nodiscard]] std::expected<Bytes, core::FirmwareError> process_hmac_response(marshaling::HsmResponse response);

// ---- CMAC ----
[[nodiscard]] std::expected<marshaling::HsmRequest, CreateCmacSignRequestError> create_cmac_sign_request(
    std::uint32_t session, std::uint64_t key, Bytes message);
[[nodiscard]] std::expected<marshaling::HsmRequest, CreateCmacVerifyRequestError> create_cmac_verify_request(
    std::uint32_t session, std::uint64_t key, Bytes message, Bytes signature);
// The CMAC (at most 16 bytes).
[[nodiscard]] std::expected<Bytes, CmacSignResponseError> process_cmac_sign_response(marshaling::HsmResponse response);
// Verified: success with an empty payload.
[[nodiscard]] std::expected<void, CmacVerifyResponseError> process_cmac_verify_response(
    marshaling::HsmResponse response);

// ---- CMAC probes: a usable key is answered with RET_KEY_OPERATION_SANITY_OK (291) ----
[[nodiscard]] std::expected<marshaling::HsmRequest, marshaling::FfiApiCallError> create_cmac_sign_init_request(
    std::uint32_t session, std::uint64_t key);
[[nodiscard]] std::expected<marshaling::HsmRequest, marshaling::FfiApiCallError> create_cmac_verify_init_request(
    std::uint32_t session, std::uint64_t key);
[[nodiscard]] std::expected<void, CmacSignInitResponseError> process_cmac_sign_init_response(
    marshaling::HsmResponse response);
[[nodiscard]] std::expected<void, CmacVerifyInitResponseError> process_cmac_verify_init_response(
    marshaling::HsmResponse response);

}  // namespace velmora::codec
