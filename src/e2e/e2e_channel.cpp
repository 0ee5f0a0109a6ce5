#include "e2e/e2e_channel.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <type_traits>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/worker_ring.hpp"
#include "e2e/log_targets.hpp"
#include "marshaling/byte_order.hpp"
#include "platform/log.hpp"

namespace velmora::e2e {

using platform::LogLevel;

// Types that coroutine frames hold, so not file-local.
namespace e2e_channel_detail {
// One relayed handshake step, in the negotiation's frame.
struct HandshakeStep {
    std::uint8_t request_type, response_type;
    const char* done;
};

// What became of an answer's record as it was opened: its plaintext length, or why it did
// not open, and the window's refusal of its number, if any.
// A refusal is rare: kept apart, so that the round trip's frame holds no more than a pointer.
struct OpenedRecord {
    struct Refusal {
        std::optional<RecordLayerError> open_error;
        std::optional<SequenceWindowError> refused;
    };
    std::uint64_t sequence = 0;
    std::size_t record_size = 0;
    std::size_t opened_size = 0;
    std::unique_ptr<Refusal> refusal;
};
}  // namespace e2e_channel_detail

namespace {

using core::Field;
using e2e_channel_detail::OpenedRecord;
using marshaling::Bytes;

E2eError step_request_failed(std::uint8_t type, std::string reason) {
    return E2eError::handshake_step_request_failed(std::move(reason), type);
}

E2eError step_response_failed(std::uint8_t type, std::string reason) {
    return E2eError::handshake_step_response_failed(std::move(reason), type);
}

std::unexpected<E2eError> tls_failure(const OpensslConnectorError& e) {
    return std::unexpected(e2e_error_from_connector_error(e));
}

// Room for `n` plaintext bytes; secret storage refuses a size it cannot hold.
bool make_room(Bytes& plaintext, std::size_t n) {
    plaintext.resize(n);
    return true;
}
bool make_room(secret_alloc::SecretVec& plaintext, std::size_t n) { return plaintext.resize(n).has_value(); }

// The record opened into `out` outside the channel lock, and its number marked only once
// the record has authenticated (a duplicate opened meanwhile loses at the marking); a
// record that fails to open is refused by the window first, as the window would have
// refused it unopened. Writes no log record: it may run on the reader's thread.
OpenedRecord open_record(E2eChannel& channel, std::uint64_t sequence, std::span<const std::uint8_t> record,
                         std::span<std::uint8_t> out) {
    OpenedRecord r;
    r.sequence = sequence;
    r.record_size = record.size();
    std::expected<std::size_t, RecordLayerError> n = channel.records().open(sequence, record, out);
    if (!n) {
        r.refusal = std::make_unique<OpenedRecord::Refusal>();
        r.refusal->open_error.emplace(std::move(n.error()));
        if (auto allowed = channel.check_read_sequence_number(sequence); !allowed) {
            r.refusal->refused.emplace(allowed.error());
        }
        return r;
    }
    r.opened_size = *n;
    if (auto accepted = channel.set_read_sequence_number(sequence); !accepted) {
        std::fill(out.begin(), out.end(), std::uint8_t{0});
        r.refusal = std::make_unique<OpenedRecord::Refusal>();
        r.refusal->refused.emplace(accepted.error());
    }
    return r;
}

// The rest of steps D2 to D6 once the record was opened: the refusals, then the inner answer.
template <class Plaintext, class Answer>
std::expected<void, E2eError> finish_answer(const OpenedRecord& r, Plaintext& plaintext, Answer& answer) {
    if (r.refusal && r.refusal->refused) return std::unexpected(sequence_error_to_e2e_error(*r.refusal->refused));
    if (r.refusal && r.refusal->open_error) {
        platform::log(LogLevel::trace, kE2eRecordLogTarget, "Record {} could not be opened: {}", r.sequence,
                      r.refusal->open_error->display());
        return std::unexpected(E2eError(E2eErrorKind::DecryptFailed));
    }
    if (r.opened_size == 0 && r.record_size > kRecordHeaderSize) {
        platform::log(LogLevel::err, kE2eRecordLogTarget, "Tls library silently failed to decrypt the payload.");
        return std::unexpected(E2eError(E2eErrorKind::DecryptFailed));
    }
    if (!make_room(plaintext, r.opened_size)) return std::unexpected(E2eError(E2eErrorKind::DecryptFailed));  // shrinks
    std::expected<void, codec::E2eResponseError> processed;
    if constexpr (std::is_same_v<Answer, HsmResponse>) {
        // The answer's data is gathered where it was opened.
        processed = codec::process_e2e_response(answer, std::move(plaintext));
    } else {
        const std::span<const std::uint8_t> opened(plaintext.data(), plaintext.size());
        processed = codec::process_e2e_response_secret(answer, opened);
    }
    if (!processed) {
        platform::log(LogLevel::err, kE2eChannelLogTarget, "{}", processed.error().display());
        return std::unexpected(E2eError(E2eErrorKind::E2eResponseFormattingFailed));
    }
    platform::log(LogLevel::trace, kE2eChannelLogTarget, "Successfully decrypted E2e command response of size: {}.",
                  answer.payload.size());
    return std::expected<void, E2eError>{};
}

// Steps D2 to D6: window, open, inner answer. `plaintext` may be the buffer `record`
// views: it is sized to the record before the record opens.
template <class Plaintext, class Answer>
std::expected<void, E2eError> open_answer(E2eChannel& channel, std::uint64_t sequence, std::span<const std::uint8_t> record,
                                          Plaintext& plaintext, Answer& answer) {
    if (auto ok = ensure_application_data_record(record[0]); !ok) return std::unexpected(ok.error());
    if (!make_room(plaintext, record.size())) return std::unexpected(E2eError(E2eErrorKind::DecryptFailed));
    const OpenedRecord opened =
        open_record(channel, sequence, record, std::span<std::uint8_t>(plaintext.data(), plaintext.size()));
    return finish_answer(opened, plaintext, answer);
}

}  // namespace

// The dispatcher's own coroutine, without a frame around it: whoever holds this sender
// keeps the dispatcher alive for the call.
boost::asio::awaitable<DispatchResult> DispatcherRequestSender::send_dispatched_request(HsmRequest request,
                                                                                      std::chrono::nanoseconds limit) {
    return dispatcher_->send_dispatched_request(std::move(request), limit);
}

// ---- Set-up ----

HsmRequest create_e2e_init_request(std::uint32_t session_handle, ConnectionKind kind) {
    Bytes payload(8, 0);
    marshaling::put_le<std::uint32_t>(payload, 0, session_handle);
    payload[4] = static_cast<std::uint8_t>(kind);
    marshaling::MessageHeader header{};
    header.in_len = 8;
    header.msg_type = kE2eInitRequestType;
    header.e2e_msg = marshaling::kE2eMsgHandshake;
    return HsmRequest(header, {}, std::move(payload));
}

std::expected<std::uint32_t, E2eError> parse_e2e_init_response(HsmResponse response) {
    if (response.header.status != 0) return std::unexpected(E2eError(E2eErrorKind::E2eInitializeResponseFailed));
    if (response.header.msg_type != kE2eInitResponseType) {
        platform::log(LogLevel::err, kE2eChannelLogTarget, "Received invalid response from the dispatcher.");
        return std::unexpected(E2eError(E2eErrorKind::E2eInitializeResponseFailed));
    }
    if (response.payload.size() < 4) {
        platform::log(LogLevel::err, kE2eChannelLogTarget,
                      "Invalid hsm response payload length received. Payload length: {}. Minimum expected: {}",
                      response.payload.size(), 4);
        return std::unexpected(E2eError(E2eErrorKind::E2eInitializeFailed));
    }
    const auto handle = marshaling::get_le<std::uint32_t>(response.payload, 0);
    platform::log(LogLevel::trace, kE2eChannelLogTarget, "E2e session handle: {}", handle);
    return handle;
}

boost::asio::awaitable<std::expected<Bytes, E2eError>> relay_handshake_step(RequestSender& sender, Bytes flight,
                                                                            std::uint8_t request_type,
                                                                            std::uint8_t response_type) {
    if (flight.empty()) {
        platform::log(LogLevel::err, kE2eRecordLogTarget, "Failed to read TLS Handshake protocol data. Error: {}",
                      "E2eIoServerStreamReadFailed");
        co_return std::unexpected(step_request_failed(request_type, "Failed to read TLS Handshake protocol data."));
    }
    platform::log(LogLevel::debug, kE2eRecordLogTarget, "Read {} bytes of TLS handshake packets", flight.size());
    if (flight.size() > std::numeric_limits<std::uint16_t>::max()) {
        platform::log(LogLevel::err, kE2eChannelLogTarget,
                      "Invalid Tls handshake packet length received: {}. Error: {}", flight.size(),
                      "out of range integral type conversion attempted");
        co_return std::unexpected(step_request_failed(request_type, "Failed to convert handshake length to u16."));
    }
    marshaling::MessageHeader header{};
    header.in_len = static_cast<std::uint16_t>(flight.size());
    header.msg_type = request_type;
    header.e2e_msg = marshaling::kE2eMsgHandshake;
    HsmRequest request(header, {}, std::move(flight));
    platform::log(LogLevel::trace, kE2eChannelLogTarget, "successfully created TLS handshake request.");

    auto response = co_await sender.send_dispatched_request(std::move(request), kE2eSetupRequestLimit);
    if (!response) co_return std::unexpected(E2eError::server_connection(std::move(response.error())));
    platform::log(LogLevel::trace, kE2eChannelLogTarget, "received HSM response for TLS handshake request.");
    if (response->header.status != 0) {
        co_return std::unexpected(step_response_failed(request_type, "HSM returned an error during E2E handshake."));
    }
    if (response->header.msg_type != response_type) {
        co_return std::unexpected(step_response_failed(
            request_type, fmt::format("Invalid message type received from the dispatcher. received: {}, expected: {}",
                                      response->header.msg_type, response_type)));
    }
    co_return std::move(response->payload);
}

boost::asio::awaitable<std::expected<E2eNegotiation, E2eError>> negotiate_e2e_session(RequestSender& sender,
                                                                                     const E2eTlsConfig& config,
                                                                                     std::uint32_t session_handle,
                                                                                     ConnectionKind kind) {
    // The inner session's trust is checked before anything reaches the HSM.
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::path(config.hsm_ca_file), ec) || ec) {
        co_return std::unexpected(E2eError(E2eErrorKind::InvalidCACertPath, {Field::text(config.hsm_ca_file)}));
    }
    platform::log(LogLevel::trace, kOpensslConnectorLogTarget, "Starting Negotiation");
    auto ctx = build_e2e_connector(config.hsm_ca_file,
                                   {config.disable_basic_constraints_validation, config.disable_ca_key_size_validation},
                                   config.client_credential);
    if (!ctx) co_return tls_failure(ctx.error());
    auto handshake = InnerTlsHandshake::start(std::move(*ctx));
    if (!handshake) co_return tls_failure(handshake.error());
    auto hello = handshake->advance();
    if (!hello) co_return tls_failure(hello.error());
    platform::log(LogLevel::trace, kE2eChannelLogTarget, "Successfully created E2E negotiation task.");

    platform::log(LogLevel::trace, kE2eChannelLogTarget, "sending E2E_ENCRYPTION_INIT message");
    auto init = co_await sender.send_dispatched_request(create_e2e_init_request(session_handle, kind),
                                                        kE2eSetupRequestLimit);
    if (!init) co_return std::unexpected(E2eError::server_connection(std::move(init.error())));
    auto e2e_handle = parse_e2e_init_response(std::move(*init));
    if (!e2e_handle) co_return std::unexpected(e2e_handle.error());

    // Two relayed steps: hellos, then key exchange and Finished.
    const e2e_channel_detail::HandshakeStep steps[] = {
        {kHelloRequestType, kHelloResponseType, "E2E handshake client/server hello processed successfully."},
        {kKeyExchangeRequestType, kKeyExchangeResponseType, "E2E handshake key-exchange processed successfully."}};
    Bytes flight = std::move(hello->flight);
    bool complete = false;
    for (const e2e_channel_detail::HandshakeStep& step : steps) {
        auto answer = co_await relay_handshake_step(sender, std::move(flight), step.request_type, step.response_type);
        if (!answer) co_return std::unexpected(answer.error());
        if (!handshake->feed(*answer)) {
            co_return std::unexpected(
                step_response_failed(step.request_type, "Failed to write TLS handshake message to the TLS library."));
        }
        platform::log(LogLevel::trace, kE2eChannelLogTarget, "{}", step.done);
        auto progress = handshake->advance();
        if (!progress) co_return tls_failure(progress.error());
        complete = progress->complete;
        flight = std::move(progress->flight);
    }
    if (!complete) {
        co_return tls_failure(OpensslConnectorError(OpensslConnectorErrorKind::Internal,
                                                 {Field::text("The inner TLS handshake did not complete in two steps.")}));
    }
    auto connector = handshake->finish();
    if (!connector) co_return tls_failure(connector.error());
    platform::log(LogLevel::trace, kE2eChannelLogTarget, "Successfully negotiated E2E handshake.");
    co_return E2eNegotiation{std::make_shared<E2eChannel>(std::move(*connector)), *e2e_handle};
}

// ---- Round trip ----

std::unique_lock<std::mutex> E2eChannel::send_turn() {
    std::unique_lock turn(send_turn_, std::try_to_lock);
    if (!turn) {
        if (probe_) probe_->turn_busy();
        turn.lock();
    }
    return turn;
}

std::uint64_t E2eChannel::take_record_number() {
    std::lock_guard lock(mutex_);
    return connector_.take_write_sequence_number();
}

std::expected<void, SequenceWindowError> E2eChannel::check_read_sequence_number(std::uint64_t sequence) {
    std::lock_guard lock(mutex_);
    return connector_.check_read_sequence_number(sequence);
}

std::expected<void, SequenceWindowError> E2eChannel::set_read_sequence_number(std::uint64_t sequence) {
    std::lock_guard lock(mutex_);
    return connector_.set_read_sequence_number(sequence);
}

namespace {

// The record sealed, checked and framed as the outer command of `formatted`.
std::expected<SealedRequest, E2eError> frame_sealed(std::expected<Bytes, RecordLayerError>&& record,
                                                    std::uint64_t sequence,
                                                    const marshaling::RequestPacket& formatted,
                                                    codec::FragmentLengths lengths) {
    if (!record) {
        platform::log(LogLevel::trace, kE2eRecordLogTarget, "Record could not be sealed: {}", record.error().display());
        return std::unexpected(E2eError(E2eErrorKind::EncryptFailed));
    }
    if (auto ok = ensure_application_data_record((*record)[codec::kE2eRecordRoom]); !ok) return std::unexpected(ok.error());
    platform::log(LogLevel::trace, kE2eChannelLogTarget,
                  "Successfully encrypted the payload of the request using e2e.");
    auto framed = codec::create_e2e_packet(formatted, lengths, std::move(*record), sequence);
    if (!framed) {
        platform::log(LogLevel::err, kE2eChannelLogTarget, "Failed to format packet for e2e channel. Error: {}",
                      framed.error().display());
        return std::unexpected(E2eError(E2eErrorKind::EncryptFormattingFailed));
    }
    // Built where it is returned: the framed request moves once.
    return std::expected<SealedRequest, E2eError>(std::in_place, std::move(*framed), sequence);
}

// The room the framed packet takes behind the record: the packet's headers.
std::size_t framing_spare(const marshaling::RequestPacket& formatted) noexcept {
    return marshaling::kHeaderSize + formatted.extended_header().size();
}

// A request handed over whole gives its packet data's buffer up: the record is sealed in
// it, so the request is sealed and framed with no buffer of its own.
std::expected<SealedRequest, E2eError> encrypt_owned_e2e_request(const E2eChannel& channel, std::uint64_t number,
                                                                 marshaling::HsmRequest& formatted,
                                                                 codec::FragmentLengths lengths) {
    const std::size_t spare = framing_spare(formatted);
    auto record = channel.records().seal_in_place(number, kRecordTypeApplicationData,
                                                  marshaling::take_payload(std::move(formatted)), codec::kE2eRecordRoom,
                                                  spare);
    return frame_sealed(std::move(record), number, formatted, lengths);
}

}  // namespace

std::expected<SealedRequest, E2eError> encrypt_e2e_request(const E2eChannel& channel, std::uint64_t number,
                                                           const marshaling::RequestPacket& formatted,
                                                           codec::FragmentLengths lengths) {
    // Sealed behind the room its framing takes, the record is framed where it lies; the
    // buffer keeps room for the packet's headers, so the packet is laid out in it too.
    auto record = channel.records().seal(number, kRecordTypeApplicationData, formatted.payload(),
                                         codec::kE2eRecordRoom, framing_spare(formatted));
    return frame_sealed(std::move(record), number, formatted, lengths);
}

namespace {

// Opened in the caller's answer, which is left moved from: no copy of it is made first.
std::expected<HsmResponse, E2eError> open_plain_answer(E2eChannel& channel, HsmResponse&& response) {
    auto sequence = codec::extract_e2e_record(response);
    if (!sequence) return std::unexpected(e2e_error_from_response_error(sequence.error()));
    Bytes record = std::move(response.payload);
    // An answer that is no secret opens in the record's own buffer.
    auto opened = open_answer(channel, *sequence, record, record, response);
    if (!opened) return std::unexpected(opened.error());
    return std::move(response);
}

std::expected<marshaling::SecretHsmResponse, E2eError> open_secret_answer(E2eChannel& channel,
                                                                          HsmResponse&& response) {
    auto sequence = codec::extract_e2e_record(response);
    if (!sequence) return std::unexpected(e2e_error_from_response_error(sequence.error()));
    const Bytes record = std::move(response.payload);
    marshaling::SecretHsmResponse secret{response.header, secret_alloc::SecretVec::with_capacity(record.size())};
    secret_alloc::SecretVec plaintext = secret_alloc::SecretVec::with_capacity(record.size());
    auto opened = open_answer(channel, *sequence, record, plaintext, secret);
    if (!opened) return std::unexpected(opened.error());
    return secret;
}

// Whether extract_e2e_record takes the answer's record out without a word: an answer it
// refuses, with its log records, is left whole to the round trip.
bool carries_record(const HsmResponse& r) noexcept {
    return r.header.status == 0 && r.header.e2e_msg == marshaling::kE2eMsgRecord &&
           r.payload.size() >= codec::kAnswerSequenceSize &&
           r.payload.size() - codec::kAnswerSequenceSize <= marshaling::kMaxInLen;
}

}  // namespace

namespace e2e_channel_detail {

// The answer's record opened, and its number put to the window, as the reader takes the
// answer off the socket: the window then sees the numbers in the order the HSM sent them,
// however late the caller runs. What logs and what builds the answer is left to the
// round trip, in the caller's context; an answer the reader left alone opens there whole.
class PlainOpening final : public dispatcher::ArrivalStep {
public:
    explicit PlainOpening(E2eChannel& channel) noexcept : channel_(channel) {}

    void on_arrival(HsmResponse& response) override {
        if (!carries_record(response)) return;
        const auto sequence = codec::extract_e2e_record(response);
        if (!sequence) return;
        // Opened in the record's own buffer, as the round trip would.
        Bytes& record = response.payload;
        opened_.emplace(open_record(channel_, *sequence, record, record));
    }

    std::expected<HsmResponse, E2eError> finish(E2eChannel& channel, HsmResponse&& response) {
        if (!opened_) return open_plain_answer(channel, std::move(response));
        Bytes plaintext = std::move(response.payload);
        if (auto done = finish_answer(*opened_, plaintext, response); !done) return std::unexpected(done.error());
        return std::move(response);
    }

private:
    E2eChannel& channel_;
    std::optional<OpenedRecord> opened_;
};

// The same for an answer whose data is secret: its plaintext waits here, in secret memory.
class SecretOpening final : public dispatcher::ArrivalStep {
public:
    explicit SecretOpening(E2eChannel& channel) noexcept : channel_(channel) {}

    void on_arrival(HsmResponse& response) override {
        if (!carries_record(response)) return;
        // The record takes the place of the sequence number behind it, less its header.
        const std::size_t record_size = response.payload.size() - codec::kAnswerSequenceSize + kRecordHeaderSize;
        secret_alloc::SecretVec plaintext = secret_alloc::SecretVec::with_capacity(record_size);
        if (!make_room(plaintext, record_size)) return;
        const auto sequence = codec::extract_e2e_record(response);
        if (!sequence) return;
        plaintext_ = std::move(plaintext);
        opened_.emplace(open_record(channel_, *sequence, response.payload,
                                    std::span<std::uint8_t>(plaintext_.data(), plaintext_.size())));
    }

    std::expected<marshaling::SecretHsmResponse, E2eError> finish(E2eChannel& channel, HsmResponse&& response) {
        if (!opened_) return open_secret_answer(channel, std::move(response));
        const Bytes record = std::move(response.payload);
        marshaling::SecretHsmResponse secret{response.header, secret_alloc::SecretVec::with_capacity(record.size())};
        if (auto done = finish_answer(*opened_, plaintext_, secret); !done) return std::unexpected(done.error());
        return secret;
    }

private:
    E2eChannel& channel_;
    secret_alloc::SecretVec plaintext_;
    std::optional<OpenedRecord> opened_;
};

template <class Answer>
using ArrivalOpening = std::conditional_t<std::is_same_v<Answer, HsmResponse>, PlainOpening, SecretOpening>;

}  // namespace e2e_channel_detail

std::expected<HsmResponse, E2eError> decrypt_e2e_response(E2eChannel& channel, HsmResponse response) {
    return open_plain_answer(channel, std::move(response));
}

std::expected<marshaling::SecretHsmResponse, E2eError> decrypt_e2e_response_secret(E2eChannel& channel,
                                                                                  HsmResponse response) {
    return open_secret_answer(channel, std::move(response));
}

// Named, not anonymous: the frame of the round trip holds one.
namespace round_trip_detail {

// A formatted request its caller keeps while the round trip runs.
struct BorrowedRequest {
    const marshaling::RequestPacket& packet;
    codec::FragmentLengths lengths;
};

const marshaling::RequestPacket& packet_of(const BorrowedRequest& r) noexcept { return r.packet; }
codec::FragmentLengths lengths_of(const BorrowedRequest& r) noexcept { return r.lengths; }
template <class Prepared>
const marshaling::RequestPacket& packet_of(const HandedOverRequest<Prepared>& r) noexcept {
    return r.prepared.request;
}
template <class Prepared>
codec::FragmentLengths lengths_of(const HandedOverRequest<Prepared>& r) noexcept {
    return r.prepared.lengths;
}

}  // namespace round_trip_detail

namespace {

using e2e_channel_detail::ArrivalOpening;
using round_trip_detail::BorrowedRequest;
using round_trip_detail::lengths_of;
using round_trip_detail::packet_of;

// What the round trip makes of its answer: the answer's metric, then the answer opened under
// the number it names. A plain call, so that the round trip's frame holds neither.
template <class Answer, class Decrypt>
std::expected<Answer, HsmConnectionError> settle_answer(DispatchResult response, E2eChannel& channel,
                                                        HsmConnectionMetrics& metrics, Decrypt decrypt) {
    if (!response) return std::unexpected(hsm_connection_error_from_dispatcher_error(response.error()));
    platform::log(LogLevel::trace, kHsmConnectionInternalLogTarget, "Received response for e2e request from HSM.");
    record_response_metric(metrics, response->header);
    auto answer = decrypt(channel, std::move(*response));
    if (!answer) return std::unexpected(hsm_connection_error_from_e2e_error(answer.error()));
    return std::move(*answer);
}

// Whether the round trip moves before its send: a task to the worker of a socket with no
// send under way, a caller's loop that lends to the worker of one busy with others'. A plain
// call, so that the round trip's frame keeps no more than the executor.
bool follows_socket(const RequestSender& sender, const boost::asio::any_io_executor& executor) {
    if (const auto* home = sender.idle_home()) return async::follow_worker(executor, *home);
    if (const auto* home = sender.busy_home()) return async::follow_busy_worker(executor, *home);
    return false;
}

// The next number taken and the request sealed under it. No wait before the send: the
// number is taken, sealed under and sent in one go.
template <class Held>
std::expected<SealedRequest, HsmConnectionError> seal_next(E2eChannel& channel, Held& held) {
    const std::uint64_t number = channel.take_record_number();
    if (auto* probe = channel.send_turn_probe()) probe->number_taken(number);
    auto sealed = [&] {
        if constexpr (std::is_same_v<Held, HandedOverRequest<codec::PreparedE2eRequest>>) {
            return encrypt_owned_e2e_request(channel, number, held.prepared.request, lengths_of(held));
        } else {
            return encrypt_e2e_request(channel, number, packet_of(held), lengths_of(held));
        }
    }();
    if (!sealed) return std::unexpected(hsm_connection_error_from_e2e_error(sealed.error()));
    platform::log(LogLevel::trace, kHsmConnectionInternalLogTarget, "Successfully encrypted e2e request.");
    return std::move(*sealed);
}

// Through a dispatcher the number is taken, sealed under and queued in the channel's send
// turn, so the socket carries the records in the order of their numbers. The writer is
// woken out of the turn: it may run other callers' steps in place. A plain call, so that
// the round trip's frame holds neither the turn nor the sealed request.
template <class Held>
std::expected<dispatcher::DispatchedCall, HsmConnectionError> queue_in_turn(E2eChannel& channel,
                                                                            dispatcher::Dispatcher& direct, Held& held,
                                                                            std::chrono::nanoseconds limit,
                                                                            dispatcher::ArrivalStep* opening) {
    std::unique_lock turn = channel.send_turn();
    auto sealed = seal_next(channel, held);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    std::expected<dispatcher::DispatchedCall, HsmConnectionError> call(
        std::in_place, direct.enqueue(std::move(sealed->request), limit, opening));
    turn.unlock();
    direct.wake_writer_for(*call);
    return call;
}

// Through any other sender, in a frame of its own.
template <class Answer, class Held, class Decrypt>
boost::asio::awaitable<std::expected<Answer, HsmConnectionError>> send_through(RequestSender& sender,
                                                                               E2eChannel& channel, Held& held,
                                                                               std::chrono::nanoseconds limit,
                                                                               HsmConnectionMetrics& metrics,
                                                                               Decrypt decrypt) {
    auto sealed = seal_next(channel, held);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    auto response = co_await sender.send_dispatched_request(std::move(sealed->request), limit);
    co_return settle_answer<Answer>(std::move(response), channel, metrics, decrypt);
}

template <class Answer, class Held, class Decrypt>
boost::asio::awaitable<std::expected<Answer, HsmConnectionError>> round_trip(std::chrono::nanoseconds limit, Held held,
                                                                             ServerConnection& connection,
                                                                             HsmConnectionMetrics& metrics,
                                                                             Decrypt decrypt) {
    // A request handed over counts as in flight until this frame ends, an abandoned send included.
    std::optional<PendingRequestGuard> pending;
    if constexpr (!std::is_same_v<Held, BorrowedRequest>) pending.emplace(metrics);
    // Both stay alive for the whole round trip even if the connection is replaced: a request
    // handed over holds the connection record, whose server connections never change; a
    // borrowed one holds them itself.
    std::shared_ptr<E2eChannel> kept_channel;
    std::shared_ptr<RequestSender> kept_sender;
    if constexpr (std::is_same_v<Held, BorrowedRequest>) {
        kept_channel = connection.e2e_channel;
        kept_sender = connection.sender;
    }
    E2eChannel* const channel = connection.e2e_channel.get();
    RequestSender* const sender = connection.sender.get();

    // A request alone on its socket is sent, and its answer opened, on the socket's own
    // worker: the answer then resumes it there instead of waking this thread. So is one on a
    // busy socket from a caller's loop that lends, and the rest of its command with it.
    {
        const auto executor = co_await boost::asio::this_coro::executor;
        if (follows_socket(*sender, executor)) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }

    // A dispatcher registers and queues the request with plain calls; the one wait is this
    // frame's own.
    // Its answer is opened as the reader takes it (ArrivalOpening), in the order the answers
    // come: a caller run late finds its number still inside the window.
    if (auto* direct = sender->direct()) {
        ArrivalOpening<Answer> opening(*channel);  // outlives the call's entry
        auto call = queue_in_turn(*channel, *direct, held, limit, &opening);
        if (!call) co_return std::unexpected(std::move(call.error()));
        if (call->waits()) co_await call->wait();
        co_return settle_answer<Answer>(call->take(), *channel, metrics,
                                        [&opening](E2eChannel& c, HsmResponse&& r) { return opening.finish(c, std::move(r)); });
    }
    co_return co_await send_through<Answer>(*sender, *channel, held, limit, metrics, decrypt);
}

}  // namespace

// The round trip's own coroutine, without a frame around it: the caller keeps the
// arguments alive while it awaits.
boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send_e2e_request(
    std::chrono::nanoseconds limit, const marshaling::RequestPacket& formatted, codec::FragmentLengths lengths,
    ServerConnection& connection, HsmConnectionMetrics& metrics) {
    return round_trip<HsmResponse>(limit, BorrowedRequest{formatted, lengths}, connection, metrics, &open_plain_answer);
}

boost::asio::awaitable<std::expected<marshaling::SecretHsmResponse, HsmConnectionError>>
send_e2e_request_with_secret_response(std::chrono::nanoseconds limit, const marshaling::RequestPacket& formatted,
                                      codec::FragmentLengths lengths, ServerConnection& connection,
                                      HsmConnectionMetrics& metrics) {
    return round_trip<marshaling::SecretHsmResponse>(limit, BorrowedRequest{formatted, lengths}, connection, metrics,
                                                     &open_secret_answer);
}

boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send_e2e_request(
    std::chrono::nanoseconds limit, HandedOverRequest<codec::PreparedE2eRequest> request, ServerConnection& connection,
    HsmConnectionMetrics& metrics) {
    return round_trip<HsmResponse>(limit, std::move(request), connection, metrics, &open_plain_answer);
}

boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send_e2e_request(
    std::chrono::nanoseconds limit, HandedOverRequest<codec::PreparedSecretE2eRequest> request,
    ServerConnection& connection, HsmConnectionMetrics& metrics) {
    return round_trip<HsmResponse>(limit, std::move(request), connection, metrics, &open_plain_answer);
}

boost::asio::awaitable<std::expected<marshaling::SecretHsmResponse, HsmConnectionError>>
send_e2e_request_with_secret_response(std::chrono::nanoseconds limit,
                                      HandedOverRequest<codec::PreparedE2eRequest> request,
                                      ServerConnection& connection, HsmConnectionMetrics& metrics) {
    return round_trip<marshaling::SecretHsmResponse>(limit, std::move(request), connection, metrics,
                                                     &open_secret_answer);
}

}  // namespace velmora::e2e
