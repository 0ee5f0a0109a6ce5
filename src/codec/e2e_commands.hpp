#pragma once
// The HSM commands that carry one record of a connection's end-to-end session.
//
// Request:  the command is laid out as packet data (the plaintext the session seals),
//           then the sealed record is framed behind a 28-byte E2ePacketHeader into an
//           outer command whose header says e2e_msg 2.
// Answer:   the outer payload is the record fragment followed by the HSM's 8-byte
//           record number; the opened packet data gives the inner status and data.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "codec/bring_up_errors.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/secret_packet.hpp"

namespace velmora::codec {

using marshaling::Bytes;
using marshaling::HsmRequest;
using marshaling::HsmResponse;

inline constexpr std::string_view kE2eCommandsLogTarget = "velmora_codec::e2e_channel";

// Errors of laying out a command as packet data, and of framing its sealed record.
using E2eRequestError = codec::E2ePacketError;
using E2eRequestErrorKind = codec::E2ePacketErrorKind;

// Unframing an answer and reading its packet data.
class E2eResponseError final : public core::Error {
public:
    enum class Kind : std::uint8_t {
        InvalidResponseSize,  // the length found
        InvalidResponseBuffer,
        ErrorResponseCode,  // the outer status
        SliceCreationFailed,
        SequenceNumberReadFailed,
        FailureResponse,  // text
    };

    static E2eResponseError invalid_response_size(std::uint64_t size) { return {Kind::InvalidResponseSize, size, {}}; }
    static E2eResponseError invalid_response_buffer() { return {Kind::InvalidResponseBuffer, 0, {}}; }
    static E2eResponseError error_response_code(std::uint32_t status) { return {Kind::ErrorResponseCode, status, {}}; }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::uint64_t value() const noexcept { return value_; }
    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;

    friend bool operator==(const E2eResponseError& a, const E2eResponseError& b) noexcept {
        return a.kind_ == b.kind_ && a.value_ == b.value_ && a.text_ == b.text_;
    }

private:
    E2eResponseError(Kind k, std::uint64_t v, std::string t) : kind_(k), value_(v), text_(std::move(t)) {}
    Kind kind_;
    std::uint64_t value_;
    std::string text_;
};

// Expected sizes of the two parts of the answer, kept from layout to framing.
struct FragmentLengths {
    std::uint32_t frag0_len = 0;
    std::uint32_t frag1_len = 0;
    friend bool operator==(const FragmentLengths&, const FragmentLengths&) = default;
};

struct PreparedE2eRequest {
    HsmRequest request;  // header (req_type 1), extended header, packet data as payload
    FragmentLengths lengths;
};

struct PreparedSecretE2eRequest {
    marshaling::SecretHsmRequest request;
    FragmentLengths lengths;
};

// The front of every end-to-end command payload: the record number big-endian, the
// three lengths little-endian.
struct E2ePacketHeader {
    static constexpr std::size_t kSize = 28;
    std::uint64_t sequence = 0;
    std::uint32_t fragment_len = 0;
    std::uint32_t rlength = 0;
    std::uint32_t frag1_len = 0;

    [[nodiscard]] std::array<std::uint8_t, kSize> to_bytes() const noexcept;
};

inline constexpr std::uint8_t kApplicationDataRecord = 23;
// Bytes of the HSM's record number behind an answer's fragment.
inline constexpr std::size_t kAnswerSequenceSize = 8;

// Lays the command's payload out as packet data in a new request (header copied with
// req_type 1, extended header copied).
[[nodiscard]] std::expected<PreparedE2eRequest, E2eRequestError> prepare_e2e_request(const HsmRequest& request);
// The same from the request's own payload, laid out in its buffer where it fits (see
// marshaling::prepare_packet_data_in_place).
[[nodiscard]] std::expected<PreparedE2eRequest, E2eRequestError> prepare_owned_e2e_request(HsmRequest&& request);
// The same for a payload in secret memory; the packet data stays in secret memory.
[[nodiscard]] std::expected<PreparedSecretE2eRequest, E2eRequestError> prepare_e2e_request_secret(
    const marshaling::SecretHsmRequest& request);

// Room in front of a sealed record that, with the record's header, takes the
// E2ePacketHeader: the record is framed where it was sealed.
inline constexpr std::size_t kE2eRecordRoom = E2ePacketHeader::kSize - 5;

// Frames one sealed application-data record (header included), found in `sealed` behind
// kE2eRecordRoom bytes of room, as the outer command of `formatted`: its header with
// e2e_msg 2, its extended header, E2ePacketHeader + fragment, laid out in `sealed` itself.
[[nodiscard]] std::expected<HsmRequest, E2eChannelError> create_e2e_packet(const marshaling::RequestPacket& formatted,
                                                                           FragmentLengths lengths, Bytes sealed,
                                                                           std::uint64_t write_sequence);

// Checks the outer answer, replaces its payload by the rebuilt record and gives the
// HSM's record number. The answer is changed only on success.
[[nodiscard]] std::expected<std::uint64_t, E2eResponseError> extract_e2e_record(HsmResponse& response);

// Puts the inner status, out_len and data of the opened packet data into the answer; the
// packet data's own buffer becomes the answer's payload.
[[nodiscard]] std::expected<void, E2eResponseError> process_e2e_response(HsmResponse& response, Bytes packet_data);
[[nodiscard]] std::expected<void, E2eResponseError> process_e2e_response_secret(
    marshaling::SecretHsmResponse& response, std::span<const std::uint8_t> packet_data);

}  // namespace velmora::codec
