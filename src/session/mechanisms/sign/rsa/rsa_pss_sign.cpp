#include "session/mechanisms/sign/rsa/rsa_pss_sign.hpp"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "codec/rsa_commands.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "provider/cluster_routines.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/quorum_services.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_lengths.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_streams.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_sign_errors.hpp"
#include "session/mechanisms/sign/rsa_init_commands.hpp"
#include "session/records/client_digest.hpp"
#include "session/records/streaming.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using provider::RsaSignError;

// Named, not anonymous: a coroutine frame of the driver holds the records.
namespace rsa_pss_sign_detail {

struct RsaPssSignInitCommand : RsaSignInitCommand {
    using Error = RsaSignError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = session::kRsaPssSignCommonLogTarget,
        .received = "Successfully received Rsa Pkcs sign init response from HSM.",
        .processed = "Successfully processed Rsa Pkcs Pss sign init response from HSM.",
    };

    template <class E>
    static Error error(CommandFailure<E, codec::RsaPkcsSignInitError> failure) {
        return failure.read(
            [](E error) -> Error {
                return core::to_operation_error<RsaSignError>(core::ProviderError::internal(std::move(error)));
            },
            [](codec::RsaPkcsSignInitError error) -> Error {
                return session::rsa_sign_error_from_sign_init_response(std::move(error));
            },
            [](GetHsmConnectionError error) -> Error { return provider::get_hsm_connection_error_into_rsa_error(error); },
            standard_connection_error);
    }
};

struct RsaPssSignCommand {
    using Error = RsaPssSignError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = session::kRsaPssSignCommonLogTarget,
        .sending = "Successfully created RSA Pkcs Pss sign HSM request.",
        .processed = "Successfully processed Rsa Pkcs Pss sign response from HSM.",
    };

    std::uint64_t key_handle = 0;
    StreamBytes data;
    RsaPkcsModulus modulus;
    std::uint64_t salt_length = 0;
    PssHash hash{};

    // Every attempt builds from its own copy of the digest.
    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_rsa_pss_sign_request(session_handle, key_handle, data, hash, salt_length, modulus.size);
    }
    // The answer is fitted to the modulus here: a signature that does not fit counts against
    // the HSM that gave it, as a refused answer does.
    [[nodiscard]] std::expected<StreamBytes, RsaPssSignError> answer(marshaling::HsmResponse response) const {
        auto payload = codec::process_rsa_pkcs_response(std::move(response));
        if (!payload) return std::unexpected(session::rsa_pss_sign_error_from_response_error(std::move(payload.error())));
        return fit_signature_to_modulus<RsaPssSignError>(StreamBytes(payload->begin(), payload->end()), modulus,
                                                         session::rsa_pss_signature_longer_than_modulus);
    }
    static Error error(CommandFailure<codec::RsaPssSignRequestError, Error> failure) {
        return failure.read(
            [](codec::RsaPssSignRequestError error) -> Error {
                return session::rsa_pss_sign_error_from_request_error(std::move(error));
            },
            [](Error error) -> Error { return error; },
            [](GetHsmConnectionError error) -> Error {
                return session::rsa_pss_sign_error_from_get_hsm_connection_error(error);
            },
            standard_connection_error);
    }
};

}  // namespace rsa_pss_sign_detail

// What a set-up was given, held across it (a coroutine frame may not hold a file-local type).
namespace rsa_pss_sign_detail {
struct RsaPssSignSetup {
    std::shared_ptr<SessionState> session;
    HsmKey key;
    std::uint64_t salt_length;
    PssHash hash;
    bool with_digest;
    std::optional<core::QuorumApproval> approval;
    QuorumSteps steps;
    const DriverIo& io;
};

// The host's running digest. Only the stream task touches it, one step after the other.
struct RsaPssDigestSlot {
    ClientDigestContext context;
};

struct RsaPssSignStream {
    std::shared_ptr<SessionState> session;
    HsmKey key;
    std::optional<core::QuorumApproval> approval;
    QuorumSteps steps;
    RsaPkcsModulus modulus;
    std::uint64_t salt_length;
    PssHash hash;
    DriverIo io;
    PendingBuffer pending;                    // the digest, without a digest step
    std::shared_ptr<RsaPssDigestSlot> digest;  // the host's digest, with one
    bool tokens_settled = false;               // the approval was used or deleted
};
}  // namespace rsa_pss_sign_detail
using rsa_pss_sign_detail::RsaPssDigestSlot;
using rsa_pss_sign_detail::RsaPssSignSetup;
using rsa_pss_sign_detail::RsaPssSignStream;

namespace {

RsaPssSignError rsa_pss_data_len_range() {
    return core::to_operation_error<RsaPssSignError>(core::DataError(core::DataErrorKind::DataLenRange));
}

core::DigestMechanism rsa_pss_digest_mechanism(PssHash hash) {
    return static_cast<core::DigestMechanism>(static_cast<std::uint8_t>(hash));
}

core::QuorumApproval rsa_pss_copy_approval(const core::QuorumApproval& approval) {
    core::QuorumApproval copy{approval.token_data.clone(), {}};
    copy.signatures.reserve(approval.signatures.size());
    for (const auto& s : approval.signatures) copy.signatures.push_back({s.username, s.role, s.signature.clone()});
    return copy;
}

std::optional<std::vector<std::uint8_t>> rsa_pss_token_data(const core::QuorumApproval& approval) {
    const auto token = approval.token_data.as_slice();
    return std::vector<std::uint8_t>(token.begin(), token.end());
}

// The approval of an operation that failed: its token goes, and the session forgets it.
asio::awaitable<void> rsa_pss_discard_approval(const std::optional<core::QuorumApproval>& approval,
                                               const QuorumSteps& steps, SessionState& session) {
    if (!approval) co_return;
    auto token = rsa_pss_token_data(*approval);
    if (auto deleted = co_await steps.delete_token(std::move(token)); !deleted) {
        platform::log(LogLevel::warn, session::kRsaPssSignCommonLogTarget,
                      "Quorum token approved for a failed RSA PKCS PSS operation could not be deleted. Error: {}",
                      deleted.error().display());
    }
    session.internal().approved_quorum_token_tracker.remove(kUseKeyQuorumService);
}

// ---------------------------------------------------------------- the stream
asio::awaitable<std::expected<void, RsaPssSignError>> rsa_pss_update_with_digest(std::shared_ptr<RsaPssDigestSlot> slot,
                                                                                 StreamBytes piece) {
    slot->context.update(piece);
    co_return std::expected<void, RsaPssSignError>{};
}

asio::awaitable<std::expected<void, RsaPssSignError>> rsa_pss_update_no_digest(PendingBuffer pending, StreamBytes piece,
                                                                               std::uint64_t maximum_input_length) {
    auto guard = co_await pending->lock.write();
    const std::uint64_t total = std::uint64_t{pending->bytes.size()} + piece.size();
    if (!rsa_pkcs_check_data_length(total, maximum_input_length, session::kRsaPssSignCommonLogTarget)) {
        co_return std::unexpected(rsa_pss_data_len_range());
    }
    pending->bytes.insert(pending->bytes.end(), piece.begin(), piece.end());
    co_return std::expected<void, RsaPssSignError>{};
}

asio::awaitable<StreamBytes> rsa_pss_take_data(RsaPssSignStream& stream) {
    if (stream.digest) {
        // A fresh context stays behind; nobody uses it afterwards.
        auto taken = std::exchange(stream.digest->context,
                                   ClientDigestContext::create(rsa_pss_digest_mechanism(stream.hash)));
        co_return client_digest_finalize(std::move(taken));
    }
    auto guard = co_await stream.pending->lock.write();
    co_return std::exchange(stream.pending->bytes, StreamBytes{});
}

asio::awaitable<std::expected<StreamBytes, RsaPssSignError>> rsa_pss_final_steps(RsaPssSignStream& stream) {
    StreamBytes data = co_await rsa_pss_take_data(stream);
    if (!check_buffer_length_matches(data.size(), stream.hash, session::kRsaPssSignCommonLogTarget)) {
        co_return std::unexpected(rsa_pss_data_len_range());
    }
    auto signature = co_await rsa_pss_sign_request_body(stream.session->internal(), stream.key, std::move(data),
                                                        stream.modulus, stream.salt_length, stream.hash, stream.io);
    if (!signature) co_return signature;

    // The signature used the operation's own approval: the session forgets it and its token
    // goes. A signature that brought none leaves the session's approvals alone.
    stream.tokens_settled = true;
    if (stream.approval) {
        stream.session->internal().approved_quorum_token_tracker.remove(kUseKeyQuorumService);
        auto token = rsa_pss_token_data(*stream.approval);
        if (auto consumed = co_await stream.steps.delete_token(std::move(token)); !consumed) {
            co_return std::unexpected(core::to_operation_error<RsaPssSignError>(
                core::ProviderError::internal(std::move(consumed.error()))));
        }
    }
    co_return signature;
}

asio::awaitable<void> rsa_pss_settle_failed(RsaPssSignStream& stream) {
    if (stream.tokens_settled) co_return;
    stream.tokens_settled = true;
    co_await rsa_pss_discard_approval(stream.approval, stream.steps, *stream.session);
}

// A failure is delivered only once the approval it leaves behind is gone.
asio::awaitable<std::expected<StreamBytes, RsaPssSignError>> rsa_pss_final(std::shared_ptr<RsaPssSignStream> stream) {
    auto out = co_await rsa_pss_final_steps(*stream);
    if (!out) co_await rsa_pss_settle_failed(*stream);
    co_return out;
}

// A stream that ended without its final step (a refused piece, the caller gone).
asio::awaitable<void> rsa_pss_after(std::shared_ptr<RsaPssSignStream> stream) { co_await rsa_pss_settle_failed(*stream); }

// ---------------------------------------------------------------- set-up
asio::awaitable<std::expected<RsaPkcsModulus, RsaSignError>> rsa_pss_modulus(RsaPssSignSetup& setup) {
    bool at_init = true;
    {
        auto provider = get_provider_connection(setup.session->internal());
        if (!provider) co_return std::unexpected(provider::get_hsm_connection_error_into_rsa_error(provider.error()));
        at_init = (*provider)->flags().validate_key_at_init;
    }
    RsaPkcsModulus modulus;
    if (at_init) {
        auto checked = co_await rsa_sign_init_request_body(setup.session->internal(), setup.key, setup.io);
        if (!checked) co_return std::unexpected(std::move(checked.error()));
        modulus = RsaPkcsModulus{*checked, true};
    }
    platform::log(LogLevel::trace, session::kRsaPssSignCommonLogTarget,
                  "Successfully retrieved the modulus size for sign operation.");
    co_return modulus;
}

asio::awaitable<std::expected<RsaPssSignStreams, RsaSignError>> rsa_pss_open(RsaPssSignSetup& setup) {
    if (setup.approval) {
        auto copy = rsa_pss_copy_approval(*setup.approval);
        if (auto approved = co_await setup.steps.approve(std::move(copy)); !approved) {
            co_return std::unexpected(
                core::to_operation_error<RsaSignError>(core::ProviderError::internal(std::move(approved.error()))));
        }
    }
    auto modulus = co_await rsa_pss_modulus(setup);
    if (!modulus) {
        co_await rsa_pss_discard_approval(setup.approval, setup.steps, *setup.session);
        co_return std::unexpected(std::move(modulus.error()));
    }

    std::unique_ptr<ExpectedLengthCalculator<RsaPssSignError>> calculator;
    PendingBuffer pending;
    std::shared_ptr<RsaPssDigestSlot> digest;
    UpdateStep<RsaPssSignError> update;
    if (setup.with_digest) {
        digest = std::make_shared<RsaPssDigestSlot>(
            RsaPssDigestSlot{ClientDigestContext::create(rsa_pss_digest_mechanism(setup.hash))});
        calculator = std::make_unique<RsaPkcsPssSignExpectedLengthCalculator>(modulus->size);
        update = [digest](StreamBytes piece) { return rsa_pss_update_with_digest(digest, std::move(piece)); };
    } else {
        const std::uint64_t maximum = pss_digest_length(setup.hash);
        pending = make_pending_buffer();
        calculator = std::make_unique<RsaPkcsPssSignNoDigestExpectedLengthCalculator>(modulus->size, maximum, pending,
                                                                                      setup.session, setup.key, setup.io);
        update = [pending, maximum](StreamBytes piece) {
            return rsa_pss_update_no_digest(pending, std::move(piece), maximum);
        };
    }
    auto stream = std::make_shared<RsaPssSignStream>(RsaPssSignStream{
        setup.session, setup.key, std::move(setup.approval), std::move(setup.steps), *modulus, setup.salt_length,
        setup.hash, setup.io, pending, digest, false});
    const auto executor = co_await asio::this_coro::executor;
    co_return open_message_streams<StreamBytes, RsaPssSignError>(
        executor, std::move(calculator), std::move(update), [stream] { return rsa_pss_final(stream); },
        [stream] { return rsa_pss_after(stream); });
}

}  // namespace

// ---------------------------------------------------------------- lengths
std::uint64_t pss_digest_length(PssHash hash) noexcept {
    return codec::selector_digest_length(hash).value_or(0);
}

std::expected<void, core::DataError> check_buffer_length_matches(std::uint64_t length, PssHash hash,
                                                                 std::string_view target) {
    const std::uint64_t expected = pss_digest_length(hash);
    if (length == expected) return {};
    platform::log(LogLevel::err, target, "Buffer length {} does not match expected input length {}", length, expected);
    return std::unexpected(core::DataError(core::DataErrorKind::DataLenRange));
}

// ---------------------------------------------------------------- the key check
asio::awaitable<std::expected<std::uint64_t, RsaSignError>> rsa_sign_init_request_body(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io) {
    platform::log(LogLevel::trace, session::kRsaPssSignCommonLogTarget, "Successfully retrieved HSM key for validation");
    auto available = co_await update_key_availability(session, key);
    if (!available) co_return std::unexpected(provider::get_hsm_connection_error_into_rsa_error(available.error()));
    if (!available->enough) {
        co_return std::unexpected(core::to_operation_error<RsaSignError>(
            core::KeyUsageError::availability_check_failed(std::to_string(available->handle), kMinimumKeyAvailability)));
    }
    platform::log(LogLevel::trace, session::kRsaPssSignCommonLogTarget, "HSM key handle is {}", available->handle);

    // Named, not temporaries: GCC 12 destroys temporaries of a co_await's arguments twice.
    RequestTarget target = OneKey{std::move(key)};
    rsa_pss_sign_detail::RsaPssSignInitCommand command{{available->handle}};
    auto size = co_await run_command(session, std::move(target), std::move(command), io);
    if (!size) co_return std::unexpected(std::move(size.error()));
    co_return std::uint64_t{size->value};
}

// ---------------------------------------------------------------- the sign request
asio::awaitable<std::expected<StreamBytes, RsaPssSignError>> rsa_pss_sign_request_body(
    const BreltonSessionInternal& session, HsmKey key, StreamBytes data, RsaPkcsModulus modulus,
    std::uint64_t salt_length, PssHash hash, const DriverIo& io) {
    platform::log(LogLevel::trace, session::kRsaPssSignCommonLogTarget, "Successfully retrieved HSM key");
    auto available = co_await update_key_availability(session, key);
    if (!available) {
        co_return std::unexpected(session::rsa_pss_sign_error_from_get_hsm_connection_error(available.error()));
    }
    if (!available->enough) {
        co_return std::unexpected(core::to_operation_error<RsaPssSignError>(
            core::KeyUsageError::availability_check_failed(std::to_string(available->handle), kMinimumKeyAvailability)));
    }
    platform::log(LogLevel::trace, session::kRsaPssSignCommonLogTarget, "HSM key handle is {}", available->handle);

    RequestTarget target = OneKey{std::move(key)};
    rsa_pss_sign_detail::RsaPssSignCommand command{available->handle, std::move(data), modulus, salt_length, hash};
    auto payload = co_await run_command(session, std::move(target), std::move(command), io);
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    co_return StreamBytes(payload->value.begin(), payload->value.end());
}

// ---------------------------------------------------------------- calculators
RsaPkcsPssSignNoDigestExpectedLengthCalculator::RsaPkcsPssSignNoDigestExpectedLengthCalculator(
    std::uint64_t private_key_modulus_size, std::uint64_t maximum_input_length, PendingBuffer pending_buffer,
    std::shared_ptr<SessionState> brelton_session, HsmKey key, DriverIo io)
    : private_key_modulus_size_(private_key_modulus_size),
      maximum_input_length_(maximum_input_length),
      pending_buffer_(std::move(pending_buffer)),
      brelton_session_(std::move(brelton_session)),
      key_(std::move(key)),
      io_(std::move(io)) {}

std::string RsaPkcsPssSignNoDigestExpectedLengthCalculator::debug() const {
    return fmt::format(
        "RsaPkcsPssSignExpectedLengthCalculator {{ private_key_modulus_size: {}, maximum_input_length: {}, "
        "pending_buffer: {}, brelton_session: {}, key: {} }}",
        private_key_modulus_size_, maximum_input_length_, pending_debug(pending_buffer_), brelton_session_->debug(),
        key_.debug());
}

asio::awaitable<std::expected<std::size_t, RsaPssSignError>>
RsaPkcsPssSignNoDigestExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    const std::uint64_t buffered = co_await pending_length(pending_buffer_);
    if (buffered > std::numeric_limits<std::uint64_t>::max() - input_length) {
        co_return std::unexpected(rsa_pss_data_len_range());
    }
    if (!rsa_pkcs_check_data_length(buffered + input_length, maximum_input_length_,
                                    session::kRsaPssSignCommonLogTarget)) {
        co_return std::unexpected(rsa_pss_data_len_range());
    }
    const std::uint64_t length = is_final ? private_key_modulus_size_ : 0;
    platform::log(LogLevel::trace, session::kRsaPssSignCommonLogTarget,
                  "Expected signature length: {}, Expected Input Length: {}, is_final: {}", length, input_length,
                  is_final);
    co_return length;
}

asio::awaitable<std::expected<std::size_t, RsaPssSignError>>
RsaPkcsPssSignNoDigestExpectedLengthCalculator::expected_output_length_for_sent_data(bool is_final) {
    std::uint64_t length = 0;
    if (is_final) {
        auto checked = co_await rsa_sign_init_request_body(brelton_session_->internal(), key_, io_);
        if (!checked) co_return std::unexpected(core::internal_error<RsaPssSignError>(std::move(checked.error())));
        length = *checked;
    }
    platform::log(LogLevel::trace, session::kRsaPssSignCommonLogTarget, "Expected signature length: {}, is_final: {}",
                  length, is_final);
    co_return length;
}

// ---------------------------------------------------------------- set-up
asio::awaitable<std::expected<RsaPssSignStreams, RsaSignError>> rsa_pss_sign(
    std::shared_ptr<SessionState> session, HsmKey key, std::uint64_t salt_length, PssHash hash, bool with_digest,
    std::optional<core::QuorumApproval> approval, QuorumSteps steps, const DriverIo& io) {
    RsaPssSignSetup setup{std::move(session), std::move(key), salt_length, hash, with_digest,
                          std::move(approval),  std::move(steps), io};
    co_return co_await rsa_pss_open(setup);
}

}  // namespace velmora::session
