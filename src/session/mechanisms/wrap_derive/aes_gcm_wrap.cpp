/*
 * Wraps one cluster key under another by AES-GCM and returns the blob with the IV that came back
 * in the HSM's answer. The overload taking a shared session adds that session's quorum steps and
 * calls the one that does the work; the context goes through the same overload with its kept
 * settings. The working overload checks the arguments, makes the approvals, sends one command,
 * then withdraws the approvals on failure or consumes them on success. That order matters: a bad
 * argument is refused while there is no approval to undo.
 */
#include "session/mechanisms/wrap_derive/aes_gcm_wrap.hpp"

#include <algorithm>
#include <utility>

#include "codec/gcm_commands.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "core/value_types.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/quorum_services.hpp"
#include "session/mechanisms/cipher/aes_gcm.hpp"
#include "session/records/aes_stream_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace aes_gcm_wrap_detail {

using Bytes = std::vector<std::uint8_t>;

// The tag rule of the streams, as the wrap's own variants.
std::expected<std::size_t, WrapKeyError> wrap_tag_bytes(std::optional<std::uint64_t> bits) {
    // 128 bits give 16 bytes. The wrap and the context factory both use this, so they refuse the
    // same lengths.
    auto checked = aes_gcm_tag_length_in_bytes(bits);
    if (checked) return *checked;
    if (checked.error().kind() == AesGcmSetupError::Kind::TagLengthRequired) {
        return std::unexpected(WrapKeyError(WrapKeyError::Kind::TagLengthRequired));
    }
    return std::unexpected(WrapKeyError(WrapKeyError::Kind::TagLengthInvalid, core::payload(checked.error().display())));
}

// One wrap command on an HSM holding both keys; a connection without a session handle
// reads as a lost HSM.
struct GcmWrapCommand {
    using Error = WrapKeyError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = session::kAesGcmWrapLogTarget,
        .received = "Processing hsm response",
    };

    // The command is filled by position, and the two handles have the same type: swapping these
    // fields, or the values given for them, would compile and exchange the roles of the keys.
    std::uint64_t wrapping_handle = 0;
    std::uint64_t key_handle = 0;
    std::optional<Bytes> aad;
    // Not part of the request; it is used only when the answer is read.
    std::size_t tag_bytes = 0;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        platform::log(LogLevel::trace, session::kAesGcmWrapLogTarget, "Generating AES GCM Wrap request");
        // This block is made here and does not come from the caller, whose IV is dropped after its
        // check. The IV to keep is the one in the answer.
        const codec::GcmIvArea iv{};
        return codec::create_aes_gcm_wrap_request(session_handle, wrapping_handle, key_handle, kAesGcmWrapOutputCapacity,
                                                  iv, aad);
    }
    // Needs the tag length of this command, so it is a member of the object, while the error
    // reading below needs no state and is static.
    [[nodiscard]] auto answer(marshaling::HsmResponse response) const {
        return codec::process_aes_gcm_wrap_response(std::move(response), tag_bytes);
    }
    static WrapKeyError error(CommandFailure<codec::CreateAesGcmWrapRequestError, core::FirmwareError> failure) {
        return failure.read(
            [](codec::CreateAesGcmWrapRequestError e) -> WrapKeyError {
                // Logged before the error is moved into the box on the next step, as its text
                // could not be relied on afterwards.
                platform::log(LogLevel::err, session::kAesGcmWrapLogTarget, "Error creating a request packet for wrap_key: {}",
                              e.display());
                return core::to_operation_error<WrapKeyError>(core::ProviderError::internal(std::move(e)));
            },
            [](core::FirmwareError e) -> WrapKeyError {
                return session::aes_gcm_wrap_error_from_firmware_error(std::move(e));
            },
            standard_choice_error,
            // A connection without a session handle is gone; a lost send reads the standard way.
            [](core::HsmConnectionError e, ConnectionStep step) -> WrapKeyError {
                if (step == ConnectionStep::SessionHandle) {
                    return core::to_operation_error<WrapKeyError>(core::DeviceError(core::DeviceErrorKind::Disconnected));
                }
                return core::to_operation_error<WrapKeyError>(std::move(e));
            });
    }
};

// Both keys found on enough HSMs, one wrap command on an HSM holding both, its answer.
asio::awaitable<std::expected<AesGcmWrapOutput, WrapKeyError>> aes_gcm_wrap_send(
    const BreltonSessionInternal& record, const HsmKey& wrapping_key, const HsmKey& key_to_wrap, std::size_t tag_bytes,
    std::optional<std::vector<std::uint8_t>> aad, const DriverIo& io) {
    // The keys are looked up one after the other, the wrapping key first, so when both are
    // unavailable its error is the one returned. Nothing has been sent by then.
    auto wrapping_handle = co_await require_key_available<WrapKeyError>(record, wrapping_key);
    if (!wrapping_handle) co_return std::unexpected(std::move(wrapping_handle.error()));
    auto key_handle = co_await require_key_available<WrapKeyError>(record, key_to_wrap);
    if (!key_handle) co_return std::unexpected(std::move(key_handle.error()));
    GcmWrapCommand command{*wrapping_handle, *key_handle, std::nullopt, tag_bytes};
    // Empty additional data is sent as none. The context keeps absent data as an empty vector, so
    // both forms lead to the same command.
    if (aad && !aad->empty()) command.aad = std::move(*aad);
    RequestTarget target = TwoKeys{wrapping_key, key_to_wrap};
    auto parsed = co_await run_session_request(record, std::move(target), std::move(command), io);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    co_return AesGcmWrapOutput{Bytes(parsed->value.iv.begin(), parsed->value.iv.end()), std::move(parsed->value.data)};
}

}  // namespace aes_gcm_wrap_detail

asio::awaitable<std::expected<AesGcmWrapOutput, WrapKeyError>> aes_gcm_wrap_key(
    BreltonSessionInternal& session, HsmKey wrapping_key, HsmKey key_to_wrap,
    std::optional<std::uint64_t> tag_length_bits, std::optional<std::vector<std::uint8_t>> iv,
    std::optional<std::vector<std::uint8_t>> aad, std::optional<core::QuorumApproval> first_approval,
    std::optional<core::QuorumApproval> second_approval, QuorumSteps quorum, const DriverIo& io) {
    using namespace aes_gcm_wrap_detail;
    // The HSM chooses the IV: twelve zero bytes only reserve its place and are never sent.
    if (iv && (iv->size() != kAesGcmIvLength || !std::ranges::all_of(*iv, [](std::uint8_t b) { return b == 0; }))) {
        // The error carries the one accepted value, twelve zero bytes, and the mechanism. No IV
        // passes the test above; an empty vector, sixteen zeros, or twelve bytes with one that is
        // not zero end here. The size test is needed for the empty vector, for which all_of is
        // true.
        std::vector<Bytes> accepted{Bytes(kAesGcmIvLength, 0)};
        co_return std::unexpected(
            WrapKeyError(WrapKeyError::Kind::InvalidIV, core::payload(std::move(accepted), core::UnwrapMechanism::AesGcm)));
    }
    auto tag_bytes = wrap_tag_bytes(tag_length_bits);
    if (!tag_bytes) co_return std::unexpected(std::move(tag_bytes.error()));
    // Gathers the approvals made for this wrap, so that one call can later withdraw or consume
    // them together.
    OperationApprovals approved(std::move(quorum), session.approved_quorum_token_tracker,
                                kManageKeyQuorumService);
    // Either approval may be given without the other; the first is made before the second. The
    // loop goes over pointers, so the approvals are not copied.
    for (const auto* approval : {&first_approval, &second_approval}) {
        if (!*approval) continue;
        if (auto made = co_await approved.approve(**approval, session::kAesGcmWrapLogTarget); !made) {
            co_return std::unexpected(WrapKeyError(WrapKeyError::Kind::Approval, core::payload(std::move(made.error()))));
        }
    }
    auto wrapped = co_await aes_gcm_wrap_send(session, wrapping_key, key_to_wrap, *tag_bytes, std::move(aad), io);
    if (!wrapped) {
        // The withdrawal finishes before the error is returned, and the caller gets the wrap's own
        // error.
        co_await approved.withdraw(session::kAesGcmWrapLogTarget);
        co_return std::unexpected(std::move(wrapped.error()));
    }
    // Runs after a wrap without approvals too. If deleting the tokens fails, the caller gets
    // TokenDeletion and not the wrapped key, although the HSM has already made it.
    if (auto deleted = co_await approved.consume(); !deleted) {
        co_return std::unexpected(WrapKeyError(WrapKeyError::Kind::TokenDeletion, core::payload(std::move(deleted.error()))));
    }
    platform::log(LogLevel::trace, session::kAesGcmWrapLogTarget, "Successfully received wrapped key blob and iv");
    co_return std::move(*wrapped);
}

asio::awaitable<std::expected<AesGcmWrapOutput, WrapKeyError>> aes_gcm_wrap_key(
    std::shared_ptr<SessionState> session, HsmKey wrapping_key, HsmKey key_to_wrap,
    std::optional<std::uint64_t> tag_length_bits, std::optional<std::vector<std::uint8_t>> iv,
    std::optional<std::vector<std::uint8_t>> aad, std::optional<core::QuorumApproval> first_approval,
    std::optional<core::QuorumApproval> second_approval) {
    // The session pointer is a by-value parameter held in this coroutine's frame, so the record
    // passed by reference below outlives the wait.
    QuorumSteps quorum = session_quorum_steps(session);
    co_return co_await aes_gcm_wrap_key(session->internal(), std::move(wrapping_key), std::move(key_to_wrap),
                                        tag_length_bits, std::move(iv), std::move(aad), std::move(first_approval),
                                        std::move(second_approval), std::move(quorum), default_driver_io());
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, WrapKeyError>> AesGcmWrapKeyContext::wrap_key(
    HsmKey wrapping_key, HsmKey key_to_wrap) {
    std::optional<std::vector<std::uint8_t>> no_iv;
    // Copied, not moved, as the kept data must serve later wraps as well.
    std::optional<std::vector<std::uint8_t>> aad = aad_;
    // No approvals are passed, so a wrap through the context runs without any.
    auto wrapped = co_await aes_gcm_wrap_key(session_, std::move(wrapping_key), std::move(key_to_wrap), tag_length_bits_,
                                             std::move(no_iv), std::move(aad));
    if (!wrapped) co_return std::unexpected(std::move(wrapped.error()));
    // Reached only on success, so a failed wrap leaves the earlier IV in place. The write comes
    // after the wait: the context must outlive the coroutine, and a caller should read the IV
    // before starting the next wrap, which replaces it.
    iv_ = std::move(wrapped->iv);
    co_return std::move(wrapped->wrapped_key);
}

std::expected<std::unique_ptr<AesGcmWrapKeyContext>, WrapKeyError> aes_gcm_wrap_key_context(
    std::shared_ptr<SessionState> session, std::optional<std::vector<std::uint8_t>> aad,
    std::optional<std::uint64_t> tag_length_bits) {
    // Only the verdict is used here. The context keeps the length in bits, and each wrap converts
    // it again.
    if (auto tag = aes_gcm_wrap_detail::wrap_tag_bytes(tag_length_bits); !tag) return std::unexpected(std::move(tag.error()));
    // The constructor is private and open to this function as a friend; std::make_unique could not
    // call it.
    return std::unique_ptr<AesGcmWrapKeyContext>(
        new AesGcmWrapKeyContext(tag_length_bits, aad.value_or(std::vector<std::uint8_t>{}), std::move(session)));
}

}  // namespace velmora::session
