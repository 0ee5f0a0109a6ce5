#pragma once
// Request builders of the ML-DSA sign and verify commands (class 0x1011, time-out 120).
// Both open with a 96-byte little-endian parameter block; the session handle travels
// as given, unmasked. Each fails with a return code, and builds nothing then.

#include <array>
#include <cstdint>

#include "marshaling/request_descriptor.hpp"
#include "marshaling/requests/asym_fields.hpp"

namespace velmora::marshaling {

inline constexpr std::uint16_t kOpMldsaSign = 3;
inline constexpr std::uint16_t kOpMldsaVerify = 4;
inline constexpr std::uint16_t kClassMldsa = 0x1011;
inline constexpr std::uint32_t kTimeoutMldsa = 120;
inline constexpr std::size_t kMldsaBlockSize = 96;
inline constexpr std::size_t kMldsaAnswerRecordSize = 48;
// Variant characters '1' and '2'.
inline constexpr std::uint32_t kMldsaVariant1 = 0x31;
inline constexpr std::uint32_t kMldsaVariant2 = 0x32;
// Pre-hash modes.
inline constexpr std::uint8_t kMldsaPure = 0;
inline constexpr std::uint8_t kMldsaCustomPrehash = 1;
inline constexpr std::uint8_t kMldsaInternal = 2;
inline constexpr std::uint8_t kMldsaExternalMu = 3;

// Block offsets.
inline constexpr std::size_t kMldsaKeyOffset = 0x28;
inline constexpr std::size_t kMldsaCodeOffset = 0x30;
inline constexpr std::size_t kMldsaDataLengthOffset = 0x34;
inline constexpr std::size_t kMldsaThirdOffset = 0x38;   // sign: context length; verify: signature length
inline constexpr std::size_t kMldsaFourthOffset = 0x3C;  // sign: the record's extra value; verify: context length
inline constexpr std::size_t kMldsaHashOffset = 0x40;
inline constexpr std::size_t kMldsaModeOffset = 0x44;

struct MldsaSignArgs {
    std::uint64_t key_handle = 0;
    std::uint32_t variant = kMldsaVariant1;
    std::uint32_t session_handle = 0;
    asym::OptBytes data{};
    std::uint32_t data_length = 0;
    asym::OptOutput signature{};  // the answer area, when the signature is wanted
    std::uint32_t signature_capacity = 0;
    asym::OptBytes context{};
    std::uint32_t context_length = 0;
    std::uint32_t extra = 0;  // copied to the block after the context length
    std::uint32_t hash_type = 0;
    std::uint8_t prehash_mode = kMldsaPure;
};

struct MldsaVerifyArgs {
    std::uint64_t key_handle = 0;
    std::uint32_t variant = kMldsaVariant1;
    std::uint32_t session_handle = 0;
    asym::OptBytes data{};
    std::uint32_t data_length = 0;
    asym::OptBytes signature{};
    std::uint32_t signature_length = 0;
    std::uint8_t extra_flag = 0;  // the verify-init probe: operation code plus one
    asym::OptBytes context{};
    std::uint32_t context_length = 0;
    std::uint32_t hash_type = 0;
    std::uint8_t prehash_mode = kMldsaPure;
};

// Sign: inputs block, context (when given), data; outputs the 48-byte answer record and
// the signature area. Missing or empty data, a broken pre-hash rule or an unknown
// variant: 0x4000021C.
[[nodiscard]] BuildResult mldsa_sign_request(const MldsaSignArgs& record, AssembledRequest& result);

// Verify: inputs block, context (when given), signature, data; no outputs. Missing data
// or signature, a broken pre-hash rule or an unknown variant: 0x4000021C.
[[nodiscard]] BuildResult mldsa_verify_request(const MldsaVerifyArgs& record, AssembledRequest& result);

}  // namespace velmora::marshaling
