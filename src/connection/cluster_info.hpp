#pragma once
// Decoding of the cluster information an HSM pushes unasked: a 24-byte header (version,
// HSM count), then one 148-byte entry per HSM. Every integer is little-endian, unlike
// the big-endian command records.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "connection/hsm_info.hpp"
#include "core/error_catalog.hpp"

namespace velmora::connection {

inline constexpr std::string_view kClusterInfoLogTarget = "velmora_provider::ark1::common::cluster_info";

inline constexpr std::size_t kClusterInfoHeaderSize = 24;
inline constexpr std::size_t kClusterInfoEntrySize = 148;

// The header as received; bytes 8 to 23 carry nothing this side reads.
struct alignas(4) ClusterInfoMessageHeader {
    std::array<std::uint8_t, kClusterInfoHeaderSize> bytes{};

    [[nodiscard]] std::int32_t version() const noexcept;
    [[nodiscard]] std::int32_t hsm_count() const noexcept;
};
static_assert(sizeof(ClusterInfoMessageHeader) == kClusterInfoHeaderSize);

// The decoded message. `hsms` starts with the receiving connection's own record (whose
// identifier cells it shares), then one record per entry in entry order, each with new
// cells holding the entry's node id (`node_id`) and zone id (`second_id`). An entry's
// enable flag is the record's flag byte (1 enabled, 0 not).
struct ClusterInfoMessage {
    std::uint32_t version = 0;
    std::vector<HsmInfo> hsms;
};

// InvalidHsmCount (text), InvalidClusterInfoPayload (text), HsmInfoCreationFailure (text),
// InvalidClusterVersion (the signed version).
VELMORA_CATALOG_ERROR(ClusterInfoError, InvalidHsmCount, InvalidClusterInfoPayload, HsmInfoCreationFailure,
                      InvalidClusterVersion);

// `entries` are the bytes after the header up to the end of the payload.
[[nodiscard]] std::expected<ClusterInfoMessage, ClusterInfoError> parse_cluster_info(
    const ClusterInfoMessageHeader& header, std::span<const std::uint8_t> entries, const HsmInfo& receiver);

}  // namespace velmora::connection
