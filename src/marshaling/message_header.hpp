#pragma once
// The 56-byte header that opens every message to and from an HSM. Multi-byte fields
// are little-endian on the wire; the record is serialised and parsed field by field.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace velmora::marshaling {

inline constexpr std::size_t kHeaderSize = 56;
// Where in_len lies in the header.
inline constexpr std::size_t kInLenOffset = 0x10;

// Header bytes as they travel.
using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

// The message header, field for field in wire order (offset in the comment).
struct MessageHeader {
    std::uint32_t status = 0;           // 0x00 return code of a response
    std::uint32_t req_id = 0;           // 0x04
    std::uint32_t session_handle = 0;   // 0x08
    std::uint32_t app_sess_handle = 0;  // 0x0C
    std::uint16_t in_len = 0;           // 0x10 bytes after the header
    std::uint16_t out_len = 0;          // 0x12 expected answer length (low 16 bits)
    std::uint16_t opcode = 0;           // 0x14
    std::uint16_t weights = 0;          // 0x16 responses: mgmt (low byte) and symm (high byte)
    std::uint64_t aux_arg = 0;          // 0x18
    std::uint64_t inconnid = 0;         // 0x20 per-connection unique id
    std::uint64_t op_ctx = 0;           // 0x28
    std::uint8_t msg_type = 0;          // 0x30
    std::uint8_t operation = 0;         // 0x31
    std::uint8_t hdr_flags = 0;         // 0x32
    std::uint8_t req_type = 0;          // 0x33
    std::uint8_t e2e_msg = 0;           // 0x34
    std::uint8_t srv_flag = 0;          // 0x35
    std::uint16_t out_len_hi = 0;       // 0x36 requests: output total >> 16; responses: low byte = asymm weight

    [[nodiscard]] HeaderBytes to_bytes() const noexcept;
    // Writes the 56 header bytes to the front of `out`.
    void write_to(std::span<std::uint8_t, kHeaderSize> out) const noexcept;
    [[nodiscard]] static MessageHeader from_bytes(std::span<const std::uint8_t, kHeaderSize> in) noexcept;

    friend bool operator==(const MessageHeader&, const MessageHeader&) = default;
};

// Values of `e2e_msg`.
inline constexpr std::uint8_t kE2eMsgNone = 0;
inline constexpr std::uint8_t kE2eMsgHandshake = 1;  // E2E initialisation request and both handshake steps
inline constexpr std::uint8_t kE2eMsgRecord = 2;     // outer packet carrying an E2E record
// `srv_flag` bit set while an extended header is attached.
inline constexpr std::uint8_t kSrvFlagExtendedHeader = 0x10;
// `inconnid` of a request before the dispatcher assigns its unique id.
inline constexpr std::uint64_t kUnassignedInconnid = 0xFFFF'FFFF'FFFF'FFFFULL;

// Reads the header from the first 56 bytes of a received buffer (the rest is ignored).
// Error: "Invalid response size: {}. Minimum expected: {}." for a shorter buffer.
// Parsing copies field by field, so the alignment failure a memory view could hit
// ("Failed to convert slice to struct. Slice: {}") cannot occur here.
[[nodiscard]] std::expected<MessageHeader, std::string> header_from_bytes(std::span<const std::uint8_t> buf);
// The in_len field alone, with the same check and lines: the reader needs the length as soon
// as a header is in, and parses the whole header once the packet is complete.
[[nodiscard]] std::expected<std::uint16_t, std::string> in_len_from_bytes(std::span<const std::uint8_t> buf);
// The same, for a caller that has looked at the level already: `trace` says whether trace
// records are written.
[[nodiscard]] std::expected<MessageHeader, std::string> header_from_bytes(std::span<const std::uint8_t> buf, bool trace);
[[nodiscard]] std::expected<std::uint16_t, std::string> in_len_from_bytes(std::span<const std::uint8_t> buf, bool trace);

// ---- Capacity weights carried by responses ----

// A weight known to lie in 0..100; only `check_weight` makes one.
class BoundedWeight {
public:
    [[nodiscard]] std::uint8_t value() const noexcept { return v_; }
    friend bool operator==(BoundedWeight, BoundedWeight) = default;
    friend std::optional<BoundedWeight> check_weight(std::uint8_t v);

private:
    explicit BoundedWeight(std::uint8_t v) noexcept : v_(v) {}
    std::uint8_t v_;
};

struct AvailableWeight {
    std::optional<BoundedWeight> mgmt_weight;
    std::optional<BoundedWeight> symm_weight;
    std::optional<BoundedWeight> asymm_weight;
    friend bool operator==(const AvailableWeight&, const AvailableWeight&) = default;
};

// A 7-bit weight value to a BoundedWeight when at most 100; else logs and gives nothing.
[[nodiscard]] std::optional<BoundedWeight> check_weight(std::uint8_t v);
[[nodiscard]] AvailableWeight decode_weights(const MessageHeader& h);

// "BoundedWeight(40)" / "AvailableWeight { mgmt_weight: Some(BoundedWeight(40)), ... }"
[[nodiscard]] std::string to_debug_string(BoundedWeight w);
[[nodiscard]] std::string to_debug_string(const AvailableWeight& w);
// One-line text form of a header used by every log line that shows one.
[[nodiscard]] std::string to_debug_string(const MessageHeader& h);
// So that utils::debug / utils::dbg print headers in that form.
[[nodiscard]] inline std::string debug_form(const MessageHeader& h) { return to_debug_string(h); }

}  // namespace velmora::marshaling
