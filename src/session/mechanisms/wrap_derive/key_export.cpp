/*
 * Takes key bytes out of the HSMs. A private key leaves in two round trips: the HSM wraps it, then
 * decrypts that ciphertext, and the clear bytes return to the caller; a public key needs a single
 * request. Each round trip is a small command struct whose request(), answer() and error() build
 * the message, parse the reply and turn a failure into the operation's error. The format query
 * sends the same wrap just to learn whether the HSM would allow it, then reads the key type.
 * Availability and the clear extraction flag are checked before a private key's wrap is sent.
 */
#include "session/mechanisms/wrap_derive/key_export.hpp"

#include <utility>

#include <fmt/format.h>

#include "codec/key_commands.hpp"
#include "codec/object_commands.hpp"
#include "codec/wrap_commands.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/availability/key_command.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/metrics.hpp"
#include "session/core/session_state.hpp"
#include "session/keys/attribute_helpers.hpp"
#include "session/mechanisms/wrap_derive/key_export_conversions.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using secret_alloc::SecretVec;

namespace {

// Shared by the private key's steps and the public key command, so a send lost in either is
// reported under the same request name.
KeyExportError key_export_send_error(core::HsmConnectionError error) {
    return session::key_export_error_from_hsm_connection_error(std::move(error), kKeyExportRequestName);
}

// Op must be spelled out at the call because only E can be deduced. The lower error is kept inside
// the internal provider error rather than replaced by it.
template <class Op, class E>
Op key_export_internal(E error) {
    return core::to_operation_error<Op>(core::ProviderError::internal(std::move(error)));
}

// The flag records a denial, so an unset flag allows extraction. The export and the format query
// both ask here and so cannot disagree, though one answers a denial with an error and the other
// with an empty result.
bool clear_extraction_allowed(const provider::Ark1Connection& provider) noexcept {
    return !provider.flags().clear_key_extraction_denied;
}

}  // namespace

// Named, not anonymous: the driver's coroutine frames hold the records.
namespace key_export_detail {

// A lost session handle and a lost send read alike; each step of the private key's export
// says at error level which step failed.
template <class Step>
struct PrivateKeyStepErrors {
    using Error = KeyExportError;

    // Step is the derived command, which supplies the message. fmt::runtime skips the compile-time
    // check of the pattern, so a new kFailed or kRefused must keep to the one argument passed
    // here, the error's text.
    static KeyExportError failed(KeyExportError error) {
        platform::log(LogLevel::err, kKeyExportTarget, fmt::runtime(Step::kFailed), error.display());
        return error;
    }
    // Converted before logging, so the log line shows the very error the caller receives.
    static KeyExportError choice_failed(GetHsmConnectionError e) {
        return failed(get_hsm_connection_error_into_op_error<KeyExportError>(e, false));
    }
    static KeyExportError connection_failed(core::HsmConnectionError e, ConnectionStep) {
        return failed(key_export_send_error(std::move(e)));
    }
    // For failures found once a reply has arrived; its separate message tells them apart in the
    // log from a request that was not built or did not get through.
    static KeyExportError answer_refused(KeyExportError error) {
        platform::log(LogLevel::err, kKeyExportTarget, fmt::runtime(Step::kRefused), error.display());
        return error;
    }
};

// The key wrapped under the internal wrapping key.
struct ExportWrapCommand : PrivateKeyStepErrors<ExportWrapCommand> {
    // Repeatable fits because wrapping only reads the key: sending it a second time yields another
    // ciphertext and leaves the key as it was.
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kKeyExportTarget,
        .received = "get_private_key_bytes: processing wrap response",
    };
    static constexpr std::string_view kFailed = "Failed to wrap key for private key export: {}";
    static constexpr std::string_view kRefused = "Failed to process wrap response for private key export: {}";

    // Fixed for the whole command, while the session handle is handed to request() and may differ
    // from one attempt to the next.
    std::uint64_t key_handle = 0;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_aes_key_wrap_request(session_handle, key_handle);
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_wrap_key_response(std::move(response));
    }
    // The handlers follow the order in which read() expects them: request not built, reply
    // refused, no connection chosen, connection lost. All must return the same error type.
    static KeyExportError error(CommandFailure<codec::WrapKeyRequestError, core::FirmwareError> failure) {
        return failure.read(
            [](codec::WrapKeyRequestError e) -> KeyExportError {
                return failed(key_export_internal<KeyExportError>(std::move(e)));
            },
            [](core::FirmwareError e) -> KeyExportError {
                // The firmware's reason is translated rather than buried in an internal error, so
                // a caller can still recognise a refusal such as KeyUnextractable.
                return answer_refused(session::key_export_error_from_firmware_error(std::move(e)));
            },
            choice_failed, connection_failed);
    }
};

// The wrapped key decrypted again by the HSM; the clear bytes come back in secret memory.
struct ExportDecryptCommand : PrivateKeyStepErrors<ExportDecryptCommand> {
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kKeyExportTarget,
        .received = "get_private_key_bytes: removing padding from extracted key bytes",
    };
    static constexpr std::string_view kFailed = "Failed to unwrap key for private key export: {}";
    static constexpr std::string_view kRefused = "Failed to process unwrap response for private key export: {}";

    // This is ciphertext, so ordinary Bytes will do; the secret type is needed only for the reply.
    marshaling::Bytes wrapped;

    // The builder consumes its input; every attempt sends the same bytes.
    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_key_data_decryption_request(wrapped, session_handle);
    }
    // Takes SecretHsmResponse where the other commands take HsmResponse, because this reply
    // carries the clear key.
    [[nodiscard]] static auto answer(marshaling::SecretHsmResponse response) {
        return codec::process_key_data_decryption_response(std::move(response));
    }
    static KeyExportError error(CommandFailure<codec::KeyDataDecryptionRequestError, codec::KeyDataDecryptionResponseError> failure) {
        return failure.read(
            [](codec::KeyDataDecryptionRequestError e) -> KeyExportError {
                return failed(key_export_internal<KeyExportError>(std::move(e)));
            },
            [](codec::KeyDataDecryptionResponseError e) -> KeyExportError {
                // The wrap has already accepted the key by this point, so a bad reply says nothing
                // about whether it may be exported and is reported as internal.
                return answer_refused(key_export_internal<KeyExportError>(std::move(e)));
            },
            choice_failed, connection_failed);
    }
};

// The same wrap as a probe of whether the key may leave: the HSM's refusal is the probe's
// answer, handed back with the wrap's own reading of it for the caller to weigh and charge.
struct FormatProbeCommand {
    using Error = KeyFormatError;
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable};

    std::uint64_t key_handle = 0;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_aes_key_wrap_request(session_handle, key_handle);
    }
    // Both outcomes are values, so to the driver the request succeeded: an empty optional means
    // the wrap worked and its ciphertext is dropped, a filled one holds the refusal. Returning the
    // refusal as the error would mix it with real failures.
    [[nodiscard]] static std::expected<std::optional<KeyExportError>, KeyFormatError> answer(
        marshaling::HsmResponse response) {
        auto wrapped = codec::process_wrap_key_response(std::move(response));
        if (wrapped) return std::nullopt;
        return session::key_export_error_from_firmware_error(std::move(wrapped.error()));
    }
    static KeyFormatError error(CommandFailure<codec::WrapKeyRequestError, KeyFormatError> failure) {
        return failure.read(
            [](codec::WrapKeyRequestError e) -> KeyFormatError {
                return key_export_internal<KeyFormatError>(std::move(e));
            },
            [](KeyFormatError e) -> KeyFormatError { return e; },
            standard_choice_error,
            [](core::HsmConnectionError e, ConnectionStep) -> KeyFormatError {
                return session::key_export_unwrap_error_from_hsm_connection_error(std::move(e));
            });
    }
};

// Reads the public half in one request. Unlike the private key's commands it has no step messages,
// and its error() converts failures without logging them.
struct PublicKeyCommand {
    using Error = KeyExportError;
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable};

    std::uint64_t key_handle = 0;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        // The key handle comes first here, the reverse of create_aes_key_wrap_request. Both are
        // integers, so a swap is easy to miss.
        return codec::create_export_public_key_request(key_handle, session_handle);
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_export_public_key_response(std::move(response));
    }
    static KeyExportError error(CommandFailure<codec::ExportPublicKeyRequestError, codec::ExportPublicKeyResponseError> failure) {
        return failure.read(
            [](codec::ExportPublicKeyRequestError e) -> KeyExportError {
                return key_export_internal<KeyExportError>(std::move(e));
            },
            [](codec::ExportPublicKeyResponseError e) -> KeyExportError {
                return key_export_internal<KeyExportError>(std::move(e));
            },
            standard_choice_error,
            [](core::HsmConnectionError e, ConnectionStep) -> KeyExportError {
                return key_export_send_error(std::move(e));
            });
    }
};

// Passed by address to run_key_command, because export_public_key has no handle of its own to
// build the command with.
inline PublicKeyCommand public_key_command(std::uint64_t handle) { return PublicKeyCommand{handle}; }

}  // namespace key_export_detail

// The checks run in a fixed order, and the first to fail decides the error: a key that is not
// available reports that, even where clear extraction is also denied. Nothing is wrapped until all
// have passed.
asio::awaitable<std::expected<SecretVec, KeyExportError>> export_private_key(const BreltonSessionInternal& session,
                                                                             HsmKey key, const DriverIo& io) {
    auto handle = co_await require_key_available<KeyExportError>(session, key);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    auto provider = get_provider_connection(session);
    if (!provider) co_return std::unexpected(get_hsm_connection_error_into_op_error<KeyExportError>(provider.error(), false));
    // Disabled by configuration is a refusal, never an empty success.
    if (!clear_extraction_allowed(**provider)) {
        co_return std::unexpected(KeyExportError(session::KeyExportErrorKind::ClearExtractionDisabled));
    }
    co_return co_await get_private_key_bytes(session, key, *handle, io);
}

// Expects a handle already resolved for this key and checks neither availability nor the
// extraction flag itself; export_private_key does both before calling.
asio::awaitable<std::expected<SecretVec, KeyExportError>> get_private_key_bytes(const BreltonSessionInternal& session,
                                                                                HsmKey key, std::uint64_t handle,
                                                                                const DriverIo& io) {
    platform::log(LogLevel::trace, kKeyExportTarget, "get_private_key_bytes: wrapping key");
    RequestTarget wrap_target = OneKey{key};
    // The empty braces initialise the base class, which comes first in aggregate initialisation;
    // the handle then fills key_handle.
    key_export_detail::ExportWrapCommand wrap{{}, handle};
    auto wrapped = co_await run_session_request(session, std::move(wrap_target), std::move(wrap), io);
    // The command's error() has already logged the failure, so it is only passed on, and no
    // decryption is attempted.
    if (!wrapped) co_return std::unexpected(std::move(wrapped.error()));

    platform::log(LogLevel::trace, kKeyExportTarget, "get_private_key_bytes: decrypting ciphertext");
    RequestTarget decrypt_target = OneKey{key};
    // The ciphertext moves into the command, which keeps it for every attempt; wrapped->value must
    // not be read after this.
    key_export_detail::ExportDecryptCommand decrypt{{}, std::move(wrapped->value)};
    auto clear = co_await run_session_request(session, std::move(decrypt_target), std::move(decrypt), io);
    if (!clear) co_return std::unexpected(std::move(clear.error()));
    // The explicit move matters: a member of a local is not moved implicitly on return, and the
    // clear key should not be duplicated.
    co_return std::move(clear->value);
}

// The result has three answers besides an error. Empty means the key may not leave, true that it
// is an EC or RSA key, false that it is of another type. An AES key the HSM agrees to wrap gives
// false; an RSA key it refuses as unextractable gives empty.
asio::awaitable<std::expected<std::optional<bool>, KeyFormatError>> get_key_export_format(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io) {
    auto handle = co_await require_key_available<KeyFormatError>(session, key);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    auto provider = get_provider_connection(session);
    if (!provider) co_return std::unexpected(get_hsm_connection_error_into_op_error<KeyFormatError>(provider.error(), false));
    // Here a denial is an ordinary answer, not the ClearExtractionDisabled error of
    // export_private_key, and it is given without sending the probe.
    if (!clear_extraction_allowed(**provider)) co_return std::nullopt;

    RequestTarget target = OneKey{key};
    key_export_detail::FormatProbeCommand probe{*handle};
    auto probed = co_await run_session_request(session, std::move(target), std::move(probe), io);
    // Only a probe that could not be carried out ends here; the HSM's refusal arrives as a value
    // and is handled next.
    if (!probed) co_return std::unexpected(std::move(probed.error()));
    if (probed->value) {
        KeyExportError& refused = *probed->value;
        // The driver saw a success, so the refusal is charged here, to the connection that gave
        // it. This has to come before the error is moved away below.
        co_await update_metrics(refused, *probed->connection);
        // Only the HSM's refusal of the key itself means "not exportable".
        if (refused.kind() == session::KeyExportErrorKind::KeyUnextractable) co_return std::nullopt;
        // Other refusals, wrapped as internal, leave the question open, so they must not read as
        // "not exportable".
        co_return std::unexpected(key_export_internal<KeyFormatError>(std::move(refused)));
    }

    std::vector<core::AttributeTag> wanted{core::AttributeTag::KeyType};
    auto read = co_await get_attributes(session, key, std::move(wanted), io);
    if (!read) {
        co_return std::unexpected(core::to_operation_error<KeyFormatError>(core::ProviderError::internal(std::move(read.error()))));
    }
    // Only one attribute was requested, so the first is the one examined; a null pointer means it
    // carries a different tag.
    const auto* key_type = read->front().get<core::AttributeTag::KeyType>();
    if (key_type == nullptr) {
        co_return std::unexpected(KeyFormatError(session::KeyFormatErrorKind::UnexpectedAttribute, core::payload(read->front())));
    }
    co_return *key_type == core::KeyType::Ec || *key_type == core::KeyType::Rsa;
}

// The clear extraction flag is not consulted, since it guards private material and a public key is
// not secret. run_key_command is given the key itself and calls the factory for the command.
asio::awaitable<std::expected<std::vector<std::uint8_t>, KeyExportError>> export_public_key(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io) {
    auto exported = co_await run_key_command(session, std::move(key), &key_export_detail::public_key_command, io);
    if (!exported) co_return std::unexpected(std::move(exported.error()));
    co_return std::move(exported->value);
}

}  // namespace velmora::session
