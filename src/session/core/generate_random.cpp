#include "session/core/generate_random.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "codec/random_commands.hpp"
#include "core/error_payload.hpp"
#include "platform/log.hpp"
#include "session/core/request_driver.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using core::Row;
using platform::LogLevel;
using RandomBytes = std::vector<std::uint8_t>;

namespace {

namespace generate_random_rows {
using Kind = GenerateRandomErrorKind;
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

asio::awaitable<std::expected<marshaling::HsmRequest, GenerateRandomError>> random_request_for(
    std::shared_ptr<connection::HsmConnection> connection, std::uint16_t count) {
    auto handle = co_await connection->get_session_handle();
    if (!handle) co_return std::unexpected(core::to_operation_error<GenerateRandomError>(std::move(handle.error())));
    auto request = codec::create_generate_random_request(*handle, count);
    if (!request) {
        platform::log(LogLevel::err, kGenerateRandomLogTarget, "Error creating a request packet for generate_random: {}",
                      request.error().display());
        co_return std::unexpected(core::internal_error<GenerateRandomError>(std::move(request.error())));
    }
    co_return std::move(*request);
}

GenerateRandomError random_error_from_firmware(core::FirmwareError error) {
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
    platform::log(LogLevel::err, kGenerateRandomLogTarget, "Received unexpected FirmwareError {}", error.display());
    return core::to_operation_error<GenerateRandomError>(core::ProviderError::internal(std::move(error)));
}

}  // namespace

std::span<const Row> GenerateRandomError::table() noexcept { return generate_random_rows::kRows; }

asio::awaitable<std::expected<RandomBytes, GenerateRandomError>> generate_random(const BreltonSessionInternal& session,
                                                                                 std::size_t count) {
    co_return co_await generate_random(session, count, default_driver_io());
}

asio::awaitable<std::expected<RandomBytes, GenerateRandomError>> generate_random(const BreltonSessionInternal& session,
                                                                                 std::size_t count, const DriverIo& io) {
    platform::log(LogLevel::info, kGenerateRandomLogTarget, "Starting to generate {} random bytes.", count);
    if (count == 0) co_return RandomBytes{};
    if (count > kMaxRandomBytes) {
        co_return std::unexpected(GenerateRandomError(GenerateRandomErrorKind::RequestTooLarge,
                                                      core::payload(count, kMaxRandomBytes)));
    }
    const auto wanted = static_cast<std::uint16_t>(count);

    RequestMaker<GenerateRandomError> maker = [wanted](std::shared_ptr<connection::HsmConnection> connection) {
        return random_request_for(std::move(connection), wanted);
    };
    ChoiceErrorInto<GenerateRandomError> no_connection = [](GetHsmConnectionError error) {
        platform::log(LogLevel::err, kGenerateRandomLogTarget, "No available connections for the request: {}",
                      error.display());
        return core::internal_error<GenerateRandomError>(std::move(error));
    };
    auto answered = co_await run_session_request<GenerateRandomError>(session, AnyConnection{}, RequestSafety::Repeatable,
                                                                      std::move(maker), std::move(no_connection), io);
    if (!answered) co_return std::unexpected(std::move(answered.error()));

    platform::log(LogLevel::trace, kGenerateRandomLogTarget, "Processing response");
    // The parser judges the status; the length is compared here, so a wrong length is
    // reported as such.
    const std::size_t received = answered->response.payload.size();
    const auto own_length = static_cast<std::uint16_t>(std::min<std::size_t>(received, std::numeric_limits<std::uint16_t>::max()));
    auto bytes = codec::process_generate_random_response(std::move(answered->response), own_length);
    if (!bytes) {
        auto metrics = co_await answered->connection->get_connection_metrics();
        if (!metrics) co_return std::unexpected(core::to_operation_error<GenerateRandomError>(std::move(metrics.error())));
        co_await (*metrics)->add_error_metric();
        co_return std::unexpected(random_error_from_firmware(std::move(bytes.error())));
    }
    if (bytes->size() != count) {
        co_return std::unexpected(GenerateRandomError(GenerateRandomErrorKind::ResponseLengthMismatch,
                                                      core::payload(count, bytes->size())));
    }
    platform::log(LogLevel::debug, kGenerateRandomLogTarget, "Successfully generated {} random bytes", count);
    co_return std::move(*bytes);
}

}  // namespace velmora::session
