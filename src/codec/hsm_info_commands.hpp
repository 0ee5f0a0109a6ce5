#pragma once
// The HSM information command (the description record of one HSM) and the answer of
// the cluster information request (the other HSMs of the cluster).

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "marshaling/packet.hpp"

namespace velmora::codec {

inline constexpr std::string_view kHsmInfoLogTarget = "velmora_codec::get_hsm_info";
inline constexpr std::string_view kClusterInfoLogTarget = "velmora_codec::cluster_info";

inline constexpr std::size_t kHsmInfoMinimumSize = 731;
inline constexpr std::size_t kClusterInfoSize = 4360;
inline constexpr std::size_t kClusterNodeEntrySize = 136;
inline constexpr std::size_t kMaxClusterNodes = 32;
inline constexpr std::uint8_t kMsgTypeClusterInfo = 0x21;

// Form 0 comes from two record bytes (model "QF2"), form 1 from the version text.
struct FirmwareVersion {
    std::uint8_t form = 0;
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    friend bool operator==(const FirmwareVersion&, const FirmwareVersion&) = default;
};

// Major and minor from a version text such as "3.4.1" or "3.4": leading digits, one
// separator byte, digits up to the next non-digit or the end. Any other shape, or a
// number above 255, gives 0 and 0.
[[nodiscard]] FirmwareVersion firmware_version_from_text(std::string_view text) noexcept;

// The HSM information record. Only the model, the version text, the text after the first
// space of text E and record bytes 0 and 1 are interpreted; the rest is carried as read.
struct GetHsmInfoResponse {
    std::string text_a;
    std::string model;         // text B
    std::string version_text;  // text C
    std::string text_d;
    std::string text_e;  // the part after its first space
    std::string text_f;
    std::string text_g;
    std::string text_h;
    std::string text_i;
    std::array<std::uint8_t, 16> block{};
    std::array<std::uint64_t, 2> wide_values{};  // little-endian on the wire
    std::array<std::uint32_t, 4> group_a{};
    std::array<std::uint32_t, 4> group_b{};
    std::array<std::uint32_t, 24> values{};
    std::array<std::uint32_t, 6> more_values{};
    std::uint32_t value_468 = 0;
    FirmwareVersion firmware_version;
    std::uint8_t byte_2 = 0;
    std::uint8_t byte_3 = 0;
    std::array<std::uint8_t, 3> tail_bytes{};
};

struct NodeInfo {
    std::string hostname;
    std::uint16_t zone_id = 0;
    std::uint16_t node_id = 0;
    [[nodiscard]] std::string debug() const;
    friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

VELMORA_CATALOG_ERROR(GetHsmInfoRequestError, FfiUnhandledRc /* text */, InternalError /* inner */,
                      InvalidArgument /* text */);
VELMORA_CATALOG_ERROR(ClusterInfoError, Response /* firmware */, Internal /* inner */, ResponseProcessing /* text */);

[[nodiscard]] std::expected<marshaling::HsmRequest, GetHsmInfoRequestError> create_get_hsm_info_request(
    std::uint32_t session_handle);
// At least 731 payload bytes; the inner response code is checked after the record is read.
[[nodiscard]] std::expected<GetHsmInfoResponse, core::FirmwareError> process_get_hsm_info_response(
    marshaling::HsmResponse response);

// Exactly 4360 bytes: 32 entries of 136 bytes, then the node count (at most 32).
[[nodiscard]] std::expected<std::vector<NodeInfo>, ClusterInfoError> process_cluster_info_response(
    marshaling::HsmResponse response);

}  // namespace velmora::codec
