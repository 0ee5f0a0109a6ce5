/*
 * Turns the bytes of a pushed cluster message into HSM records, or into one error for the first
 * thing found wrong. The header's version and count are checked first, then the payload's length
 * against that count, and only then is each entry decoded. The result is all or nothing: a single
 * bad entry discards the records already made. Reads use fixed offsets, so the size checks must
 * come before them.
 */
#include "connection/cluster_info.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "marshaling/byte_order.hpp"
#include "platform/log.hpp"
#include "utils/conversion.hpp"

namespace velmora::connection {

namespace {

using core::Field;
using platform::LogLevel;

namespace cluster_info_error {
using Kind = ClusterInfoErrorKind;
// Each row's placeholder is filled from the one field its error is made with: a text for the first
// three kinds, a signed number for the last.
constexpr core::Row kRows[] = {
    VELMORA_ROW(InvalidHsmCount, "{}", No, No),
    VELMORA_ROW(InvalidClusterInfoPayload, "Invalid ClusterInfo payload. Error: {}", No, No),
    VELMORA_ROW(HsmInfoCreationFailure, "Failed to create server info. Error: {}", No, No),
    VELMORA_ROW(InvalidClusterVersion, "Invalid cluster version {} found. Unable to convert to u32.", No, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace cluster_info_error

// Byte offsets within one entry. The name fills bytes 0 to 127; for the second entry, which starts
// at byte 148 of the payload, the port is read from byte 276.
constexpr std::size_t kHostNameSize = 128;
constexpr std::size_t kPortOffset = 128;
constexpr std::size_t kZoneIdOffset = 132;
constexpr std::size_t kNodeIdOffset = 136;
constexpr std::size_t kEnableOffset = 140;

ClusterInfoError with_text(ClusterInfoErrorKind kind, std::string text) { return ClusterInfoError(kind, {Field::text(std::move(text))}); }

// One entry as a record of its own, or the text of what is wrong with it.
std::expected<HsmInfo, std::string> entry_to_hsm_info(std::span<const std::uint8_t, kClusterInfoEntrySize> entry) {
    const std::uint8_t enable = entry[kEnableOffset];
    // Checked before the conversions below because the byte is passed on unchanged as the record's
    // flag, which may only be 0 or 1.
    if (enable > 1) return std::unexpected(utils::ConversionError::invalid_bool(enable).display());

    const auto name_field = entry.first<kHostNameSize>();
    // The name ends at its first zero byte and whatever follows is ignored. Without a zero the
    // search returns the end of the field, so a name may use all 128 bytes.
    const auto name_end = std::find(name_field.begin(), name_field.end(), std::uint8_t{0});
    auto host = utils::utf8_from_bytes(
        name_field.first(static_cast<std::size_t>(std::distance(name_field.begin(), name_end))));
    if (!host) return std::unexpected(host.error().display());

    const auto port = marshaling::get_le<std::uint16_t>(entry, kPortOffset);
    // Read as signed so that values above 2147483647 turn negative and are refused below: FF FF FF
    // FF becomes -1. Node id is tested first, so its text is the one reported when both are bad.
    const auto zone_id = static_cast<std::int32_t>(marshaling::get_le<std::uint32_t>(entry, kZoneIdOffset));
    const auto node_id = static_cast<std::int32_t>(marshaling::get_le<std::uint32_t>(entry, kNodeIdOffset));
    if (node_id < 0) return std::unexpected(fmt::format("Error converting node_id {} to u32.", node_id));
    if (zone_id < 0) return std::unexpected(fmt::format("Error converting zone_id {} to u32.", zone_id));

    return HsmInfo(std::move(*host), port, enable, static_cast<std::uint32_t>(node_id),
                   static_cast<std::uint32_t>(zone_id));
}

}  // namespace

std::span<const core::Row> ClusterInfoError::table() noexcept { return cluster_info_error::kRows; }

std::int32_t ClusterInfoMessageHeader::version() const noexcept {
    return static_cast<std::int32_t>(marshaling::get_le<std::uint32_t>(bytes, 0));
}

std::int32_t ClusterInfoMessageHeader::hsm_count() const noexcept {
    return static_cast<std::int32_t>(marshaling::get_le<std::uint32_t>(bytes, 4));
}

std::expected<ClusterInfoMessage, ClusterInfoError> parse_cluster_info(const ClusterInfoMessageHeader& header,
                                                                      std::span<const std::uint8_t> entries,
                                                                      const HsmInfo& receiver) {
    const std::int32_t version = header.version();
    if (version < 0) {
        platform::log(LogLevel::info, kClusterInfoLogTarget,
                      "Invalid Cluster Info Version {}. Ignoring the cluster info message.", version);
        return std::unexpected(ClusterInfoError(ClusterInfoErrorKind::InvalidClusterVersion, {Field::signed_number(version)}));
    }
    const std::int32_t count = header.hsm_count();
    // Must precede the comparison with the entries found: cast to size_t, a negative count would
    // become a huge positive one.
    if (count < 0) return std::unexpected(with_text(ClusterInfoErrorKind::InvalidHsmCount, fmt::format("Cannot convert HSM count {} to usize", count)));
    if (entries.size() % kClusterInfoEntrySize != 0) {
        return std::unexpected(with_text(ClusterInfoErrorKind::InvalidClusterInfoPayload,
                                         fmt::format("Cluster info payload was {} bytes but should be a multiple of {}",
                                                     entries.size(), kClusterInfoEntrySize)));
    }
    // 296 bytes make 2 entries, while 300 were already refused for the 4 left over. An empty
    // payload with count 0 passes and gives a message holding just the receiver.
    const std::size_t found = entries.size() / kClusterInfoEntrySize;
    if (found != static_cast<std::size_t>(count)) {
        return std::unexpected(
            with_text(ClusterInfoErrorKind::InvalidHsmCount,
                      fmt::format("When processing cluster info message, expected HSM count {}. found {}.", count, found)));
    }

    ClusterInfoMessage message{static_cast<std::uint32_t>(version), {}};
    // Sized by the entries really received, plus one for the receiver. Entry i ends up at index i
    // + 1; an entry that describes the receiver again is kept as well, as nothing here compares
    // records.
    message.hsms.reserve(found + 1);
    message.hsms.push_back(receiver);
    for (std::size_t i = 0; i < found; ++i) {
        auto info = entry_to_hsm_info(entries.subspan(i * kClusterInfoEntrySize).first<kClusterInfoEntrySize>());
        if (!info) return std::unexpected(with_text(ClusterInfoErrorKind::HsmInfoCreationFailure, std::move(info.error())));
        message.hsms.push_back(std::move(*info));
    }
    return message;
}

}  // namespace velmora::connection
