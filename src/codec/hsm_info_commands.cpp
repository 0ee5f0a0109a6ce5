/*
 * Builds the HSM information request and turns two kinds of answer into plain structures: the
 * description record of one HSM and the node list of a cluster. The description is read field by
 * field through a single cursor that first passes the response header, so the order of the reads
 * is the record layout. The cluster answer is instead a fixed-size block addressed by offsets.
 * Both answer functions check the packet status before they touch the payload, and return either a
 * complete result or an error, never a partly filled one.
 */
#include "codec/hsm_info_commands.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "codec/mgmt_support.hpp"
#include "codec/response_checks.hpp"
#include "marshaling/binding_records.hpp"
#include "marshaling/requests/session_requests.hpp"

namespace velmora::codec {

using mgmt::LogLevel;
using platform::log;

namespace {

constexpr std::uint16_t kHsmInfoRequestParameter = 1;
// The host name takes bytes 0 to 127 of a node entry; the two ids follow at 128 and 130.
constexpr std::size_t kHostNameField = 128;
// The count follows the full table of entries, used or not: 32 * 136 = 4352, which leaves the last
// 8 of the 4360 bytes for it.
constexpr std::size_t kNodeCountOffset = kMaxClusterNodes * kClusterNodeEntrySize;
constexpr std::string_view kFirmwareFromBytesModel = "QF2";
constexpr std::string_view kClusterFailureText = "UX000: Failed to process cluster info response. Error {}";

namespace hsm_info_request {
using Kind = GetHsmInfoRequestErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(FfiUnhandledRc, "Unhandled return code received from ark1_api. Error: {}.", Yes, No),
    VELMORA_ROW(InternalError, "Failed to create GetHSMInfo request. Error: {}", Payload, Payload),
    VELMORA_ROW(InvalidArgument, "An invalid argument was passed: {}", No, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace hsm_info_request

namespace cluster_info {
using Kind = ClusterInfoErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(Response, "Cluster Info failed. Error: {}", Payload, Payload),
    VELMORA_ROW(Internal, "UX000: Failed to process cluster info response. Error {}", Payload, Payload),
    VELMORA_ROW(ResponseProcessing, "UX000: Failed to process cluster info response. Error {}", Yes, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace cluster_info

// Length of a white-space character (Unicode White_Space) ending `s`, or 0.
std::size_t trailing_space_len(std::string_view s) noexcept {
    if (s.empty()) return 0;
    // Counts from the end, so b(1) is the last byte. It does no bounds check, which is why the
    // size is tested before b(2) and b(3) are used.
    const auto b = [&](std::size_t from_end) { return static_cast<std::uint8_t>(s[s.size() - from_end]); };
    const std::uint8_t last = b(1);
    if ((last >= 0x09 && last <= 0x0D) || last == 0x20) return 1;
    // U+0085 and U+00A0. The lead byte must match too, since the last byte alone proves nothing:
    // "à" is C3 A0 and also ends in A0.
    if (s.size() >= 2 && b(2) == 0xC2 && (last == 0x85 || last == 0xA0)) return 2;
    if (s.size() >= 3) {
        const std::uint8_t a = b(3);
        const std::uint8_t m = b(2);
        if (a == 0xE1 && m == 0x9A && last == 0x80) return 3;                           // U+1680
        if (a == 0xE2 && m == 0x80 && (last <= 0x8A && last >= 0x80)) return 3;         // U+2000-200A
        // U+2028, U+2029 and U+202F.
        if (a == 0xE2 && m == 0x80 && (last == 0xA8 || last == 0xA9 || last == 0xAF)) return 3;
        if (a == 0xE2 && m == 0x81 && last == 0x9F) return 3;                           // U+205F
        if (a == 0xE3 && m == 0x80 && last == 0x80) return 3;                           // U+3000
    }
    return 0;
}

// Removes whole characters, so valid UTF-8 stays valid. The loop ends at the first non-space
// character or when the string is empty, where the length is 0.
std::string trim_end(std::string s) {
    while (const std::size_t n = trailing_space_len(s)) s.resize(s.size() - n);
    return s;
}

// A fixed-width text field: the bytes before the first NUL, UTF-8, trailing space removed.
std::expected<std::string, utils::ConversionError> read_text(utils::ByteCursor& cursor, std::size_t width) {
    // The cursor moves past the full width even when the text is shorter, which keeps the next
    // field aligned.
    auto field = cursor.read_bytes(width);
    if (!field) return std::unexpected(std::move(field.error()));
    // Without a NUL the search ends at the field's end and the whole width is text. Bytes after a
    // NUL are not checked as UTF-8.
    const auto nul = std::find(field->begin(), field->end(), std::uint8_t{0});
    auto text = utils::utf8_from_bytes(field->first(static_cast<std::size_t>(nul - field->begin())));
    if (!text) return std::unexpected(std::move(text.error()));
    return trim_end(std::move(*text));
}

// On a short input the words read so far stay in `out`; read_hsm_info then drops the whole record.
template <std::size_t N>
std::expected<void, utils::ConversionError> read_words(utils::ByteCursor& cursor, std::array<std::uint32_t, N>& out) {
    for (auto& w : out) {
        auto v = cursor.read_u32_be();
        if (!v) return std::unexpected(std::move(v.error()));
        w = *v;
    }
    return {};
}

template <std::size_t N>
std::expected<void, utils::ConversionError> read_block(utils::ByteCursor& cursor, std::array<std::uint8_t, N>& out) {
    auto bytes = cursor.read_bytes(N);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return {};
}

// The number returned on success is always 0 and carries nothing; callers use only the error,
// raised when fewer than `n` bytes remain.
std::expected<std::uint64_t, utils::ConversionError> skip(utils::ByteCursor& cursor, std::size_t n) {
    auto bytes = cursor.read_bytes(n);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return 0;
}

// Reads the record fields in wire order, as far as the shared reader rules go.
std::expected<GetHsmInfoResponse, utils::ConversionError> read_hsm_info(utils::ByteCursor& cursor,
                                                                        std::array<std::uint8_t, 2>& version_bytes) {
    GetHsmInfoResponse r;
// Leaves read_hsm_info with the converted error. The expression is copied into _v, so a named
// result such as b2 can still be read after the check.
#define VELMORA_TRY(expr)                                            \
    do {                                                             \
        auto _v = (expr);                                            \
        if (!_v) return std::unexpected(std::move(_v.error()));      \
    } while (0)
#define VELMORA_TRY_TEXT(dst, width)                                 \
    do {                                                             \
        auto _t = read_text(cursor, width);                          \
        if (!_t) return std::unexpected(std::move(_t.error()));      \
        dst = std::move(*_t);                                        \
    } while (0)
    // From here to text_i the reads take 715 bytes; the 731-byte minimum leaves 16 for the header
    // read before. Changing one width shifts every later field.
    VELMORA_TRY(skip(cursor, 4));
    VELMORA_TRY_TEXT(r.text_a, 50);
    VELMORA_TRY_TEXT(r.model, 32);
    VELMORA_TRY_TEXT(r.version_text, 32);
    VELMORA_TRY(skip(cursor, 2));
    VELMORA_TRY(read_words(cursor, r.values));
    // Handed back separately because their use depends on the model, which the caller compares
    // once the record is complete.
    VELMORA_TRY(read_block(cursor, version_bytes));
    auto b2 = cursor.read_u8();
    VELMORA_TRY(b2);
    r.byte_2 = *b2;
    auto b3 = cursor.read_u8();
    VELMORA_TRY(b3);
    r.byte_3 = *b3;
    VELMORA_TRY(read_block(cursor, r.block));
    VELMORA_TRY(read_words(cursor, r.more_values));
    VELMORA_TRY_TEXT(r.text_d, 16);
    VELMORA_TRY_TEXT(r.text_e, 64);
    VELMORA_TRY_TEXT(r.text_f, 64);
    // These two are little-endian, unlike the 32-bit words around them.
    for (auto& w : r.wide_values) {
        auto v = cursor.read_u64_le();
        VELMORA_TRY(v);
        w = *v;
    }
    VELMORA_TRY(read_words(cursor, r.group_a));
    VELMORA_TRY(read_words(cursor, r.group_b));
    auto v468 = cursor.read_u32_be();
    VELMORA_TRY(v468);
    r.value_468 = *v468;
    VELMORA_TRY_TEXT(r.text_g, 128);
    VELMORA_TRY_TEXT(r.text_h, 64);
    VELMORA_TRY(read_block(cursor, r.tail_bytes));
    VELMORA_TRY_TEXT(r.text_i, 64);
#undef VELMORA_TRY_TEXT
#undef VELMORA_TRY
    // Drops everything up to and including the first space: "AB CD EF" becomes "CD EF". A text
    // without a space is kept whole. Trailing space is already gone, so it cannot empty the text
    // here.
    if (const auto space = r.text_e.find(' '); space != std::string::npos) r.text_e = r.text_e.substr(space + 1);
    return r;
}

// Expects digits only. Stopping as soon as the value passes 255 keeps long digit runs from
// overflowing: "256" goes 2, 25, 256 and gives nothing, and so does any longer number that starts
// with it.
std::optional<std::uint8_t> small_number(std::string_view digits) noexcept {
    unsigned value = 0;
    for (char c : digits) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

std::span<const core::Row> GetHsmInfoRequestError::table() noexcept { return hsm_info_request::kRows; }
std::span<const core::Row> ClusterInfoError::table() noexcept { return cluster_info::kRows; }

std::string NodeInfo::debug() const {
    return fmt::format("NodeInfo {{ hostname: \"{}\", zone_id: {}, node_id: {} }}", hostname, zone_id, node_id);
}

FirmwareVersion firmware_version_from_text(std::string_view text) noexcept {
    // Keeps form 1 even for an unreadable text, so the result still shows that the version text
    // was the source.
    const FirmwareVersion none{1, 0, 0};
    std::size_t i = 0;
    while (i < text.size() && is_digit(text[i])) ++i;
    // There must be a leading digit and something after the number: ".4" and "3" both stop here.
    if (i == 0 || i == text.size()) return none;
    const auto major = small_number(text.substr(0, i));
    // Any ASCII non-digit will do as separator, so "3-4" reads like "3.4". A byte with the high
    // bit set belongs to a longer character, and stepping one byte would land inside it.
    if ((static_cast<std::uint8_t>(text[i]) & 0x80) != 0) return none;  // not a one-byte separator
    const std::size_t start = i + 1;
    std::size_t j = start;
    while (j < text.size() && is_digit(text[j])) ++j;
    if (j == start) return none;
    const auto minor = small_number(text.substr(start, j - start));
    // For "3.4.1" the scans give i = 1, start = 2 and j = 3, so major is 3 and minor is 4; the
    // rest is not looked at.
    if (!major || !minor) return none;
    return FirmwareVersion{1, *major, *minor};
}

std::expected<marshaling::HsmRequest, GetHsmInfoRequestError> create_get_hsm_info_request(std::uint32_t session_handle) {
    log(LogLevel::trace, kHsmInfoLogTarget, "Creating GetHSMInfo request packet");
    auto r = marshaling::invoke_request_builder([&](marshaling::AssembledRequest& out) {
        return marshaling::build_get_hsm_info_request({.session_handle = session_handle,
                                                       .request_parameter = kHsmInfoRequestParameter,
                                                       .cls = marshaling::kClassManagement,
                                                       .opcode = marshaling::kOpGetHsmInfo},
                                                      out);
    });
    if (r) return std::move(*r);
    auto& e = r.error();
    // Logged before the error is moved into the wrapping one below.
    mgmt::log_ffi_error(kHsmInfoLogTarget, e);
    // An unhandled return code is reported as text with its number; other failures keep the
    // original error as the inner one.
    if (mgmt::is_unhandled_rc(e)) {
        return std::unexpected(GetHsmInfoRequestError(
            GetHsmInfoRequestErrorKind::FfiUnhandledRc,
            {core::Field::text(fmt::format("ark1_api Return Code: {}", e.code()))}));
    }
    return std::unexpected(mgmt::wrapping<GetHsmInfoRequestError>(GetHsmInfoRequestErrorKind::InternalError, std::move(e)));
}

std::expected<GetHsmInfoResponse, core::FirmwareError> process_get_hsm_info_response(marshaling::HsmResponse response) {
    // The packet status comes first, so a refused command reports the firmware's error and its
    // payload is not decoded.
    if (auto status = core::map_firmware_error(response.header.status); !status) return std::unexpected(status.error());
    utils::ByteCursor cursor(response.payload);
    const auto header = marshaling::read_response_header(cursor);
    if (!header) return std::unexpected(mgmt::decoding_failure(header.error()));
    std::array<std::uint8_t, 2> version_bytes{};
    auto info = read_hsm_info(cursor, version_bytes);
    if (!info) return std::unexpected(mgmt::decoding_failure(info.error()));
    // The model must equal "QF2" exactly, after trimming. Bytes 3 and 4 then give {0, 3, 4}, while
    // another model with text "3.4.1" gives {1, 3, 4}. A malformed text is not an error and gives
    // {1, 0, 0}.
    info->firmware_version = info->model == kFirmwareFromBytesModel
                                 ? FirmwareVersion{0, version_bytes[0], version_bytes[1]}
                                 : firmware_version_from_text(info->version_text);
    log(LogLevel::trace, kHsmInfoLogTarget, "Successfully processed response of getting HSM info.");
    // Since the record is read before this check, a short payload is reported as a decoding
    // failure whatever code the header holds.
    if (auto ok = log_operation_success(*header, "hsm info"); !ok) return std::unexpected(ok.error());
    log(LogLevel::trace, kHsmInfoLogTarget, "GetHSMInfo response successful.");
    return std::move(*info);
}

std::expected<std::vector<NodeInfo>, ClusterInfoError> process_cluster_info_response(marshaling::HsmResponse response) {
    using Kind = ClusterInfoErrorKind;
    if (auto status = core::map_firmware_error(response.header.status); !status) {
        return std::unexpected(mgmt::holding<ClusterInfoError>(Kind::Response, status.error()));
    }
    const auto record = mgmt::record_of<kClusterInfoSize>(response.payload);
    if (!record) return std::unexpected(mgmt::holding<ClusterInfoError>(Kind::Internal, record.error()));
    const std::span<const std::uint8_t> bytes(*record);
    std::uint64_t count = 0;
    // Little-endian, lowest byte first: 03 followed by seven zero bytes is 3. The cast to 64 bits
    // comes before the shift, which goes up to 56.
    for (std::size_t i = 0; i < 8; ++i) count |= std::uint64_t{bytes[kNodeCountOffset + i]} << (8 * i);
    const auto processing = [](std::string text) {
        return ClusterInfoError(Kind::ResponseProcessing, {core::Field::text(std::move(text))});
    };
    // This bound keeps every entry below inside the table: the last one allowed starts at 31 * 136
    // = 4216 and ends at 4352, just before the count.
    if (count > kMaxClusterNodes) {
        return std::unexpected(
            processing(fmt::format("Invalid 'num_nodes' in response. Expected <= {}, Found {}", kMaxClusterNodes, count)));
    }
    log(LogLevel::trace, kClusterInfoLogTarget, "Processing {} other HSM nodes", count);
    std::vector<NodeInfo> nodes;
    for (std::size_t n = 0; n < count; ++n) {
        const auto entry = bytes.subspan(n * kClusterNodeEntrySize, kClusterNodeEntrySize);
        const auto field = entry.first(kHostNameField);
        const auto nul = std::find(field.begin(), field.end(), std::uint8_t{0});
        // A host name must end inside its field; one that does not is refused like a bad one.
        if (nul == field.end()) return std::unexpected(processing("Error converting hostname CStr to str."));
        // One bad host name refuses the whole answer, and the nodes already read are dropped with
        // it.
        auto host = utils::utf8_from_bytes(field.first(static_cast<std::size_t>(nul - field.begin())));
        if (!host) return std::unexpected(processing("Error converting hostname CStr to str."));
        // Both ids are little-endian: bytes 02 01 give 0x0102 = 258. Bytes 132 to 135 of the entry
        // are not read.
        NodeInfo node{std::move(*host), static_cast<std::uint16_t>(entry[128] | (entry[129] << 8)),
                      static_cast<std::uint16_t>(entry[130] | (entry[131] << 8))};
        log(LogLevel::trace, kClusterInfoLogTarget, "Processed Node Info : {}", node.debug());
        nodes.push_back(std::move(node));
    }
    // Nodes keep the order of the table; a count of 0 gives an empty list, not an error.
    return nodes;
}

}  // namespace velmora::codec
