#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/operation_error_blocks.hpp"
#include "e2e/length_validation.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/core/command_driver.hpp"
#include "session/keys/session_conversions.hpp"
#include "session/mechanisms/sign/mac/cmac_length.hpp"
#include "session/mechanisms/sign/mac/mac_conversions.hpp"
#include "session/mechanisms/sign/mac/mac_streams.hpp"
#include "session/mechanisms/sign/sign_flow.hpp"
#include "session/mechanisms/sign/validate_key_for_sign_verify.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/streaming.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace cmac_detail {
struct CmacStream {
    std::shared_ptr<SessionState> session;
    HsmKey key;
    DriverIo io;
    PendingBuffer data;
    PendingBuffer signature;  // verification only
};

// A MAC of another length than a block counts against the HSM, as a refused answer does.
struct CmacSignCommand {
    using Error = MacStreamError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kCmacSignStreamLogTarget,
        .processed = "Successfully processed CMAC sign response",
    };

    std::uint64_t key_handle = 0;
    StreamBytes data;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_cmac_sign_request(session_handle, key_handle, data);
    }
    [[nodiscard]] static std::expected<StreamBytes, MacStreamError> answer(marshaling::HsmResponse response) {
        auto mac = codec::process_cmac_sign_response(std::move(response));
        if (!mac) {
            if (const auto* firmware = mac.error().payload_as<core::FirmwareError>()) {
                return std::unexpected(session::cmac_sign_error_from(*firmware));
            }
            return std::unexpected(
                core::to_operation_error<MacStreamError>(core::ProviderError::internal(std::move(mac.error()))));
        }
        if (mac->size() != codec::kCmacLength) {
            // An AES-CMAC is always a whole block; a shorter answer is not one.
            return std::unexpected(core::to_operation_error<MacStreamError>(
                core::ProviderError::internal(session::mac_length_error(mac->size(), codec::kCmacLength))));
        }
        return std::move(*mac);
    }
    static Error error(CommandFailure<codec::CreateCmacSignRequestError, Error> failure) {
        return failure.read(
            [](codec::CreateCmacSignRequestError error) -> Error {
                if (error.kind() == codec::CreateCmacSignRequestErrorKind::DataBufferTooLarge) {
                    return core::to_operation_error<MacStreamError>(core::DataError(core::DataErrorKind::DataLenRange));
                }
                return core::to_operation_error<MacStreamError>(core::ProviderError::internal(std::move(error)));
            },
            [](Error error) -> Error { return error; },
            [](GetHsmConnectionError error) -> Error { return session::cmac_sign_error_from(error); },
            standard_connection_error);
    }
};

struct CmacVerifyCommand {
    using Error = CmacVerifyError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kCmacVerifyLogTarget,
        .processed = "Successfully processed CMAC verify response",
    };

    std::uint64_t key_handle = 0;
    StreamBytes data;
    StreamBytes signature;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_cmac_verify_request(session_handle, key_handle, data, signature);
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_cmac_verify_response(std::move(response));
    }
    template <class E, class R>
    static Error error(CommandFailure<E, R> failure) {
        return failure.read(
            [](E error) -> Error {
                return session::cmac_verify_error_from(std::move(error));
            },
            [](R error) -> Error {
                if (const auto* firmware = error.template payload_as<core::FirmwareError>()) {
                    return session::cmac_verify_error_from(*firmware);
                }
                return core::to_operation_error<CmacVerifyError>(core::ProviderError::internal(std::move(error)));
            },
            logged_choice_error,
            standard_connection_error);
    }
};

// A MAC is never made under a quorum approval: the flow only makes its streams.
struct CmacSignFamily : SignFamilyDefaults<KeyValidationError, MacStreamError, StreamBytes> {
    static constexpr SignApprovalTexts kApproval{.log_target = kCmacSignStreamLogTarget, .delete_failed = {}};
};

}  // namespace cmac_detail
using cmac_detail::CmacSignCommand;
using cmac_detail::CmacSignFamily;
using cmac_detail::CmacStream;
using cmac_detail::CmacVerifyCommand;

namespace {

template <class Op>
Op cmac_data_len_range() {
    return core::to_operation_error<Op>(core::DataError(core::DataErrorKind::DataLenRange));
}

CmacVerifyError cmac_signature_len_range() {
    return core::to_operation_error<CmacVerifyError>(core::SignatureError(core::SignatureErrorKind::SignatureDataLenRange));
}

// The set-up's checks: the provider still there and, when the cluster asks for it, the key
// proved on an HSM.
asio::awaitable<std::expected<void, KeyValidationError>> cmac_check_key(const BreltonSessionInternal& session, HsmKey key,
                                                                        bool verification, const DriverIo& io) {
    const auto at_init =
        sign_checks_key_at_init<KeyValidationError>(session, CommandPathConnectionError<KeyValidationError>{});
    if (!at_init) co_return std::unexpected(at_init.error());
    if (!*at_init) co_return std::expected<void, KeyValidationError>{};
    std::expected<void, KeyValidationError> checked;
    if (verification) {
        checked = co_await validate_key_for_cmac_verify(session, std::move(key), io);
    } else {
        checked = co_await validate_key_for_cmac_sign(session, std::move(key), io);
    }
    if (!checked) co_return checked;
    if (verification) {
        platform::log(LogLevel::trace, kCmacVerifyLogTarget, "Successfully validated the key can be used for CMAC verify");
    } else {
        platform::log(LogLevel::trace, kCmacSignStreamLogTarget, "Successfully validated the key can be used for CMAC sign");
    }
    co_return checked;
}

// The key's handle once it is known to be on enough HSMs; a failed refresh is logged.
template <class Op>
asio::awaitable<std::expected<std::uint64_t, Op>> cmac_key_handle(const CmacStream& stream, std::string_view target) {
    platform::log(LogLevel::trace, target, "Successfully retrieved HSM key");
    const auto availability = co_await update_key_availability(stream.session->internal(), stream.key);
    auto available = sign_key_handle<Op>(availability);
    if (!available) co_return std::unexpected(std::move(available.error()));
    platform::log(LogLevel::trace, target, "HSM key handle is {}", *available);
    co_return *available;
}

// ---------------------------------------------------------------- signing
asio::awaitable<std::expected<void, MacStreamError>> cmac_sign_update(PendingBuffer pending, StreamBytes piece) {
    auto guard = co_await pending->lock.write();
    const std::size_t total = pending->bytes.size() + piece.size();
    if (!e2e::validate_data_length(total, kCmacSignMaxInputLength)) {
        co_return std::unexpected(cmac_data_len_range<MacStreamError>());
    }
    pending->bytes.insert(pending->bytes.end(), piece.begin(), piece.end());
    co_return std::expected<void, MacStreamError>{};
}

asio::awaitable<std::expected<StreamBytes, MacStreamError>> cmac_sign_final(std::shared_ptr<CmacStream> stream) {
    auto data_held = co_await stream->data->lock.write();
    StreamBytes data = take_sign_input(*stream->data, std::move(data_held));
    auto handle = co_await cmac_key_handle<MacStreamError>(*stream, kCmacSignStreamLogTarget);
    if (!handle) co_return std::unexpected(std::move(handle.error()));

    RequestTarget target = OneKey{stream->key};
    CmacSignCommand command{*handle, std::move(data)};
    auto mac = co_await run_session_request(stream->session->internal(), std::move(target), std::move(command), stream->io);
    if (!mac) co_return std::unexpected(std::move(mac.error()));
    co_return std::move(mac->value);
}

// ---------------------------------------------------------------- verification
asio::awaitable<std::expected<void, CmacVerifyError>> cmac_verify_update(PendingBuffer data, PendingBuffer signature,
                                                                         VerifyMessage message) {
    auto data_guard = co_await data->lock.write();
    auto signature_guard = co_await signature->lock.write();
    if (message.kind == VerifyMessage::Kind::Signature) {
        platform::log(LogLevel::trace, kCmacVerifyLogTarget, "Updating signature used for Aes Cmac signature verification.");
        const std::size_t total = signature->bytes.size() + message.bytes.size();
        if (!e2e::validate_signature_length(total, kCmacMaxSignatureLength)) {
            co_return std::unexpected(cmac_signature_len_range());
        }
        signature->bytes.insert(signature->bytes.end(), message.bytes.begin(), message.bytes.end());
        co_return std::expected<void, CmacVerifyError>{};
    }
    platform::log(LogLevel::trace, kCmacVerifyLogTarget, "Updating the plaintext with additional message data.");
    const std::size_t total = data->bytes.size() + message.bytes.size();
    if (!e2e::validate_data_length(total, kCmacVerifyMaxMessageLength)) {
        co_return std::unexpected(cmac_data_len_range<CmacVerifyError>());
    }
    data->bytes.insert(data->bytes.end(), message.bytes.begin(), message.bytes.end());
    co_return std::expected<void, CmacVerifyError>{};
}

asio::awaitable<std::expected<VerifyVerdict, CmacVerifyError>> cmac_verify_final(std::shared_ptr<CmacStream> stream) {
    auto data_held = co_await stream->data->lock.write();
    StreamBytes data = take_sign_input(*stream->data, std::move(data_held));
    auto signature_held = co_await stream->signature->lock.write();
    StreamBytes signature = take_sign_input(*stream->signature, std::move(signature_held));
    // An empty MAC proves nothing, whatever the HSM would answer to it.
    if (signature.empty() || signature.size() > kCmacMaxSignatureLength) co_return std::unexpected(cmac_signature_len_range());
    auto handle = co_await cmac_key_handle<CmacVerifyError>(*stream, kCmacVerifyLogTarget);
    if (!handle) co_return std::unexpected(std::move(handle.error()));

    RequestTarget target = OneKey{stream->key};
    CmacVerifyCommand command{*handle, std::move(data), std::move(signature)};
    auto verified = co_await run_session_request(stream->session->internal(), std::move(target), std::move(command), stream->io);
    if (!verified) co_return std::unexpected(std::move(verified.error()));
    co_return VerifyVerdict{0};
}

}  // namespace

std::string CmacVerifyExpectedLengthCalculator::debug() const {
    return fmt::format("CmacVerifyExpectedLengthCalculator {{ maximum_input_length: {}, pending_buffer: {} }}",
                       maximum_input_length_, pending_debug(pending_buffer_));
}

asio::awaitable<std::expected<std::size_t, CmacVerifyError>> CmacVerifyExpectedLengthCalculator::expected_output_length(
    std::size_t input_length, bool is_final) {
    const std::size_t held = co_await pending_length(pending_buffer_);
    if (held > std::numeric_limits<std::size_t>::max() - input_length ||
        !e2e::validate_data_length(held + input_length, maximum_input_length_)) {
        co_return std::unexpected(cmac_data_len_range<CmacVerifyError>());
    }
    platform::log(LogLevel::trace, kCmacVerifyLogTarget, "Expected verify length: {}, Expected Input Length: {}, is_final: {}",
                  0, input_length, is_final);
    co_return std::size_t{0};
}

namespace {

asio::awaitable<std::expected<CmacSignStreams, KeyValidationError>> cmac_sign_open(
    SignClosing<CmacSignFamily> closing, std::shared_ptr<SessionState> session, HsmKey key, const DriverIo& io) {
    platform::log(LogLevel::trace, kCmacSignStreamLogTarget, "Successfully retrieved HSM key for CMAC Sign");
    if (auto checked = co_await cmac_check_key(session->internal(), key, false, io); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    auto pending = make_pending_buffer();
    auto stream = std::make_shared<CmacStream>(CmacStream{std::move(session), std::move(key), io, pending, {}});
    const auto executor = co_await asio::this_coro::executor;
    UpdateStep<MacStreamError> update = [pending](StreamBytes piece) {
        return cmac_sign_update(pending, std::move(piece));
    };
    SignOpening<CmacSignFamily> opened{std::make_unique<CmacSignExpectedLengthCalculator>(pending), std::move(update),
                                       [stream] { return cmac_sign_final(stream); }};
    co_return closing.streams(std::move(opened), executor);
}

}  // namespace


// Without an approval the flow keeps no session.
asio::awaitable<std::expected<CmacSignStreams, KeyValidationError>> cmac_sign(std::shared_ptr<SessionState> session,
                                                                             HsmKey key, const DriverIo& io) {
    return open_sign_flow<CmacSignFamily>(nullptr, SignApproval(std::nullopt, {}), &cmac_sign_open, std::move(session),
                                          std::move(key), std::cref(io));
}

asio::awaitable<std::expected<CmacVerifyStreams, KeyValidationError>> cmac_verify(std::shared_ptr<SessionState> session,
                                                                                 HsmKey key, const DriverIo& io) {
    platform::log(LogLevel::trace, kCmacVerifyLogTarget, "Successfully retrieved HSM key for CMAC Verify");
    if (auto checked = co_await cmac_check_key(session->internal(), key, true, io); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    auto data = make_pending_buffer();
    auto signature = make_pending_buffer();
    auto stream = std::make_shared<CmacStream>(CmacStream{std::move(session), std::move(key), io, data, signature});
    const auto executor = co_await asio::this_coro::executor;
    co_return open_message_streams<VerifyVerdict, CmacVerifyError, VerifyMessage>(
        executor, std::make_unique<CmacVerifyExpectedLengthCalculator>(data),
        [data, signature](VerifyMessage message) { return cmac_verify_update(data, signature, std::move(message)); },
        [stream] { return cmac_verify_final(stream); });
}

}  // namespace velmora::session
