#pragma once
// Length checks of the RSA-PSS verification. Each passes silently or logs one ERROR line
// and gives the verification's error: Data(DataLenRange) for the message or digest,
// Signature(SignatureDataLenRange) for the signature.

#include <cstdint>
#include <expected>
#include <string_view>

#include "core/value_types.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kRsaPssVerifyChecksLogTarget = "velmora_provider::ark1::session::rsa_pkcs_pss::verify";

// The message collected so far plus a chunk, against the message limit.
[[nodiscard]] std::expected<void, RsaPssVerifyError> check_request_data_length(std::uint64_t length,
                                                                              std::uint64_t maximum);
// The signature collected so far plus a chunk, against the signature limit.
[[nodiscard]] std::expected<void, RsaPssVerifyError> check_request_payload_length(std::uint64_t length,
                                                                                 std::uint64_t maximum);
// A signature is exactly as long as the modulus.
[[nodiscard]] std::expected<void, RsaPssVerifyError> check_pss_signature_length(std::uint64_t signature_length,
                                                                               std::uint64_t modulus_size);
// A caller's digest is exactly as long as its hash's output.
[[nodiscard]] std::expected<void, RsaPssVerifyError> check_buffer_length_matches(std::uint64_t length,
                                                                                core::HashAlgorithm digest);

}  // namespace velmora::session
