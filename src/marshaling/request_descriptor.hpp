#pragma once
// The command description every request builder fills, and the packet assembler that
// turns it into a message header and a payload (fixed part, buffer descriptors, input data).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "marshaling/message_header.hpp"
#include "marshaling/return_codes.hpp"

namespace velmora::marshaling {

inline constexpr std::size_t kMaxBuffers = 32;
inline constexpr std::size_t kFixedPartSize = 40;
inline constexpr std::size_t kBufferDescriptorSize = 6;

// Command classes and their message types.
inline constexpr std::uint16_t kClassManagement = 0x0000;
inline constexpr std::uint16_t kClassCrypto = 0x0004;
// Time-out values handed to the HSM.
inline constexpr std::uint32_t kTimeoutCrypto = 10;
inline constexpr std::uint32_t kTimeoutManagement = 120;
inline constexpr std::uint32_t kTimeoutKeyPairGeneration = 1080;
// Session handles travel with their two top bits cleared.
inline constexpr std::uint32_t kSessionHandleMask = 0x3FFF'FFFF;

// Zero-initialised in full; builders set only what their command needs. Scalars are in
// host order; command fields inside input buffers are big-endian, converted by the builder.
struct RequestDescriptor {
    // Each input's bytes; `in_lens[i]` of them travel (an empty span with a non-zero
    // length is refused, as is a length beyond the span).
    std::array<std::span<const std::uint8_t>, kMaxBuffers> in_bufs{};
    // Where the caller expects each output; never read by the assembler.
    std::array<std::span<std::uint8_t>, kMaxBuffers> out_bufs{};
    std::array<std::uint32_t, kMaxBuffers> in_lens{};
    std::array<std::uint32_t, kMaxBuffers> out_lens{};
    // Non-zero and below the length: count of meaningful bytes; the rest travels zeroed.
    std::array<std::uint32_t, kMaxBuffers> in_words{};
    std::array<std::uint32_t, kMaxBuffers> out_words{};
    std::uint16_t in_count = 0;
    std::uint16_t out_count = 0;
    std::uint32_t variant = 0;
    std::uint16_t opcode = 0;
    std::uint16_t param_a = 0;
    std::uint16_t param_b = 0;
    std::uint16_t in_total = 0;
    std::uint16_t out_total = 0;
    std::uint32_t call_mode = 0;  // checked by builders only
    std::uint16_t cls = 0;        // command class; selects msg_type
    std::uint32_t param_c = 0;
    std::uint32_t session = 0;  // already masked by the builder
    std::uint32_t timeout = 0;
    std::uint64_t param_d = 0;
    std::uint32_t aux = 0;  // never carried into the packet
    std::uint8_t flag = 0;
    std::uint64_t param_e = 0;  // for cryptographic commands the key handle
    std::uint64_t op_ctx = 0;

    // Appends one input / output slot; false when all 32 slots are taken.
    bool add_input(std::span<const std::uint8_t> bytes, std::uint32_t word = 0);
    bool add_output(std::uint32_t len, std::uint32_t word = 0);
};

// Room the assembler leaves behind a payload it allocates, in the same block: the layers
// below lay the packet out, seal and frame it in that buffer rather than in a new one.
inline constexpr std::size_t kPayloadSpareRoom = 192;

// Result of the assembler. With `payload_size` 0 on entry the assembler allocates
// `payload`; a non-zero `payload_size` asks it to write into `caller_payload` instead,
// which works only when that equals the size needed (else the needed size is stored
// and 0x4000004B returned).
struct AssembledRequest {
    MessageHeader header{};
    std::vector<std::uint8_t> payload;
    std::span<std::uint8_t> caller_payload;
    std::uint64_t payload_size = 0;
};

// One 6-byte record per buffer: direction, reserved, word, length (LE).
struct BufferDescriptor {
    std::uint8_t direction = 0;  // 0 input, 1 output
    std::uint16_t word = 0;
    std::uint16_t length = 0;
    friend bool operator==(const BufferDescriptor&, const BufferDescriptor&) = default;
};

// What a request builder returns: nothing once `result` holds the request, else the
// non-zero return code it refused with.
using BuildResult = std::expected<void, ReturnCode>;

[[nodiscard]] inline BuildResult build_result(ReturnCode code) {
    if (code == rc::kSuccess) return {};
    return std::unexpected(code);
}
[[nodiscard]] inline ReturnCode return_code(const BuildResult& r) noexcept { return r ? rc::kSuccess : r.error(); }

[[nodiscard]] std::uint8_t msg_type_for_class(std::uint16_t cls) noexcept;
// 40 + 6 x (in_count + out_count) + sum of in_lens.
[[nodiscard]] std::uint64_t assembled_payload_size(const RequestDescriptor& d) noexcept;

// Builds header and payload from `d`. `mode` 0 (build) or 1, written into the header's
// operation byte; `req_type` into its req_type byte. Returns 0, 0x4000004B (invalid
// message) or 0x40000048 (invalid mode); on failure `result` keeps only a size query's
// needed size.
[[nodiscard]] ReturnCode assemble_request(const RequestDescriptor& d, std::uint8_t mode, std::uint8_t req_type,
                                          AssembledRequest& result);

}  // namespace velmora::marshaling
