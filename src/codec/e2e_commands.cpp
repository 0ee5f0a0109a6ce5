#include "codec/e2e_commands.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "marshaling/byte_order.hpp"
#include "marshaling/e2e_packing.hpp"
#include "platform/log.hpp"

namespace velmora::codec {

using platform::LogLevel;

namespace {

using core::Field;
using marshaling::get_be;
using marshaling::put_be;
using marshaling::put_le;

constexpr std::size_t kRecordHeader = 5;
// rlength counts both answer parts plus this many bytes of the HSM's own framing.
constexpr std::uint32_t kRlengthExtra = 24;
constexpr std::uint64_t kMaxSecretPayload = std::uint64_t{1} << 31;

// Checks common to both forms; gives the inner command `prepare` packs (plain or secret).
// `prepare` is called with the payload, the header copy and the session handle.
template <class Prepare>
auto pack(const marshaling::RequestPacket& request, marshaling::MessageHeader& header_copy, Prepare prepare)
    -> std::expected<typename std::invoke_result_t<Prepare&, std::span<const std::uint8_t>,
                                                   marshaling::MessageHeader&, std::uint32_t>::value_type,
                     E2eRequestError> {
    using K = E2eRequestErrorKind;
    const auto body = request.payload();
    if (request.header().in_len < body.size()) {
        platform::log(LogLevel::err, kE2eCommandsLogTarget,
                      "Payload length {} is larger than the input length in header {}.", body.size(),
                      request.header().in_len);
        return std::unexpected(E2eRequestError(K::InconsistentRequest));
    }
    if (body.empty()) return std::unexpected(E2eRequestError(K::NoPayload));
    auto inner = prepare(body, header_copy, request.header().session_handle);
    if (!inner) {
        platform::log(LogLevel::err, kE2eCommandsLogTarget, "prepare_packet_data failed to format HSM request, rc: {}.",
                      inner.error());
        if (inner.error() == marshaling::rc::kMessageTooLong) {
            return std::unexpected(E2eRequestError(K::RequestMaxLengthExceeded));
        }
        return std::unexpected(E2eRequestError(
            K::UnexpectedCApiFailed, {Field::signed_number(static_cast<std::int32_t>(inner.error()))}));
    }
    return std::move(*inner);
}

Bytes copy_bytes(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// Sizes (or gathers) the answer data of `size` bytes with `read`; logs and refuses what
// cannot be read.
template <class Read>
std::expected<marshaling::E2eResponseData, E2eResponseError> read_response(std::size_t size, Read read) {
    if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::unexpected(E2eResponseError::invalid_response_buffer());
    }
    auto done = read();
    if (!done) {
        platform::log(LogLevel::err, kE2eCommandsLogTarget, "quenfd_api failed to size the response. Error: {}.",
                      done.error());
        return std::unexpected(E2eResponseError::invalid_response_buffer());
    }
    return *done;
}

std::expected<marshaling::E2eResponseData, E2eResponseError> size_response(std::span<const std::uint8_t> packet_data) {
    return read_response(packet_data.size(), [&] { return marshaling::e2e_response_size(packet_data); });
}

template <class Buffer>
std::expected<void, E2eResponseError> fill_response(std::span<const std::uint8_t> packet_data, std::size_t size,
                                                    Buffer& out) {
    auto filled = marshaling::process_e2e_response_data(packet_data, out);
    if (!filled) {
        platform::log(LogLevel::err, kE2eCommandsLogTarget, "quenfd_api failed to process response. Error: {}.",
                      filled.error());
        return std::unexpected(E2eResponseError::invalid_response_buffer());
    }
    if (size > marshaling::kMaxInLen) return std::unexpected(E2eResponseError::invalid_response_size(size));
    return {};
}

}  // namespace

std::string E2eResponseError::display() const {
    switch (kind_) {
        case Kind::InvalidResponseSize:
            return fmt::format("Invalid response size received from HSM. Response size: {}", value_);
        case Kind::InvalidResponseBuffer:
            return "Invalid response buffer received from HSM.";
        case Kind::ErrorResponseCode:
            return fmt::format("Received error response code from Server. Response Code: {}", value_);
        case Kind::SliceCreationFailed:
            return "Failed to create a slice for the final packet.";
        case Kind::SequenceNumberReadFailed:
            return "Failed to read sequence number.";
        case Kind::FailureResponse:
            return fmt::format("Failure response received from the HSM. Error: {}", text_);
    }
    return {};
}

std::string E2eResponseError::debug() const {
    switch (kind_) {
        case Kind::InvalidResponseSize:
            return fmt::format("InvalidResponseSize({})", value_);
        case Kind::InvalidResponseBuffer:
            return "InvalidResponseBuffer";
        case Kind::ErrorResponseCode:
            return fmt::format("ErrorResponseCode({})", value_);
        case Kind::SliceCreationFailed:
            return "SliceCreationFailed";
        case Kind::SequenceNumberReadFailed:
            return "SequenceNumberReadFailed";
        case Kind::FailureResponse:
            return fmt::format("FailureResponse(\"{}\")", text_);
    }
    return {};
}

std::array<std::uint8_t, E2ePacketHeader::kSize> E2ePacketHeader::to_bytes() const noexcept {
    std::array<std::uint8_t, kSize> out{};
    put_be<std::uint64_t>(out, 0, sequence);
    put_le<std::uint32_t>(out, 16, fragment_len);
    put_le<std::uint32_t>(out, 20, rlength);
    put_le<std::uint32_t>(out, 24, frag1_len);
    return out;
}

std::expected<PreparedE2eRequest, E2eRequestError> prepare_e2e_request(const HsmRequest& request) {
    marshaling::MessageHeader header = request.header();
    auto inner = pack(request, header, &marshaling::prepare_packet_data);
    if (!inner) return std::unexpected(inner.error());
    auto built = marshaling::new_hsm_request(header, copy_bytes(request.extended_header()), std::move(inner->packet));
    if (!built) {
        return std::unexpected(
            E2eRequestError(E2eRequestErrorKind::RequestCreationFailed, {Field::cause(std::move(built.error()))}));
    }
    return PreparedE2eRequest{std::move(*built), {inner->frag0_len, inner->frag1_len}};
}

std::expected<PreparedE2eRequest, E2eRequestError> prepare_owned_e2e_request(HsmRequest&& request) {
    marshaling::MessageHeader header = request.header();
    // The checks look at the payload first; only then is it taken over.
    auto inner = pack(request, header, [&request](std::span<const std::uint8_t>, marshaling::MessageHeader& h,
                                                  std::uint32_t session) {
        return marshaling::prepare_packet_data_in_place(std::move(request), h, session);
    });
    if (!inner) return std::unexpected(inner.error());
    // Laid out, the request has nothing left to keep its extended header for.
    auto built =
        marshaling::new_hsm_request(header, std::move(request.extended_header_mut()), std::move(inner->packet));
    if (!built) {
        return std::unexpected(
            E2eRequestError(E2eRequestErrorKind::RequestCreationFailed, {Field::cause(std::move(built.error()))}));
    }
    return PreparedE2eRequest{std::move(*built), {inner->frag0_len, inner->frag1_len}};
}

std::expected<PreparedSecretE2eRequest, E2eRequestError> prepare_e2e_request_secret(
    const marshaling::SecretHsmRequest& request) {
    const auto body_len = request.payload().size();
    if (body_len >= kMaxSecretPayload) {
        platform::log(LogLevel::err, kE2eCommandsLogTarget, "Invalid payload length: {}", body_len);
        return std::unexpected(E2eRequestError(E2eRequestErrorKind::RequestMaxLengthExceeded));
    }
    marshaling::MessageHeader header = request.header();
    // The packet data is laid straight into secret memory.
    auto inner = pack(request, header, &marshaling::prepare_secret_packet_data);
    if (!inner) return std::unexpected(inner.error());
    auto built =
        marshaling::new_secret_hsm_request(header, copy_bytes(request.extended_header()), std::move(inner->packet));
    if (!built) {
        return std::unexpected(
            E2eRequestError(E2eRequestErrorKind::RequestCreationFailed, {Field::cause(std::move(built.error()))}));
    }
    return PreparedSecretE2eRequest{std::move(*built), {inner->frag0_len, inner->frag1_len}};
}

std::expected<HsmRequest, E2eChannelError> create_e2e_packet(const marshaling::RequestPacket& formatted,
                                                             FragmentLengths lengths, Bytes sealed,
                                                             std::uint64_t write_sequence) {
    using K = E2eChannelErrorKind;
    static_assert(kE2eRecordRoom + kRecordHeader == E2ePacketHeader::kSize);
    const std::span<const std::uint8_t> record =
        std::span<const std::uint8_t>(sealed).subspan(std::min(kE2eRecordRoom, sealed.size()));
    if (record.size() < kRecordHeader) {
        return std::unexpected(
            E2eChannelError(K::EncryptedPacketLengthTooSmall, {Field::number(record.size()), Field::number(kRecordHeader)}));
    }
    if (record[0] != kApplicationDataRecord) {
        return std::unexpected(E2eChannelError(K::InvalidTlsRecordType, {Field::number(record[0])}));
    }
    const std::size_t stated = get_be<std::uint16_t>(record, 3);
    if (stated == 0) return std::unexpected(E2eChannelError(K::TlsRecordLengthIsZero));
    const std::size_t actual = record.size() - kRecordHeader;
    if (stated != actual) {
        return std::unexpected(E2eChannelError(K::InvalidTlsRecordLength, {Field::number(stated), Field::number(actual)}));
    }
    const std::uint32_t rlength = lengths.frag0_len + lengths.frag1_len + kRlengthExtra;
    platform::log(LogLevel::trace, kE2eCommandsLogTarget,
                  "Preparing e2e packet with frag0_len: {}, frag1_len: {}, rlength: {}", lengths.frag0_len,
                  lengths.frag1_len, rlength);

    // The front header takes the room and the record's header; the fragment stays put.
    const E2ePacketHeader front{write_sequence, static_cast<std::uint32_t>(actual), rlength, lengths.frag1_len};
    const auto front_bytes = front.to_bytes();
    std::copy(front_bytes.begin(), front_bytes.end(), sealed.begin());

    marshaling::MessageHeader header = formatted.header();
    header.e2e_msg = marshaling::kE2eMsgRecord;
    auto built = marshaling::new_hsm_request(header, copy_bytes(formatted.extended_header()), std::move(sealed));
    if (!built) {
        return std::unexpected(E2eChannelError(K::RequestCreationFailed, {Field::cause(std::move(built.error()))}));
    }
    return std::move(*built);
}

std::expected<std::uint64_t, E2eResponseError> extract_e2e_record(HsmResponse& response) {
    if (response.header.status != 0) return std::unexpected(E2eResponseError::error_response_code(response.header.status));
    if (response.header.e2e_msg != marshaling::kE2eMsgRecord) {
        platform::log(LogLevel::err, kE2eCommandsLogTarget, "Received a non-e2e encrypted message. e2e_msg: {}",
                      response.header.e2e_msg);
        return std::unexpected(E2eResponseError::invalid_response_buffer());
    }
    const auto& p = response.payload;
    if (p.size() < kAnswerSequenceSize) {
        platform::log(LogLevel::err, kE2eCommandsLogTarget,
                      "Payload is too small for e2e response. Payload length: {}, Minimum length expected: {}",
                      p.size(), kAnswerSequenceSize);
        return std::unexpected(E2eResponseError::invalid_response_buffer());
    }
    const std::size_t f = p.size() - kAnswerSequenceSize;
    if (f > marshaling::kMaxInLen) return std::unexpected(E2eResponseError::invalid_response_size(f));
    const std::uint64_t sequence = get_be<std::uint64_t>(p, f);

    // The record takes the payload's place: the fragment moves behind its header, into
    // room the sequence number leaves.
    static_assert(kAnswerSequenceSize >= kRecordHeader);
    Bytes& record = response.payload;
    std::copy_backward(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(f),
                       record.begin() + static_cast<std::ptrdiff_t>(kRecordHeader + f));
    record.resize(kRecordHeader + f);
    record[0] = kApplicationDataRecord;
    put_be<std::uint16_t>(record, 1, 0x0303);
    put_be<std::uint16_t>(record, 3, static_cast<std::uint16_t>(f));
    return sequence;
}

std::expected<void, E2eResponseError> process_e2e_response(HsmResponse& response, Bytes packet_data) {
    auto gathered = read_response(packet_data.size(), [&] { return marshaling::gather_e2e_response_data(packet_data); });
    if (!gathered) return std::unexpected(gathered.error());
    if (gathered->size > marshaling::kMaxInLen) {
        return std::unexpected(E2eResponseError::invalid_response_size(gathered->size));
    }
    packet_data.resize(gathered->size);
    response.header.status = gathered->status;
    response.header.out_len = static_cast<std::uint16_t>(gathered->size);
    response.payload = std::move(packet_data);
    return {};
}

std::expected<void, E2eResponseError> process_e2e_response_secret(marshaling::SecretHsmResponse& response,
                                                                  std::span<const std::uint8_t> packet_data) {
    auto sized = size_response(packet_data);
    if (!sized) return std::unexpected(sized.error());
    auto data = secret_alloc::SecretVec::with_capacity(sized->size);
    if (!data.resize(sized->size)) return std::unexpected(E2eResponseError::invalid_response_size(sized->size));
    auto out = data.as_mut_slice();
    if (auto r = fill_response(packet_data, sized->size, out); !r) return r;
    response.header.status = sized->status;
    response.header.out_len = static_cast<std::uint16_t>(sized->size);
    response.payload = std::move(data);
    return {};
}

}  // namespace velmora::codec
