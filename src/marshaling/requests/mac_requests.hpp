#pragma once
// Request builders of the MAC command (0x0607): compute an HMAC or AES-CMAC over data
// with a key the HSM holds, and verify one. param_a tells the operation (8 compute,
// 10 compute probe, 9 verify, 11 verify probe), param_b the hash type. Each fails with
// a return code.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "marshaling/request_descriptor.hpp"
#include "marshaling/requests/crypto_request_fields.hpp"
#include "marshaling/return_codes.hpp"

namespace velmora::marshaling {

inline constexpr std::uint16_t kOpMac = 0x0607;
inline constexpr std::uint32_t kMacSelectorHmac = 0;
inline constexpr std::uint32_t kMacSelectorCmac = 1;
inline constexpr std::uint32_t kHashTypeMd5 = 1;
inline constexpr std::uint32_t kHashTypeAesCmac = 7;
inline constexpr std::uint32_t kMaxCmacData = 16000;
inline constexpr std::uint32_t kMaxHmacVerifyData = 0x3F60;
inline constexpr std::uint16_t kMacOutputWord = 24;

// MAC length of a hash type (1: 16, 2: 20, 3: 32, 4: 48, 5: 64, 6: 28, 7: 16, 8: 32,
// 9: 48, 10: 64, 11: 28); 0 for any other type.
[[nodiscard]] std::uint32_t mac_length_of(std::uint32_t hash_type) noexcept;

// The initial hash value (FIPS 180-4) that HMAC commands of hash types 4, 5 and 6
// (SHA-384, SHA-512, SHA-224) carry; empty for every other type.
[[nodiscard]] std::span<const std::uint8_t> hmac_initial_state(std::uint32_t hash_type) noexcept;

using OptMacInput = std::optional<std::span<const std::uint8_t>>;
using OptMacOutput = std::optional<std::span<std::uint8_t>>;

// A MAC to compute: selector 0 (HMAC of `hash_type`) or 1 (AES-CMAC, whatever the type).
struct MacArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t call_mode = 0;
    std::uint32_t selector = kMacSelectorHmac;
    std::uint32_t hash_type = 0;
    std::uint64_t key_handle = 0;
    std::uint64_t data_length = 0;
    OptMacInput data{};
    OptMacOutput output{};
    bool has_companion = false;  // needed in call mode 1
};
using CmacArgs = MacArgs;

struct HmacArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t call_mode = 0;
    std::uint32_t hash_type = 0;
    std::uint64_t key_handle = 0;
    std::uint16_t data_length = 0;
    OptMacInput data{};
    OptMacOutput output{};
    bool has_companion = false;  // needed in call mode 1
};

struct MacVerifyArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t call_mode = 0;
    std::uint32_t selector = kMacSelectorHmac;
    std::uint32_t hash_type = 0;
    std::uint64_t key_handle = 0;
    std::uint64_t data_length = 0;
    OptMacInput data{};
    std::uint32_t mac_length = 0;
    OptMacInput mac{};
    bool has_companion = false;  // needed in call mode 1
};

// Compute a MAC. `init_marker` makes it the key-usability probe (param_a 10). A hash
// type without a MAC length is refused (0x40000206).
[[nodiscard]] BuildResult mac_request(const MacArgs& args, bool init_marker, AssembledRequest& result);

// HMAC: selector 0, no init marker.
[[nodiscard]] BuildResult hmac_request(const HmacArgs& args, AssembledRequest& result);

// CMAC sign: the init marker is set when both data and output buffer are missing.
[[nodiscard]] BuildResult cmac_request(const CmacArgs& args, AssembledRequest& result);

// Verify a MAC. Neither data nor MAC makes it the probe (param_a 11).
[[nodiscard]] BuildResult mac_verify_request(const MacVerifyArgs& args, AssembledRequest& result);

}  // namespace velmora::marshaling
