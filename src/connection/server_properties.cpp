#include "connection/server_properties.hpp"

#include <vector>

#include "codec/response_checks.hpp"
#include "platform/log.hpp"
#include "utils/format.hpp"

namespace velmora::connection {

namespace {

using platform::LogLevel;
using PropertiesKind = ServerPropertiesErrorKind;

namespace server_properties_error {
using Kind = ServerPropertiesErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(Initialization, "Failed to initialize application on the server. Error: {}", Payload, Payload),
    VELMORA_ROW(VersionHandshake, "Failed to exchange version with the server. Error: {}", Payload, Payload),
    VELMORA_ROW(VersionReport, "Failed to send Tarsel to the server. Error: {}", Payload, Payload),
    VELMORA_ROW(ServerInformation, "Failed to exchange information with the server. Error: {}", Payload, Payload),
};
static_assert(core::rows_in_order(kRows));
}  // namespace server_properties_error

ServerPropertiesError failed(PropertiesKind kind, core::InnerErrorBox inner) {
    return ServerPropertiesError(kind, {core::Field::cause(std::move(inner))});
}

void trace_properties(std::string_view message) { platform::log(LogLevel::trace, kServerPropertiesLogTarget, "{}", message); }

std::string request_debug(const marshaling::HsmRequest& r) {
    const auto ext = r.extended_header();
    const auto payload = r.payload();
    return utils::DebugStruct("HsmRequest")
        .field_raw("header", marshaling::to_debug_string(r.header()))
        .field("extended_header_slice", std::vector<std::uint8_t>(ext.begin(), ext.end()))
        .field("payload", std::vector<std::uint8_t>(payload.begin(), payload.end()))
        .finish();
}

boost::asio::awaitable<std::expected<void, ServerPropertiesError>> exchange_server_version(
    SetupRequestSender& sender, std::chrono::nanoseconds limit) {
    auto request = codec::create_server_version_request(codec::kServerVersionOfferMajor, codec::kServerVersionOfferMinor);
    if (!request) co_return std::unexpected(failed(PropertiesKind::VersionHandshake, std::move(request.error())));
    platform::log(LogLevel::trace, kServerPropertiesLogTarget, "Successfully created server version request. {}",
                  request_debug(*request));
    auto response = co_await sender.send_dispatched_request(std::move(*request), limit);
    if (!response) co_return std::unexpected(failed(PropertiesKind::VersionHandshake, std::move(response.error())));
    trace_properties("Successfully requested server version.");
    auto version = codec::process_server_version_response(std::move(*response));
    if (!version) co_return std::unexpected(failed(PropertiesKind::VersionHandshake, std::move(version.error())));
    // The answer is only reported; any version the server names is accepted.
    platform::log(LogLevel::info, kServerPropertiesLogTarget,
                  "Version handshake with server succeeded. Received version: {}", version->debug());
    co_return std::expected<void, ServerPropertiesError>{};
}

std::expected<void, ServerPropertiesError> send_version_request(SetupRequestSender& sender,
                                                                const core::ClientInfo& client_info) {
    auto request = codec::create_version_report_request(client_info);
    if (!request) return std::unexpected(failed(PropertiesKind::VersionReport, std::move(request.error())));
    platform::log(LogLevel::trace, kServerPropertiesLogTarget, "Successfully created Tarsel version request. {}",
                  request_debug(*request));
    if (auto queued = sender.dispatch_request_without_wait(std::move(*request)); !queued) {
        return std::unexpected(failed(PropertiesKind::VersionReport, std::move(queued.error())));
    }
    trace_properties("Successfully sent the Tarsel version request.");
    return {};
}

boost::asio::awaitable<std::expected<codec::ServerInformation, ServerPropertiesError>> exchange_management_server_info(
    SetupRequestSender& sender, std::chrono::nanoseconds limit) {
    auto request = codec::create_management_server_info_request();
    trace_properties("Successfully created management connection server info request.");
    auto response = co_await sender.send_dispatched_request(std::move(request), limit);
    if (!response) co_return std::unexpected(failed(PropertiesKind::ServerInformation, std::move(response.error())));
    trace_properties("Successfully received management connection server info response.");
    auto details = codec::process_server_info_response(std::move(*response));
    if (!details) co_return std::unexpected(failed(PropertiesKind::ServerInformation, std::move(details.error())));
    co_return std::move(*details);
}

boost::asio::awaitable<std::expected<codec::AppInitializeResult, ServerPropertiesError>> initialize_application(
    SetupRequestSender& sender, std::chrono::nanoseconds limit) {
    auto request = codec::create_app_initialize_request();
    if (!request) co_return std::unexpected(failed(PropertiesKind::Initialization, std::move(request.error())));
    trace_properties("Sending initialize request to HSM.");
    auto response = co_await sender.send_dispatched_request(std::move(*request), limit);
    if (!response) co_return std::unexpected(failed(PropertiesKind::Initialization, std::move(response.error())));
    trace_properties("Received response for initialize request from HSM.");
    auto result = codec::process_app_initialize_response(std::move(*response));
    if (!result) co_return std::unexpected(failed(PropertiesKind::Initialization, std::move(result.error())));
    co_return *result;
}

}  // namespace

std::span<const core::Row> ServerPropertiesError::table() noexcept { return server_properties_error::kRows; }

core::HsmConnectionError hsm_connection_error_from_server_properties_error(const ServerPropertiesError& error) {
    using Target = core::HsmConnectionErrorKind;
    Target target = Target::InitializationError;
    switch (error.kind()) {
        case PropertiesKind::Initialization: target = Target::InitializationError; break;
        case PropertiesKind::VersionHandshake:
        case PropertiesKind::VersionReport: target = Target::VersionHandshakeFailed; break;
        case PropertiesKind::ServerInformation: target = Target::ServerInfoRequestFailed; break;
    }
    // Every kind is built with its step's error boxed.
    const core::VelmoraInnerError* inner = error.payload_error();
    return core::HsmConnectionError::boxing(
        target, inner != nullptr ? core::InnerErrorBox(inner->clone()) : core::InnerErrorBox(error));
}

// The dispatcher's own coroutine, without a frame around it: whoever holds this sender
// keeps the dispatcher alive for the call.
boost::asio::awaitable<e2e::DispatchResult> DispatcherSetupSender::send_dispatched_request(
    marshaling::HsmRequest request, std::chrono::nanoseconds limit) {
    return dispatcher_->send_dispatched_request(std::move(request), limit);
}

std::expected<void, dispatcher::DispatcherError> DispatcherSetupSender::dispatch_request_without_wait(
    marshaling::HsmRequest request) {
    if (auto queued = dispatcher_->dispatch_request_without_wait(std::move(request)); !queued) {
        return std::unexpected(dispatcher::dispatcher_error_from_internal_error(std::move(queued.error())));
    }
    return {};
}

boost::asio::awaitable<std::expected<ServerProperties, ServerPropertiesError>> exchange_server_properties(
    SetupRequestSender& sender, const core::ClientInfo& client_info, std::chrono::nanoseconds request_limit) {
    if (auto version = co_await exchange_server_version(sender, request_limit); !version) {
        co_return std::unexpected(std::move(version.error()));
    }
    trace_properties("Server version exchange succeeded");
    if (auto reported = send_version_request(sender, client_info); !reported) {
        co_return std::unexpected(std::move(reported.error()));
    }
    auto details = co_await exchange_management_server_info(sender, request_limit);
    if (!details) co_return std::unexpected(std::move(details.error()));
    trace_properties("Server information exchange succeeded");
    auto initialized = co_await initialize_application(sender, request_limit);
    if (!initialized) co_return std::unexpected(std::move(initialized.error()));
    trace_properties("Application initialization with server succeeded");
    co_return ServerProperties{std::move(*details), *initialized};
}

boost::asio::awaitable<std::expected<void, ServerPropertiesError>> exchange_crypto_server_info(
    e2e::RequestSender& sender, const std::array<std::uint8_t, 8>& correlation, std::chrono::nanoseconds request_limit) {
    auto request = codec::create_crypto_server_info_request(correlation);
    trace_properties("Successfully created cryptographic connection server info request.");
    auto response = co_await sender.send_dispatched_request(std::move(request), request_limit);
    if (!response) co_return std::unexpected(failed(PropertiesKind::ServerInformation, std::move(response.error())));
    trace_properties("Successfully received cryptographic connection server info response.");
    // Whether the two connections belong together is the HSM's call; its status says so.
    if (auto status = codec::process_crypto_server_info_response(std::move(*response)); !status) {
        co_return std::unexpected(failed(PropertiesKind::ServerInformation, std::move(status.error())));
    }
    co_return std::expected<void, ServerPropertiesError>{};
}

}  // namespace velmora::connection
