#pragma once
// Small conversions and computations that mechanisms built on the cluster provider share.

#include <cstdint>
#include <expected>
#include <string_view>

#include "provider/crypto_operation_errors.hpp"
#include "provider/provider_errors.hpp"
#include "provider/provider_operation_errors.hpp"
#include "provider/session_errors.hpp"

namespace velmora::provider {

inline constexpr std::string_view kClusterRoutinesLogTarget = "velmora_provider::ark1::connection";

// No HSM to run the key check on: logged at error level; a lost connection is the
// device's, no matching HSM means the key handle is wrong.
[[nodiscard]] RsaSignError get_hsm_connection_error_into_rsa_error(const GetHsmConnectionError& error);

enum class OaepHash : std::uint8_t { Sha1, Sha224, Sha256, Sha384, Sha512 };

// The largest message RSA-OAEP fits into a modulus of `modulus_bytes` under `hash`
// (two digests and two bytes of overhead).
[[nodiscard]] std::expected<std::uint64_t, RsaOaepError> oaep_max_message_length(std::uint64_t modulus_bytes,
                                                                                 OaepHash hash);

// A key the Triple-DES CBC mechanism may not use. A key under mitigation is not logged:
// the mitigation reports on its own.
[[nodiscard]] Des3CbcError des3_cbc_error_from_key_access_error(OperationTrackerError error);

}  // namespace velmora::provider
