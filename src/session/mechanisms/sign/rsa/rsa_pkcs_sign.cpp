#include "session/mechanisms/sign/rsa/rsa_pkcs_sign.hpp"

#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "codec/rsa_commands.hpp"
#include "core/operation_error_blocks.hpp"
#include "encoding/digest_info.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/digest.hpp"
#include "session/core/quorum_services.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_key_checks.hpp"
#include "session/mechanisms/sign/sign_verify_with_digest.hpp"
#include "session/mechanisms/sign/validate_key_for_sign_verify.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/streaming.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

std::expected<void, core::DataError> rsa_pkcs_check_data_length(std::uint64_t total, std::uint64_t maximum,
                                                                std::string_view target) {
    if (total <= maximum) return {};
    platform::log(LogLevel::err, target, "Data length {} for this operation is larger than expected {}", total, maximum);
    return std::unexpected(core::DataError(core::DataErrorKind::DataLenRange));
}

// What a set-up was given, held across it (a coroutine frame may not hold a file-local type).
namespace rsa_pkcs_sign_detail {
struct RsaSignSetup {
    std::shared_ptr<SessionState> session;
    HsmKey key;
    std::optional<DigestKind> digest;
    std::optional<core::QuorumApproval> approval;
    QuorumSteps steps;
    const DriverIo& io;
};

}  // namespace rsa_pkcs_sign_detail
using rsa_pkcs_sign_detail::RsaSignSetup;

namespace {

RsaPkcsSignError rsa_sign_data_len_range() {
    return core::to_operation_error<RsaPkcsSignError>(core::DataError(core::DataErrorKind::DataLenRange));
}

core::QuorumApproval rsa_sign_copy_approval(const core::QuorumApproval& approval) {
    core::QuorumApproval copy{approval.token_data.clone(), {}};
    copy.signatures.reserve(approval.signatures.size());
    for (const auto& s : approval.signatures) copy.signatures.push_back({s.username, s.role, s.signature.clone()});
    return copy;
}

std::optional<std::vector<std::uint8_t>> rsa_sign_token_data(const core::QuorumApproval& approval) {
    const auto token = approval.token_data.as_slice();
    return std::vector<std::uint8_t>(token.begin(), token.end());
}

// The approval of an operation that failed: its token goes, and the session forgets it.
asio::awaitable<void> rsa_sign_discard_approval(const std::optional<core::QuorumApproval>& approval,
                                                const QuorumSteps& steps, SessionState& session) {
    if (!approval) co_return;
    auto token = rsa_sign_token_data(*approval);
    if (auto deleted = co_await steps.delete_token(std::move(token)); !deleted) {
        platform::log(LogLevel::warn, kRsaPkcsSignLogTarget,
                      "Quorum token approved for a failed RSA PKCS operation could not be deleted. Error: {}",
                      deleted.error().display());
    }
    session.internal().approved_quorum_token_tracker.remove(kUseKeyQuorumService);
}

// ---------------------------------------------------------------- the stream
struct RsaSignStream {
    std::shared_ptr<SessionState> session;
    HsmKey key;
    std::optional<core::QuorumApproval> approval;
    QuorumSteps steps;
    RsaPkcsModulus modulus;
    DriverIo io;
    PendingBuffer pending;                  // the bytes to sign, without a digest
    std::shared_ptr<DigestStreams> digest;  // the host's digest, with one
    std::optional<DigestKind> digest_kind;
    bool tokens_settled = false;  // the approval was used or deleted
};

asio::awaitable<std::expected<void, RsaPkcsSignError>> rsa_sign_update_with_digest(
    std::shared_ptr<DigestStreams> digest, StreamBytes piece) {
    auto updated = co_await update_digest(std::move(digest), std::move(piece));
    if (!updated) co_return std::unexpected(session::rsa_pkcs_sign_error_from_digest_step_error(std::move(updated.error())));
    co_return std::expected<void, RsaPkcsSignError>{};
}

// The buffer stays locked for the whole request, so a calculator asking meanwhile waits.
asio::awaitable<std::expected<StreamBytes, RsaPkcsSignError>> rsa_sign_final_no_digest(RsaSignStream& stream) {
    auto guard = co_await stream.pending->lock.write();
    StreamBytes data = stream.pending->bytes;
    co_return co_await rsa_pkcs_sign_request_body(stream.session->internal(), stream.key, std::move(data),
                                                  stream.modulus, stream.io);
}

asio::awaitable<std::expected<StreamBytes, RsaPkcsSignError>> rsa_sign_final_with_digest(RsaSignStream& stream) {
    auto digest = co_await finalize_digest(stream.digest);
    if (!digest) co_return std::unexpected(session::rsa_pkcs_sign_error_from_digest_step_error(std::move(digest.error())));
    const auto selector = static_cast<encoding::DigestSelector>(*stream.digest_kind);
    auto digest_info = encoding::encode_pkcs1_v15_digest_info(*digest, selector);
    if (!digest_info) {
        co_return std::unexpected(session::rsa_pkcs_sign_error_from_encoding_error(std::move(digest_info.error())));
    }
    // The DigestInfo is bounded by the modulus itself here; the HSM refuses what leaves no
    // room for the padding.
    if (!rsa_pkcs_check_data_length(digest_info->size(), stream.modulus.size, kRsaPkcsSignWithDigestLogTarget)) {
        co_return std::unexpected(rsa_sign_data_len_range());
    }
    StreamBytes data(digest_info->begin(), digest_info->end());
    co_return co_await rsa_pkcs_sign_request_body(stream.session->internal(), stream.key, std::move(data),
                                                  stream.modulus, stream.io);
}

asio::awaitable<std::expected<StreamBytes, RsaPkcsSignError>> rsa_sign_final_steps(RsaSignStream& stream) {
    std::expected<StreamBytes, RsaPkcsSignError> signature = std::unexpected(rsa_sign_data_len_range());
    if (stream.digest) {
        signature = co_await rsa_sign_final_with_digest(stream);
    } else {
        signature = co_await rsa_sign_final_no_digest(stream);
    }
    if (!signature) co_return signature;

    // The signature used the operation's own approval: the session forgets it and its token
    // goes. A signature that brought none leaves the session's approvals alone.
    stream.tokens_settled = true;
    if (stream.approval) {
        stream.session->internal().approved_quorum_token_tracker.remove(kUseKeyQuorumService);
        auto token = rsa_sign_token_data(*stream.approval);
        if (auto consumed = co_await stream.steps.delete_token(std::move(token)); !consumed) {
            platform::log(LogLevel::warn, kRsaPkcsSignLogTarget,
                          "RSA PKCS signature discarded: its quorum token could not be consumed. Error: {}",
                          consumed.error().display());
            co_return std::unexpected(core::to_operation_error<RsaPkcsSignError>(
                core::ProviderError::internal(std::move(consumed.error()))));
        }
    }
    co_return signature;
}

asio::awaitable<void> rsa_sign_settle_failed(RsaSignStream& stream) {
    if (stream.tokens_settled) co_return;
    stream.tokens_settled = true;
    co_await rsa_sign_discard_approval(stream.approval, stream.steps, *stream.session);
}

// A failure is delivered only once the approval it leaves behind is gone.
asio::awaitable<std::expected<StreamBytes, RsaPkcsSignError>> rsa_sign_final(std::shared_ptr<RsaSignStream> stream) {
    auto out = co_await rsa_sign_final_steps(*stream);
    if (!out) co_await rsa_sign_settle_failed(*stream);
    co_return out;
}

// A stream that ended without its final step (a refused piece, the caller gone).
asio::awaitable<void> rsa_sign_after(std::shared_ptr<RsaSignStream> stream) { co_await rsa_sign_settle_failed(*stream); }

// ---------------------------------------------------------------- set-up
// The set-up failed after approving: the approval is deleted before the error is returned.
asio::awaitable<RsaPkcsSignSetupError> rsa_sign_setup_failed(RsaSignSetup& setup, RsaPkcsSignSetupError error) {
    co_await rsa_sign_discard_approval(setup.approval, setup.steps, *setup.session);
    co_return error;
}

asio::awaitable<std::expected<RsaPkcsModulus, RsaPkcsSignSetupError>> rsa_sign_modulus(RsaSignSetup& setup) {
    bool at_init = true;
    {
        auto provider = get_provider_connection(setup.session->internal());
        if (!provider) {
            co_return std::unexpected(get_hsm_connection_error_into_op_error<RsaPkcsSignSetupError>(provider.error(), false));
        }
        at_init = (*provider)->flags().validate_key_at_init;
    }
    RsaPkcsModulus modulus;
    if (at_init) {
        auto checked = co_await validate_rsa_pkcs_key_for_sign_and_get_modulus_size(setup.session->internal(), setup.key, setup.io);
        if (!checked) co_return std::unexpected(rsa_pkcs_error_into<RsaPkcsSignSetupError>(std::move(checked.error())));
        modulus = RsaPkcsModulus{*checked, true};
    }
    platform::log(LogLevel::trace, kRsaPkcsSignLogTarget, "Successfully retrieved the modulus size for sign operation.");
    co_return modulus;
}

asio::awaitable<std::expected<RsaPkcsSignStreams, RsaPkcsSignSetupError>> rsa_sign_open(RsaSignSetup& setup) {
    if (setup.approval) {
        auto copy = rsa_sign_copy_approval(*setup.approval);
        if (auto approved = co_await setup.steps.approve(std::move(copy)); !approved) {
            co_return std::unexpected(core::internal_error<RsaPkcsSignSetupError>(std::move(approved.error())));
        }
    }
    auto modulus = co_await rsa_sign_modulus(setup);
    if (!modulus) co_return std::unexpected(co_await rsa_sign_setup_failed(setup, std::move(modulus.error())));

    std::unique_ptr<ExpectedLengthCalculator<RsaPkcsSignError>> calculator;
    PendingBuffer pending;
    std::shared_ptr<DigestStreams> digest;
    UpdateStep<RsaPkcsSignError> update;
    if (setup.digest) {
        auto started = co_await start_digest(setup.session->internal(), *setup.digest);
        if (!started) {
            auto error = session::rsa_pkcs_sign_setup_error_from_digest_error(std::move(started.error()));
            co_return std::unexpected(co_await rsa_sign_setup_failed(setup, std::move(error)));
        }
        digest = std::make_shared<DigestStreams>(std::move(*started));
        calculator = std::make_unique<RsaPkcsSignWithDigestExpectedLengthCalculator>(modulus->size);
        update = [digest](StreamBytes piece) { return rsa_sign_update_with_digest(digest, std::move(piece)); };
    } else {
        if (modulus->size < kRsaPkcsPaddingOverhead) {
            co_return std::unexpected(co_await rsa_sign_setup_failed(setup, session::rsa_pkcs_modulus_too_small(modulus->size)));
        }
        const std::uint64_t maximum = modulus->size - kRsaPkcsPaddingOverhead;
        pending = make_pending_buffer();
        calculator = std::make_unique<RsaPkcsSignExpectedLengthCalculator>(pending, setup.session, setup.key,
                                                                           modulus->size, maximum, setup.io);
        update = [pending, maximum](StreamBytes piece) {
            return rsa_pkcs_sign_no_digest_update(pending, std::move(piece), maximum);
        };
    }

    auto stream = std::make_shared<RsaSignStream>(RsaSignStream{setup.session, setup.key, std::move(setup.approval),
                                                                std::move(setup.steps), *modulus, setup.io, pending,
                                                                digest, setup.digest, false});
    const auto executor = co_await asio::this_coro::executor;
    co_return open_message_streams<StreamBytes, RsaPkcsSignError>(
        executor, std::move(calculator), std::move(update), [stream] { return rsa_sign_final(stream); },
        [stream] { return rsa_sign_after(stream); });
}

}  // namespace

// ---------------------------------------------------------------- the sign request
// Named, not anonymous: a coroutine frame of the driver holds the record.
namespace rsa_pkcs_sign_detail {

// The answer is cut to the modulus here: a signature that does not fit counts against the
// HSM that gave it, as a refused answer does.
struct RsaPkcsSignCommand {
    using Error = RsaPkcsSignError;
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable};

    std::uint64_t key_handle = 0;
    StreamBytes data;
    RsaPkcsModulus modulus;

    // Every attempt builds from its own copy: the data outlives the attempts.
    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_rsa_pkcs_sign_request(session_handle, key_handle, data, modulus.size);
    }
    [[nodiscard]] std::expected<StreamBytes, RsaPkcsSignError> answer(marshaling::HsmResponse response) const {
        auto payload = codec::process_rsa_pkcs_response(std::move(response));
        if (!payload) return std::unexpected(session::rsa_pkcs_sign_error_from_firmware_error(std::move(payload.error())));
        platform::log(LogLevel::trace, kRsaPkcsSignLogTarget, "Successfully processed Rsa Pkcs sign response from HSM.");
        return fit_signature_to_modulus<RsaPkcsSignError>(StreamBytes(payload->begin(), payload->end()), modulus,
                                                          session::rsa_pkcs_signature_longer_than_modulus);
    }
    template <class E>
    static Error error(CommandFailure<E, Error> failure) {
        return failure.read(
            [](E error) -> Error {
                return session::rsa_pkcs_sign_error_from_request_creation(std::move(error));
            },
            [](Error error) -> Error { return error; },
            [](GetHsmConnectionError error) -> Error {
                return session::rsa_pkcs_sign_error_from_connection_lookup(error);
            },
            standard_connection_error);
    }
};

}  // namespace rsa_pkcs_sign_detail

asio::awaitable<std::expected<StreamBytes, RsaPkcsSignError>> rsa_pkcs_sign_request_body(
    const BreltonSessionInternal& session, HsmKey key, StreamBytes data, RsaPkcsModulus modulus,
    const DriverIo& io) {
    auto available = co_await update_key_availability(session, key);
    if (!available) co_return std::unexpected(session::rsa_pkcs_sign_error_from_connection_lookup(available.error()));
    if (!available->enough) {
        co_return std::unexpected(core::to_operation_error<RsaPkcsSignError>(core::KeyUsageError::availability_check_failed(
            std::to_string(available->handle), kMinimumKeyAvailability)));
    }
    // Named, not temporaries: GCC 12 destroys temporaries of a co_await's arguments twice.
    RequestTarget target = OneKey{std::move(key)};
    rsa_pkcs_sign_detail::RsaPkcsSignCommand command{available->handle, std::move(data), modulus};
    auto signature = co_await run_command(session, std::move(target), std::move(command), io);
    if (!signature) co_return std::unexpected(std::move(signature.error()));
    co_return std::move(signature->value);
}

// ---------------------------------------------------------------- stream steps
asio::awaitable<std::expected<void, RsaPkcsSignError>> rsa_pkcs_sign_no_digest_update(PendingBuffer pending,
                                                                                      StreamBytes piece,
                                                                                      std::uint64_t maximum_input_length) {
    auto guard = co_await pending->lock.write();
    const std::uint64_t total = std::uint64_t{pending->bytes.size()} + piece.size();
    if (!rsa_pkcs_check_data_length(total, maximum_input_length, kRsaPkcsSignNoDigestLogTarget)) {
        co_return std::unexpected(rsa_sign_data_len_range());
    }
    pending->bytes.insert(pending->bytes.end(), piece.begin(), piece.end());
    co_return std::expected<void, RsaPkcsSignError>{};
}

// ---------------------------------------------------------------- calculators
RsaPkcsSignExpectedLengthCalculator::RsaPkcsSignExpectedLengthCalculator(
    PendingBuffer pending_buffer, std::shared_ptr<SessionState> brelton_session, HsmKey key,
    std::uint64_t private_key_modulus_size, std::uint64_t maximum_input_length, DriverIo io)
    : pending_buffer_(std::move(pending_buffer)),
      brelton_session_(std::move(brelton_session)),
      key_(std::move(key)),
      private_key_modulus_size_(private_key_modulus_size),
      maximum_input_length_(maximum_input_length),
      io_(std::move(io)) {}

std::string RsaPkcsSignExpectedLengthCalculator::debug() const {
    return fmt::format(
        "RsaPkcsSignExpectedLengthCalculator {{ pending_buffer: {}, brelton_session: {}, key: {}, "
        "private_key_modulus_size: {}, maximum_input_length: {} }}",
        pending_debug(pending_buffer_), brelton_session_->debug(), key_.debug(), private_key_modulus_size_,
        maximum_input_length_);
}

asio::awaitable<std::expected<std::size_t, RsaPkcsSignError>> RsaPkcsSignExpectedLengthCalculator::expected_output_length(
    std::size_t input_length, bool is_final) {
    const std::uint64_t buffered = co_await pending_length(pending_buffer_);
    if (buffered > std::numeric_limits<std::uint64_t>::max() - input_length) {
        co_return std::unexpected(rsa_sign_data_len_range());
    }
    if (!rsa_pkcs_check_data_length(buffered + input_length, maximum_input_length_, kRsaPkcsSignNoDigestLogTarget)) {
        co_return std::unexpected(rsa_sign_data_len_range());
    }
    const std::uint64_t length = is_final ? private_key_modulus_size_ : 0;
    platform::log(LogLevel::trace, kRsaPkcsSignNoDigestLogTarget,
                  "Expected signature length: {}, Expected Input Length: {}, is_final: {}", length, input_length,
                  is_final);
    co_return length;
}

asio::awaitable<std::expected<std::size_t, RsaPkcsSignError>>
RsaPkcsSignExpectedLengthCalculator::expected_output_length_for_sent_data(bool is_final) {
    co_return co_await send_rsa_pkcs_sign_validation_request(brelton_session_->internal(), key_, is_final, io_);
}

std::string RsaPkcsSignWithDigestExpectedLengthCalculator::debug() const {
    return fmt::format("RsaPkcsSignExpectedLengthCalculator {{ private_key_modulus_size: {} }}",
                       private_key_modulus_size_);
}

asio::awaitable<std::expected<std::size_t, RsaPkcsSignError>>
RsaPkcsSignWithDigestExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    const std::uint64_t length = is_final ? private_key_modulus_size_ : 0;
    platform::log(LogLevel::trace, kRsaPkcsSignWithDigestLogTarget,
                  "Expected signature length: {}, . Expected Input Length: {}, is_final: {}", length, input_length,
                  is_final);
    co_return length;
}

// ---------------------------------------------------------------- set-up
asio::awaitable<std::expected<RsaPkcsSignStreams, RsaPkcsSignSetupError>> rsa_pkcs_sign(
    std::shared_ptr<SessionState> session, HsmKey key, std::optional<DigestKind> digest,
    std::optional<core::QuorumApproval> approval, QuorumSteps steps, const DriverIo& io) {
    RsaSignSetup setup{std::move(session), std::move(key), digest, std::move(approval), std::move(steps), io};
    co_return co_await rsa_sign_open(setup);
}

}  // namespace velmora::session
