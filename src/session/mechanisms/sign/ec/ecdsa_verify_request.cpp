/*
 * Sends one ECDSA verify command to an HSM and turns each way it can fail into an
 * EcdsaVerifyError. The body first refreshes the key's availability, because that step both
 * decides whether the key may be used and yields the handle the command needs. The command record
 * then goes to the request driver with the key as its target: request() builds the message for a
 * session handle, answer() reads the response and error() translates failures. A policy refusal
 * travels through the driver as an ordinary answer and becomes an error only at the end of the
 * body.
 */
#include "session/mechanisms/sign/ec/ecdsa_verify_request.hpp"

#include <string>
#include <utility>

#include "codec/ecdsa_commands.hpp"
#include "codec/response_checks.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/mechanisms/sign/ec/ecdsa_conversions.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace {

constexpr std::string_view kVerifyreqNotOnHsm = "Ecdsa verify on HSM.";

EcdsaVerifyError verifyreq_key_on_too_few_hsms(std::uint64_t handle) {
    return core::to_operation_error<EcdsaVerifyError>(
        core::KeyUsageError::availability_check_failed(std::to_string(handle), kMinimumKeyAvailability));
}

}  // namespace

// Named, not anonymous: a coroutine frame of the driver holds the record.
namespace ecdsa_verify_request_detail {

// A policy refusal says the HSM lacks the mechanism, not that it failed: it comes back as
// the answer `false`, counted against nobody.
struct EcdsaVerifyCommand {
    using Error = EcdsaVerifyError;
    // A verification changes nothing on the HSM, so sending the same command again does no harm.
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable};

    // The session handle is not stored with these fields: it is an argument of request(), so one
    // record can serve more than one session.
    std::uint64_t key_handle = 0;
    StreamBytes digest;
    encoding::SignatureHalves signature;
    std::uint16_t prime_length = 0;

    // Const, and the fields are passed without being moved from, so the record stays whole if the
    // request has to be built again.
    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_ecdsa_verify_request(session_handle, key_handle, digest, signature.r, signature.s,
                                                  prime_length);
    }
    // Success gives true and a policy refusal false; any other status stays a FirmwareError, which
    // error() translates below.
    [[nodiscard]] static std::expected<bool, core::FirmwareError> answer(marshaling::HsmResponse response) {
        auto status = codec::process_status_response(std::move(response));
        if (status) return true;
        if (status.error().kind() == core::FirmwareErrorKind::Policy) {
            platform::log(LogLevel::err, kEcdsaVerifyCommonLogTarget, "HSM does not support ECDSA verify. Inner code: {}",
                          status.error().code());
            return false;
        }
        return std::unexpected(std::move(status.error()));
    }
    template <class E>
    static Error error(CommandFailure<E, core::FirmwareError> failure) {
        // One handler for each source of failure, so the caller sees a single error type wherever
        // the command stopped.
        return failure.read(
            [](E error) -> Error {
                return session::ecdsa_verify_error_from_request_error(std::move(error));
            },
            [](core::FirmwareError error) -> Error {
                return session::ecdsa_verify_error_from_firmware_error(std::move(error));
            },
            [](GetHsmConnectionError error) -> Error {
                return session::ecdsa_verify_error_from_get_connection_error(std::move(error));
            },
            standard_connection_error);
    }
};

}  // namespace ecdsa_verify_request_detail

// Success carries no value: a returned void means the HSM accepted the signature. `session` and
// `io` are held by reference across the suspensions, so both must outlive the awaited call.
asio::awaitable<std::expected<void, EcdsaVerifyError>> ecdsa_verify_request_body(StreamBytes digest,
                                                                                 encoding::SignatureHalves signature,
                                                                                 HsmKey key,
                                                                                 const BreltonSessionInternal& session,
                                                                                 std::uint16_t prime_length,
                                                                                 const DriverIo& io) {
    // The key is typed: there is no other kind of key object to refuse here.
    platform::log(LogLevel::trace, kEcdsaVerifyCommonLogTarget, "Successfully retrieved HSM key");
    // Runs before the key is moved into the target below.
    auto availability = co_await update_key_availability(session, key);
    if (!availability) {
        co_return std::unexpected(session::ecdsa_verify_error_from_get_connection_error(std::move(availability.error())));
    }
    // The lookup worked but found the key on fewer HSMs than required, so nothing is sent.
    if (!availability->enough) co_return std::unexpected(verifyreq_key_on_too_few_hsms(availability->handle));
    const std::uint64_t handle = availability->handle;
    platform::log(LogLevel::trace, kEcdsaVerifyCommonLogTarget, "HSM key handle is {}", handle);

    // Named: a converted temporary handed to a coroutine is destroyed twice by GCC 12.
    RequestTarget target = OneKey{std::move(key)};
    ecdsa_verify_request_detail::EcdsaVerifyCommand command{handle, std::move(digest), std::move(signature), prime_length};
    auto verified = co_await run_session_request(session, std::move(target), std::move(command), io);
    if (!verified) co_return std::unexpected(std::move(verified.error()));
    // The driver succeeded, yet the HSM refused by policy: answer() gave false, so `verified`
    // holds a value and the check above lets it pass. Without this test a refusal would be
    // reported as a valid signature.
    if (!verified->value) {
        co_return std::unexpected(core::to_operation_error<EcdsaVerifyError>(
            core::ProviderError::operation_not_implemented(std::string(kVerifyreqNotOnHsm))));
    }
    platform::log(LogLevel::trace, kEcdsaVerifyCommonLogTarget, "Successfully processed ECDSA Verify response from HSM");
    co_return std::expected<void, EcdsaVerifyError>{};
}

}  // namespace velmora::session
