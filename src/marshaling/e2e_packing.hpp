#pragma once
// Re-packing of an assembled command into the inner command carried by the end-to-end
// channel (a 56-byte big-endian header and the input data, in one or two fragments),
// and unpacking of the decrypted inner response.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "marshaling/message_header.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/return_codes.hpp"
#include "secret_alloc/secret_vec.hpp"

namespace velmora::marshaling {

inline constexpr std::size_t kInnerHeaderSize = 56;
inline constexpr std::size_t kInnerFragmentData = 8872;
inline constexpr std::size_t kInnerSecondFragmentOffset = 8928;  // 56 + 8872
inline constexpr std::size_t kInnerSecondHeaderSize = 32;
inline constexpr std::size_t kInnerSecondDataOffset = 8960;  // 8928 + 32
inline constexpr std::size_t kInnerPacketLimit = 16384;
// Largest input or expected output of one inner command: 16384 - 8928 - 32 + 8872.
inline constexpr std::size_t kInnerMaxData = 16296;
// Output buffer size of the inner command's callers.
inline constexpr std::size_t kInnerBufferSize = 17776;

// Failure code of the inner response reader.
inline constexpr ReturnCode kInnerResponseInvalid = 1;

struct InnerCommand {
    std::vector<std::uint8_t> packet;  // first fragment, then the second when present
    std::uint32_t frag0_len = 0;       // expected size of the response's first fragment
    std::uint32_t frag1_len = 0;       // expected size of its second fragment (0: none)
};

// Packs the assembled `payload` (fixed part, buffer descriptors, input data) of the
// command whose message header is `header`. Sets the header's req_type to 1: every
// end-to-end command carries it. Returns 0x40000117 when the input or the expected
// output exceeds 16,296 bytes, and 0x4000004B for a payload shorter than its own
// fixed part, descriptors or declared input.
[[nodiscard]] std::expected<InnerCommand, ReturnCode> prepare_packet_data(std::span<const std::uint8_t> payload,
                                                                          MessageHeader& header,
                                                                          std::uint32_t session_value);

// The same from a request's own payload. A command of one fragment that fits the
// payload's buffer is laid out in it (the request is left with no payload, and what the
// command no longer covers is wiped first); any other is laid out in a new buffer and the
// request keeps its payload. On failure the request is untouched.
[[nodiscard]] std::expected<InnerCommand, ReturnCode> prepare_packet_data_in_place(HsmRequest&& request,
                                                                                   MessageHeader& header,
                                                                                   std::uint32_t session_value);

// The same, laid straight into secret memory (for payloads carrying key material or
// passwords).
struct SecretInnerCommand {
    secret_alloc::SecretVec packet;
    std::uint32_t frag0_len = 0;
    std::uint32_t frag1_len = 0;
};
[[nodiscard]] std::expected<SecretInnerCommand, ReturnCode> prepare_secret_packet_data(
    std::span<const std::uint8_t> payload, MessageHeader& header, std::uint32_t session_value);

struct E2eResponseData {
    std::uint32_t status = 0;  // the inner return code
    std::size_t size = 0;      // output bytes
};

// Status and output size of a decrypted inner response; 1 when it is shorter than its
// header, or when its status is neither success nor result-size (183) and its first
// fragment declares more bytes than the whole response. The data is what the response
// holds, each fragment cut to its declared length. A response of 8929 to 8959 bytes
// gives the whole first fragment (8872 bytes), whatever length it declares.
[[nodiscard]] std::expected<E2eResponseData, ReturnCode> e2e_response_size(std::span<const std::uint8_t> response);
// Copies the output data (both fragments joined) into `out`, which must be exactly the
// size e2e_response_size reported (else 1).
[[nodiscard]] std::expected<E2eResponseData, ReturnCode> process_e2e_response_data(
    std::span<const std::uint8_t> response, std::span<std::uint8_t> out);
// The same within `response` itself: the output data is moved to its front, where its
// first `size` bytes then hold it. On failure (as e2e_response_size's) nothing is moved.
[[nodiscard]] std::expected<E2eResponseData, ReturnCode> gather_e2e_response_data(std::span<std::uint8_t> response);

}  // namespace velmora::marshaling
