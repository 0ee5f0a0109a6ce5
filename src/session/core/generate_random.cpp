/*
 * Fetches random bytes from an HSM with a single command. generate_random settles empty and
 * oversized requests itself, then wraps the count in a GenerateRandomCommand and gives it to
 * run_session_request with AnyConnection as the target, since no key ties the request to a node.
 * The command record supplies what is specific to this operation: building the request, checking
 * the answer, turning each sort of failure into a GenerateRandomError and charging refusals to the
 * connection's metrics.
 */
#include "session/core/generate_random.hpp"

#include <utility>

#include "codec/random_commands.hpp"
#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "platform/log.hpp"
#include "session/core/command_driver.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using core::Row;
using platform::LogLevel;
using RandomBytes = std::vector<std::uint8_t>;

namespace {

namespace generate_random_rows {
using Kind = GenerateRandomErrorKind;
// Placeholders are filled by position, so payloads must keep the order of the text:
// RequestTooLarge is built with the requested count first and the maximum second.
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_ROW(BadArguments, "The HSM refused the arguments of the random generation request.", No, No),
    VELMORA_ROW(UserNotLoggedIn,
                "The desired action cannot be performed because an appropriate user is not logged in.", No, No),
    VELMORA_ROW(ResponseLengthMismatch, "Expected {} random bytes, received {}", Yes, No),
    VELMORA_ROW(RequestTooLarge, "Requested {} random bytes, more than the maximum of {}", No, No),
    VELMORA_SHARED_ROW(Internal),
};
static_assert(core::rows_complete<Kind::Internal>(kRows));
}  // namespace generate_random_rows

}  // namespace

// Named, not anonymous: a coroutine frame of the driver holds the record.
namespace generate_random_detail {

}  // namespace generate_random_detail

// Sorts a firmware status into the operation's own error. Four kinds are expected and return
// without a log line here; the rest fall out of the switch, are logged at ERROR and go through the
// general conversion.
GenerateRandomError generate_random_error_from_firmware_error(core::FirmwareError error) {
    using FwKind = core::FirmwareErrorKind;
    using Kind = GenerateRandomErrorKind;
    switch (error.kind()) {
        case FwKind::FunctionFailed:
            return core::to_operation_error<GenerateRandomError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case FwKind::DeviceFailure:
            return core::to_operation_error<GenerateRandomError>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case FwKind::BadArguments: return GenerateRandomError(Kind::BadArguments);
        case FwKind::UserNotLoggedIn: return GenerateRandomError(Kind::UserNotLoggedIn);
        default: break;
    }
    // A throttled answer that outlived its retries is unexpected too.
    platform::log(LogLevel::err, kGenerateRandomLogTarget, "Received unexpected FirmwareError {}", error.display());
    // The move has to come after the log line above, which still reads the error's text.
    return core::to_operation_error<GenerateRandomError>(std::move(error));
}

namespace generate_random_detail {

// One generate-random command of `count` bytes. Every refused status counts against the
// connection, whatever its kind; a wrong length does not.
struct GenerateRandomCommand {
    using Error = GenerateRandomError;
    // RefusalCharge::Own goes with charge_refusal below, which does this command's accounting; the
    // two should be changed together.
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kGenerateRandomLogTarget,
        .received = "Processing response",
        .refusal_charge = RefusalCharge::Own,
    };

    // Used twice: as the length asked for in the request and as the length the response is checked
    // against.
    std::uint16_t count = 0;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_generate_random_request(session_handle, count);
    }
    [[nodiscard]] auto answer(marshaling::HsmResponse response) const {
        return codec::process_generate_random_response(std::move(response), count);
    }
    // Takes one handler for each way the command can fail: the request could not be built, the
    // response was refused, no connection was found, or the connection itself failed, which the
    // standard conversion covers.
    static Error error(CommandFailure<codec::CreateGenerateRandomRequestError, codec::GenerateRandomResponseError> failure) {
        return failure.read(
            [](codec::CreateGenerateRandomRequestError error) -> Error {
                platform::log(LogLevel::err, kGenerateRandomLogTarget, "Error creating a request packet for generate_random: {}",
                              error.display());
                return core::internal_error<GenerateRandomError>(std::move(error));
            },
            [](codec::GenerateRandomResponseError error) -> Error {
                // A firmware payload means the HSM answered with a status; without one the error
                // is read as a length mismatch, whose two numbers are carried over in order.
                if (const auto* firmware = error.payload_as<core::FirmwareError>()) {
                    return generate_random_error_from_firmware_error(*firmware);
                }
                // A field that is not a number is reported as 0 rather than failing the
                // conversion.
                const auto& fields = error.fields();
                return GenerateRandomError(GenerateRandomErrorKind::ResponseLengthMismatch,
                                           core::payload(fields.at(0).as_number().value_or(0), fields.at(1).as_number().value_or(0)));
            },
            [](GetHsmConnectionError error) -> Error {
                platform::log(LogLevel::err, kGenerateRandomLogTarget, "No available connections for the request: {}",
                              error.display());
                // Finding no connection ends as an internal error here, unlike
                // get_hsm_connection_error_into_op_error, which reports Device(Disconnected).
                return core::internal_error<GenerateRandomError>(std::move(error));
            },
            standard_connection_error);
    }
    // A connection that cannot give its metrics ends the command with that failure.
    static asio::awaitable<std::expected<void, Error>> charge_refusal(const codec::GenerateRandomResponseError& refusal,
                                                                      connection::HsmConnection& connection) {
        // Anything but a firmware status returns success without touching the metrics, so the
        // original failure stands.
        if (refusal.kind() != codec::GenerateRandomResponseErrorKind::FirmwareError) co_return std::expected<void, Error>{};
        auto metrics = connection.get_connection_metrics();
        if (!metrics) co_return std::unexpected(core::to_operation_error<GenerateRandomError>(std::move(metrics.error())));
        (*metrics)->add_error_metric();
        co_return std::expected<void, Error>{};
    }
};

}  // namespace generate_random_detail
using generate_random_detail::GenerateRandomCommand;

std::span<const Row> GenerateRandomError::table() noexcept { return generate_random_rows::kRows; }

asio::awaitable<std::expected<RandomBytes, GenerateRandomError>> generate_random(const BreltonSessionInternal& session,
                                                                                 std::size_t count) {
    co_return co_await generate_random(session, count, default_driver_io());
}

asio::awaitable<std::expected<RandomBytes, GenerateRandomError>> generate_random(const BreltonSessionInternal& session,
                                                                                 std::size_t count, const DriverIo& io) {
    platform::log(LogLevel::info, kGenerateRandomLogTarget, "Starting to generate {} random bytes.", count);
    // Zero bytes succeed before the session is used, so this works even with no HSM connected.
    if (count == 0) co_return RandomBytes{};
    // Must stay ahead of the cast to 16 bits below, which would silently wrap: 65537 would become
    // a request for 1 byte. For the same reason the maximum may not exceed 65535.
    if (count > kMaxRandomBytes) {
        co_return std::unexpected(GenerateRandomError(GenerateRandomErrorKind::RequestTooLarge,
                                                      core::payload(count, kMaxRandomBytes)));
    }
    // Named, not temporaries: GCC 12 destroys temporaries of a co_await's arguments twice.
    RequestTarget target = AnyConnection{};
    GenerateRandomCommand command{static_cast<std::uint16_t>(count)};
    auto generated = co_await run_session_request(session, std::move(target), std::move(command), io);
    if (!generated) co_return std::unexpected(std::move(generated.error()));
    platform::log(LogLevel::debug, kGenerateRandomLogTarget, "Successfully generated {} random bytes", count);
    co_return std::move(generated->value);
}

}  // namespace velmora::session
