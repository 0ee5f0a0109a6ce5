#pragma once
// The one shape of the raw RSA operations: the update step of the frame and the final step:
// the key check first (when the set-up did not run it), then the data's checks, then one
// command through the request driver and the check of its answer. Each operation gives a
// member record naming its key check, its command and how its answer is read; the cipher
// flow sets it up (rsa_no_padding_cipher_family.hpp) and the member's source instantiates
// these templates.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/mechanisms/sign/rsa/rsa_no_padding_frame.hpp"
#include "session/mechanisms/sign/rsa/rsa_no_padding_modulus.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_validation_errors.hpp"

namespace velmora::session {

// What a member record gives:
//   Out, Err, Streams, CheckError, Calculator: the output, the stream error, the caller's
//   ends, the key check's error, the length calculator;
//   In, Pending, Input: a data message, the data collected, the data taken at the end
//   (RawRsaOneBuffer gives these with their steps: make_pending, calculated, update, take,
//   sent, too_long);
//   kTarget, kOperation ("Decrypt"): its log target and name; kReceived, kProcessed: its
//   TRACE lines once the answer arrived and once it was read;
//   check(session, key, io): the HSM's key check, the modulus length;
//   check_error<Op>(CheckError): that check's failure as the set-up or the stream error;
//   request(session_handle, hsm_handle, data, modulus_size) and request_error(E): the
//   codec's command and how its refusal reads;
//   Response, output(response, modulus_size, input): the answer's form (RawRsaOneBuffer
//   gives the plain one; an answer holding plaintext names SecretHsmResponse, and is then
//   opened in secret memory) and the answer read, the output or the stream error.
template <class M>
concept RawRsaMember = requires(const BreltonSessionInternal& s, HsmKey k, const DriverIo& io,
                                typename M::CheckError e, std::uint32_t sh, std::uint64_t h, const StreamBytes& d,
                                std::size_t n, typename M::Response r, typename M::Input& in) {
    { M::check(s, k, io) };
    { M::template check_error<typename M::Err>(std::move(e)) } -> std::same_as<typename M::Err>;
    { M::request_error(std::move(M::request(sh, h, d, n).error())) } -> std::same_as<typename M::Err>;
    { M::output(std::move(r), n, in) } -> std::same_as<std::expected<typename M::Out, typename M::Err>>;
    { M::sent(in) } -> std::same_as<StreamBytes&>;
};

// The members that collect one buffer and send it as it is.
template <class E>
struct RawRsaOneBuffer {
    using Err = E;
    using In = StreamBytes;
    using Pending = RawRsaPending;
    using Input = StreamBytes;
    using Response = marshaling::HsmResponse;

    static Pending make_pending() { return {}; }
    static PendingBuffer calculated(const Pending& pending) { return pending.buffer; }
    static boost::asio::awaitable<std::expected<void, Err>> update(Pending pending, In piece, std::size_t maximum) {
        return raw_rsa_append<Err>(std::move(pending), std::move(piece), maximum);
    }
    static boost::asio::awaitable<std::expected<Input, Err>> take(Pending pending) {
        return raw_rsa_take_input<Err>(std::move(pending));
    }
    static StreamBytes& sent(Input& input) { return input; }
    static Err too_long() { return core::to_operation_error<Err>(core::DataError(core::DataErrorKind::DataLenRange)); }
};

// The encryption and decryption key checks' failure keeps its kind, at set-up and in the
// stream alike.
template <class Op>
[[nodiscard]] Op raw_rsa_from_key_check(const session::KeyValidationError& e) {
    using K = session::KeyValidationErrorKind;
    switch (e.kind()) {
        case K::Authentication: return Op(Op::Kind::Authentication, e.fields());
        case K::Device: return Op(Op::Kind::Device, e.fields());
        case K::KeyUsage: return Op(Op::Kind::KeyUsage, e.fields());
        case K::Provider: break;
    }
    return Op(Op::Kind::Provider, e.fields());
}

// A member's command as a record of the one command path. Its answer is read with the data
// taken at the end; any failure of the output counts against the HSM that answered.
template <class M>
struct RawRsaCommand {
    using Error = typename M::Err;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = M::kTarget,
        .received = M::kReceived,
        .processed = M::kProcessed,
    };

    std::uint64_t hsm_handle = 0;
    StreamBytes data;
    std::size_t modulus_size = 0;
    typename M::Input input;  // what is left of it once `data` was taken out

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return M::request(session_handle, hsm_handle, data, modulus_size);
    }
    [[nodiscard]] std::expected<typename M::Out, Error> answer(typename M::Response response) const {
        return M::output(std::move(response), modulus_size, input);
    }
    template <class E>
    static Error error(CommandFailure<E, Error> failure) {
        return failure.read(
            [](E error) -> Error {
                return M::request_error(std::move(error));
            },
            [](Error error) -> Error { return error; },
            [](GetHsmConnectionError e) -> Error {
                platform::log(platform::LogLevel::err, M::kTarget,
                              "Received GetHsmConnectionError for RSA No Padding {} operation. Error: {}", M::kOperation,
                              e.display());
                return get_hsm_connection_error_into_op_error<Error>(e, false);
            },
            standard_connection_error);
    }
};

template <RawRsaMember M>
boost::asio::awaitable<std::expected<typename M::Out, typename M::Err>> raw_rsa_final(
    std::shared_ptr<SessionState> session, HsmKey key, typename M::Pending pending,
    std::optional<std::size_t> modulus_size, std::optional<StreamBytes> caller_modulus, const DriverIo& io) {
    using Err = typename M::Err;
    using platform::LogLevel;
    const BreltonSessionInternal& record = session->internal();
    // The key check first: a key the HSM would refuse gets no data.
    std::size_t modulus = 0;
    if (modulus_size) {
        modulus = *modulus_size;
    } else {
        auto checked = co_await M::check(record, key, io);
        if (!checked) co_return std::unexpected(M::template check_error<Err>(std::move(checked.error())));
        modulus = *checked;
    }
    auto input = co_await M::take(std::move(pending));
    if (!input) co_return std::unexpected(std::move(input.error()));
    StreamBytes& data = M::sent(*input);
    if (data.size() > modulus) {
        platform::log(LogLevel::err, M::kTarget, "Data length {} for this operation is larger than expected {}",
                      data.size(), modulus);
        co_return std::unexpected(M::too_long());
    }
    {
        auto key_modulus = co_await rsa_no_padding_key_modulus(record, key, std::move(caller_modulus), io);
        if (!key_modulus) co_return std::unexpected(rsa_no_padding_error_convert<Err>(key_modulus.error()));
        if (auto below = check_data_below_modulus(data, *key_modulus); !below) {
            if (below.error().kind() == RsaNoPaddingModulusErrorKind::Data) {
                platform::log(LogLevel::err, M::kTarget, "Data for this operation is not below the key's modulus");
                co_return std::unexpected(M::too_long());
            }
            co_return std::unexpected(rsa_no_padding_error_convert<Err>(below.error()));
        }
    }
    platform::log(LogLevel::trace, M::kTarget, "Successfully retrieved HSM key");
    auto handle = co_await require_key_available<Err>(record, key);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    RequestTarget target = OneKey{key};
    StreamBytes sent = std::move(data);
    RawRsaCommand<M> command{*handle, std::move(sent), modulus, std::move(*input)};
    auto output = co_await run_session_request(record, std::move(target), std::move(command), io);
    if (!output) co_return std::unexpected(std::move(output.error()));
    co_return std::move(output->value);
}

}  // namespace velmora::session
