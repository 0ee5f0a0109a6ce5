#include "session/mechanisms/sign/rsa/rsa_pss_sign.hpp"

#include <limits>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "codec/rsa_commands.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "provider/cluster_routines.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_lengths.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_streams.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_sign_errors.hpp"
#include "session/mechanisms/sign/rsa_init_commands.hpp"
#include "session/mechanisms/sign/sign_flow.hpp"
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
            internal_request_error,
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
    const DriverIo& io;
};

struct RsaPssSignFamily : SignFamilyDefaults<RsaSignError, RsaPssSignError, StreamBytes> {
    static constexpr SignApprovalTexts kApproval{
        .log_target = session::kRsaPssSignCommonLogTarget,
        .delete_failed = "Quorum token approved for a failed RSA PKCS PSS operation could not be deleted. Error: ",
    };
};

// The host's running digest. Only the stream task touches it, one step after the other.
struct RsaPssDigestSlot {
    ClientDigestContext context;
};

struct RsaPssSignStream {
    std::shared_ptr<SessionState> session;
    HsmKey key;
    RsaPkcsModulus modulus;
    std::uint64_t salt_length;
    PssHash hash;
    DriverIo io;
    PendingBuffer pending;                    // the digest, without a digest step
    std::shared_ptr<RsaPssDigestSlot> digest;  // the host's digest, with one
};
}  // namespace rsa_pss_sign_detail
using rsa_pss_sign_detail::RsaPssDigestSlot;
using rsa_pss_sign_detail::RsaPssSignFamily;
using rsa_pss_sign_detail::RsaPssSignSetup;
using rsa_pss_sign_detail::RsaPssSignStream;

namespace {

RsaPssSignError rsa_pss_data_len_range() {
    return core::to_operation_error<RsaPssSignError>(core::DataError(core::DataErrorKind::DataLenRange));
}

core::DigestMechanism rsa_pss_digest_mechanism(PssHash hash) {
    return static_cast<core::DigestMechanism>(static_cast<std::uint8_t>(hash));
}

// ---------------------------------------------------------------- the stream
asio::awaitable<std::expected<void, RsaPssSignError>> rsa_pss_update_with_digest(std::shared_ptr<RsaPssDigestSlot> slot,
                                                                                 StreamBytes piece) {
    slot->context.update(piece);
    co_return std::expected<void, RsaPssSignError>{};
}

std::expected<void, core::DataError> rsa_pss_input_fits(std::size_t total, std::size_t most) {
    return rsa_pkcs_check_data_length(total, most, session::kRsaPssSignCommonLogTarget);
}

asio::awaitable<StreamBytes> rsa_pss_take_data(RsaPssSignStream& stream) {
    if (stream.digest) {
        // A fresh context stays behind; nobody uses it afterwards.
        auto taken = std::exchange(stream.digest->context,
                                   ClientDigestContext::create(rsa_pss_digest_mechanism(stream.hash)));
        co_return client_digest_finalize(std::move(taken));
    }
    auto held = co_await stream.pending->lock.write();
    co_return take_sign_input(*stream.pending, std::move(held));
}

asio::awaitable<std::expected<StreamBytes, RsaPssSignError>> rsa_pss_final_steps(
    std::shared_ptr<RsaPssSignStream> shared) {
    RsaPssSignStream& stream = *shared;
    StreamBytes data = co_await rsa_pss_take_data(stream);
    if (!check_buffer_length_matches(data.size(), stream.hash, session::kRsaPssSignCommonLogTarget)) {
        co_return std::unexpected(rsa_pss_data_len_range());
    }
    co_return co_await rsa_pss_sign_request_body(stream.session->internal(), stream.key, std::move(data),
                                                 stream.modulus, stream.salt_length, stream.hash, stream.io);
}

// ---------------------------------------------------------------- set-up
asio::awaitable<std::expected<RsaPkcsModulus, RsaSignError>> rsa_pss_modulus(RsaPssSignSetup& setup) {
    const auto at_init =
        sign_checks_key_at_init<RsaSignError>(setup.session->internal(), provider::get_hsm_connection_error_into_rsa_error);
    if (!at_init) co_return std::unexpected(at_init.error());
    RsaPkcsModulus modulus;
    if (*at_init) {
        auto checked = co_await rsa_sign_init_request_body(setup.session->internal(), setup.key, setup.io);
        if (!checked) co_return std::unexpected(std::move(checked.error()));
        modulus = RsaPkcsModulus{*checked, true};
    }
    platform::log(LogLevel::trace, session::kRsaPssSignCommonLogTarget,
                  "Successfully retrieved the modulus size for sign operation.");
    co_return modulus;
}

asio::awaitable<std::expected<RsaPssSignStreams, RsaSignError>> rsa_pss_open(RsaPssSignSetup& setup,
                                                                            SignClosing<RsaPssSignFamily> closing) {
    auto modulus = co_await rsa_pss_modulus(setup);
    if (!modulus) co_return std::unexpected(std::move(modulus.error()));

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
            return append_sign_input<RsaPssSignError>(pending, std::move(piece), {maximum, rsa_pss_input_fits});
        };
    }
    auto stream = std::make_shared<RsaPssSignStream>(RsaPssSignStream{
        setup.session, setup.key, *modulus, setup.salt_length, setup.hash, setup.io, pending, digest});
    const auto executor = co_await asio::this_coro::executor;
    co_return closing.streams(SignOpening<RsaPssSignFamily>{std::move(calculator), std::move(update),
                                                            [stream] { return rsa_pss_final_steps(stream); }},
                              executor);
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
    const auto availability = co_await update_key_availability(session, key);
    auto available =
        sign_key_handle<RsaSignError>(availability, provider::get_hsm_connection_error_into_rsa_error);
    if (!available) co_return std::unexpected(std::move(available.error()));
    platform::log(LogLevel::trace, session::kRsaPssSignCommonLogTarget, "HSM key handle is {}", *available);

    // Named, not temporaries: GCC 12 destroys temporaries of a co_await's arguments twice.
    RequestTarget target = OneKey{std::move(key)};
    rsa_pss_sign_detail::RsaPssSignInitCommand command{{*available}};
    auto size = co_await run_command(session, std::move(target), std::move(command), io);
    if (!size) co_return std::unexpected(std::move(size.error()));
    co_return std::uint64_t{size->value};
}

// ---------------------------------------------------------------- the sign request
asio::awaitable<std::expected<StreamBytes, RsaPssSignError>> rsa_pss_sign_request_body(
    const BreltonSessionInternal& session, HsmKey key, StreamBytes data, RsaPkcsModulus modulus,
    std::uint64_t salt_length, PssHash hash, const DriverIo& io) {
    platform::log(LogLevel::trace, session::kRsaPssSignCommonLogTarget, "Successfully retrieved HSM key");
    const auto availability = co_await update_key_availability(session, key);
    auto available =
        sign_key_handle<RsaPssSignError>(availability, session::rsa_pss_sign_error_from_get_hsm_connection_error);
    if (!available) co_return std::unexpected(std::move(available.error()));
    platform::log(LogLevel::trace, session::kRsaPssSignCommonLogTarget, "HSM key handle is {}", *available);

    RequestTarget target = OneKey{std::move(key)};
    rsa_pss_sign_detail::RsaPssSignCommand command{*available, std::move(data), modulus, salt_length, hash};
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

// ---------------------------------------------------------------- one whole digest
RsaPssSignOnce::RsaPssSignOnce(std::shared_ptr<SessionState> session, HsmKey key, RsaPkcsModulus modulus,
                               std::uint64_t salt_length, PssHash hash, const DriverIo& io)
    : session_(std::move(session)),
      key_(std::move(key)),
      modulus_(modulus),
      salt_length_(salt_length),
      hash_(hash),
      io_(io) {}

// The stream's update and final steps for its one piece, in their order and with their lines.
// A plain call, awaited at once by its caller: the signing's own frame is the only one.
asio::awaitable<std::expected<StreamBytes, RsaPssSignError>> RsaPssSignOnce::sign(StreamBytes digest) {
    streaming_detail::log_piece_received();
    if (!rsa_pss_input_fits(digest.size(), pss_digest_length(hash_))) {
        return refused_unsent<StreamBytes>(rsa_pss_data_len_range());
    }
    streaming_detail::log_input_ended();
    if (!check_buffer_length_matches(digest.size(), hash_, session::kRsaPssSignCommonLogTarget)) {
        return refused_unsent<StreamBytes>(rsa_pss_data_len_range());
    }
    return rsa_pss_sign_request_body(session_->internal(), key_, std::move(digest), modulus_, salt_length_, hash_,
                                     io_.get());
}

void RsaPssSignOnce::give_up() const {
    log_given_up_unfed();
}

asio::awaitable<std::expected<RsaPssSignOnce, RsaSignError>> rsa_pss_sign_once_with_no_digest(
    std::shared_ptr<SessionState> session, HsmKey key, std::uint64_t salt_length, PssHash hash, const DriverIo& io) {
    RsaPssSignSetup setup{std::move(session), std::move(key), salt_length, hash, false, io};
    auto modulus = co_await rsa_pss_modulus(setup);
    if (!modulus) co_return std::unexpected(std::move(modulus.error()));
    co_return RsaPssSignOnce(std::move(setup.session), std::move(setup.key), *modulus, salt_length, hash, io);
}

// ---------------------------------------------------------------- set-up
asio::awaitable<std::expected<RsaPssSignStreams, RsaSignError>> rsa_pss_sign(
    std::shared_ptr<SessionState> session, HsmKey key, std::uint64_t salt_length, PssHash hash, bool with_digest,
    std::optional<core::QuorumApproval> approval, QuorumSteps steps, const DriverIo& io) {
    RsaPssSignSetup setup{std::move(session), std::move(key), salt_length, hash, with_digest, io};
    SignApproval given(std::move(approval), std::move(steps));
    SignSetupBody<RsaPssSignFamily> body = [&setup](SignClosing<RsaPssSignFamily> closing) {
        return rsa_pss_open(setup, closing);
    };
    co_return co_await open_sign_flow<RsaPssSignFamily>(setup.session, std::move(given), std::move(body));
}

}  // namespace velmora::session
