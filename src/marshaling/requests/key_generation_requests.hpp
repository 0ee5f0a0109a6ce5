#pragma once
// Request builders that ask an HSM to generate a key: a key pair from a public and a
// private template (mechanism chosen by key kind or by the public template's key type),
// and a symmetric key from one template. Each takes its command's argument record and
// returns its BuildResult.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "marshaling/request_descriptor.hpp"
#include "marshaling/return_codes.hpp"

namespace velmora::marshaling {

inline constexpr std::uint16_t kOpGenerateKeyPair = 0x19;
inline constexpr std::uint16_t kOpGenerateSymmetricKey = 0x17;

inline constexpr std::size_t kKeyPairRecordSize = 28;
inline constexpr std::size_t kSymmetricKeyRecordSize = 24;
inline constexpr std::size_t kKeyPairResponseSize = 984;
inline constexpr std::size_t kKeyHandleResponseSize = 24;
inline constexpr std::size_t kKeyPairExtraOutputSize = 952;

// Key-pair mechanism of a key kind (0 RSA, 1 DSA, 3 EC) or a public key type
// (also 48, 49, 50); nothing for other numbers.
[[nodiscard]] std::optional<std::uint32_t> key_pair_mechanism_of_kind(std::uint32_t kind) noexcept;
[[nodiscard]] std::optional<std::uint32_t> key_pair_mechanism_of_key_type(std::uint32_t key_type) noexcept;
// Symmetric mechanism of a key type; 0 (sent as it is) for types without one.
[[nodiscard]] std::uint32_t symmetric_key_mechanism(std::uint32_t key_type) noexcept;

// An optional extra answer area: its length is what the answer may carry.
struct ExtraOutput {
    std::uint32_t length = 0;
};

// Key pair by kind (0, 1 or 3). Both templates are checked for generation.
struct GenerateKeyPairByKindArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t key_kind = 0;
    std::span<const std::uint8_t> public_template{};
    std::span<const std::uint8_t> private_template{};
    std::optional<ExtraOutput> extra_output{};
};
[[nodiscard]] BuildResult build_generate_key_pair_by_kind_request(const GenerateKeyPairByKindArgs& args,
                                                                  AssembledRequest& result);

// Key pair from the templates: the public class must be 2, the private class 3, and the
// public key type gives the mechanism. `with_extra_area` asks for 952 more answer bytes.
struct GenerateKeyPairFromTemplateArgs {
    std::uint32_t session_handle = 0;
    std::span<const std::uint8_t> public_template{};
    std::span<const std::uint8_t> private_template{};
    bool with_extra_area = false;
};
[[nodiscard]] BuildResult build_generate_key_pair_from_template_request(const GenerateKeyPairFromTemplateArgs& args,
                                                                        AssembledRequest& result);

// Symmetric key of a key type from one template.
struct GenerateSymmetricKeyArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t key_type = 0;
    std::span<const std::uint8_t> key_template{};
    std::optional<ExtraOutput> extra_output{};
};
[[nodiscard]] BuildResult build_generate_symmetric_key_request(const GenerateSymmetricKeyArgs& args,
                                                               AssembledRequest& result);

}  // namespace velmora::marshaling
