#pragma once
// Fixed records between the command codec and the request builders: the sub-template
// header, the end-to-end fragment descriptor, the key-synchronisation record, the
// key-derivation parameter records, and the readers of response records.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/value_types.hpp"
#include "marshaling/marshaling_error.hpp"
#include "utils/conversion.hpp"

namespace velmora::marshaling {

using Bytes = std::vector<std::uint8_t>;

// ---- Sub-template header: u32 0, BE attribute count, BE (list length + 12) ----
inline constexpr std::size_t kSubTemplateHeaderSize = 12;
struct SubTemplate {
    std::array<std::uint8_t, kSubTemplateHeaderSize> header{};
    Bytes list;
};
// Nothing (after an error log line) when the list is too long for a 32-bit total.
[[nodiscard]] std::optional<SubTemplate> new_sub_template_header(std::uint32_t count, Bytes list);

// ---- End-to-end fragment descriptor, 28 bytes ----
// Sequence number big-endian, 8 zero bytes, then data length, first and second fragment
// lengths as little-endian u32.
inline constexpr std::size_t kE2eFragmentDescriptorSize = 28;
struct E2eFragmentDescriptor {
    std::array<std::uint8_t, kE2eFragmentDescriptorSize> header{};
    Bytes data;
};
[[nodiscard]] std::optional<E2eFragmentDescriptor> new_e2e_fragment_descriptor(std::uint64_t sequence_number,
                                                                               std::uint32_t frag0_len,
                                                                               std::uint32_t frag1_len, Bytes data);

// ---- Key-synchronisation record, 152 bytes little-endian ----
inline constexpr std::size_t kKeySyncRecordSize = 152;
inline constexpr std::size_t kKeySyncSlots = 32;
struct KeySyncRecord {
    std::uint64_t key_handle = 0;
    std::array<std::int32_t, kKeySyncSlots> node_slots{};  // n when node n is selected, else -1
    std::uint8_t op = 0;
    [[nodiscard]] std::array<std::uint8_t, kKeySyncRecordSize> to_bytes() const noexcept;
};
// Node ids of 32 and above are skipped with a "KS001" warning.
[[nodiscard]] KeySyncRecord new_key_sync_record(std::uint8_t op, std::uint64_t key_handle,
                                                std::span<const std::uint32_t> node_ids);

// ---- Key-derivation parameters ----

// The pseudo-random function of an SP 800-108 derivation.
struct KdfType {
    enum class Kind : std::uint8_t { Hmac, AesCmac };
    Kind kind = Kind::Hmac;
    core::DigestMechanism digest = core::DigestMechanism::DigestSha256;  // Hmac only
    [[nodiscard]] static KdfType hmac(core::DigestMechanism d) noexcept { return {Kind::Hmac, d}; }
    [[nodiscard]] static KdfType aes_cmac() noexcept { return {Kind::AesCmac, {}}; }
    // "AesCmac" / "Hmac(DigestSha256)"
    [[nodiscard]] std::string debug() const;
};

// Mechanism numbers: ECDH key derivation by digest, HMAC by digest, AES-CMAC.
[[nodiscard]] std::uint32_t ecdh_kdf_number(core::DigestMechanism d) noexcept;
[[nodiscard]] std::uint32_t prf_mechanism_number(const KdfType& k) noexcept;

struct EcdhKdfParams {
    std::uint32_t session_handle = 0;
    std::uint64_t base_key_handle = 0;
    std::uint32_t kdf = 0;  // ecdh_kdf_number of the digest
    Bytes shared_data;      // empty when there is none
    Bytes peer_public_key;
};
// EmptyPublicKey; TypeConversionToU32 for a key or shared data of 2^32 bytes or more.
[[nodiscard]] std::expected<EcdhKdfParams, EcdhKdfParamError> new_ecdh_kdf_params(std::uint32_t session_handle,
                                                                                  std::uint64_t base_key_handle,
                                                                                  core::DigestMechanism kdf_digest,
                                                                                  Bytes peer_public_key,
                                                                                  std::optional<Bytes> shared_data);

struct Sp800108Params {
    std::uint32_t session_handle = 0;
    std::uint64_t base_key_handle = 0;
    std::uint64_t counter_width = 0;  // bits
    std::uint32_t option = 0;         // the caller's option byte plus one
    std::uint64_t dkm_width = 0;      // bits
    std::uint32_t prf = 0;            // mechanism number
    Bytes label;
    Bytes context;
};
// UnsupportedKdfType (AES-CMAC), CounterWidthError (not 8, 16, 24, 32), DKMWidthError
// (not 16, 32, 64), ContextLengthToU32, LabelLengthToU32, checked in that order.
[[nodiscard]] std::expected<Sp800108Params, KdfParamError> new_sp800_108_params(
    std::uint32_t session_handle, std::uint64_t base_key_handle, const KdfType& prf, Bytes label, Bytes context,
    std::uint64_t counter_width, std::uint64_t dkm_width, std::uint8_t option);

struct Sp800108FixedInputParams {
    std::uint32_t session_handle = 0;
    std::uint64_t base_key_handle = 0;
    std::uint64_t counter_width = 0;
    std::uint32_t prf = 0;
    Bytes fixed_input;
    std::uint32_t further_value = 0;
};
// CounterWidthError, EncInfoLengthToU32; AES-CMAC is accepted here.
[[nodiscard]] std::expected<Sp800108FixedInputParams, KdfParamError> new_sp800_108_fixed_input_params(
    std::uint32_t session_handle, std::uint64_t base_key_handle, const KdfType& prf, Bytes fixed_input,
    std::uint64_t counter_width, std::uint32_t further_value);

// ---- Records read from responses ----

// The 16-byte record that opens most management responses (four big-endian u32).
struct ResponseHeader {
    std::uint32_t ulResponseCode = 0;
    std::uint32_t ulFlags = 0;
    std::uint32_t ulTotalSize = 0;
    std::uint32_t ulBufferSize = 0;
    [[nodiscard]] std::string debug() const;
    friend bool operator==(const ResponseHeader&, const ResponseHeader&) = default;
};
inline constexpr std::size_t kResponseHeaderSize = 16;
[[nodiscard]] std::expected<ResponseHeader, utils::ConversionError> read_response_header(utils::ByteCursor& cursor);

// One 148-byte little-endian entry of the cluster-information message.
struct ClusterNodeEntry {
    std::array<std::uint8_t, 128> host_name{};  // zero-terminated text
    std::uint16_t value_a = 0;
    std::int32_t zone_id = 0;
    std::int32_t node_id = 0;
    bool flag = false;
    std::uint32_t value_b = 0;
};
inline constexpr std::size_t kClusterNodeEntrySize = 148;
// UndersizedSlice (cursor moved to the end) or InvalidBool for a flag other than 0 or 1.
[[nodiscard]] std::expected<ClusterNodeEntry, utils::ConversionError> read_cluster_node_entry(
    utils::ByteCursor& cursor);

}  // namespace velmora::marshaling
