#include "session/connection_choice.hpp"

#include <utility>

#include "platform/log.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using provider::GetHsmConnectionErrorKind;

namespace choice_detail {
void log_choice_error(const GetHsmConnectionError& error) {
    platform::log(LogLevel::err, kSessionLogTarget, "{}", error.display());
}
}  // namespace choice_detail

std::expected<std::shared_ptr<provider::Ark1Connection>, GetHsmConnectionError> get_provider_connection(
    const BreltonSessionInternal& session) {
    auto provider = session.provider_connection.lock();
    if (!provider) return std::unexpected(GetHsmConnectionError(GetHsmConnectionErrorKind::ProviderDisconnected));
    platform::log(LogLevel::trace, kSessionLogTarget, "Retrieved provider connection");
    return provider;
}

asio::awaitable<std::expected<HsmConnections, GetHsmConnectionError>> fetch_hsm_connections(
    const BreltonSessionInternal& session) {
    auto provider = get_provider_connection(session);
    if (!provider) co_return std::unexpected(std::move(provider.error()));
    co_return co_await (*provider)->retry_get_hsm_connection();
}

asio::awaitable<std::expected<ConnectionRef, GetHsmConnectionError>> get_available_hsm_connections(
    const BreltonSessionInternal& session) {
    auto provider = get_provider_connection(session);
    if (!provider) co_return std::unexpected(std::move(provider.error()));
    platform::log(LogLevel::trace, kSessionLogTarget, "Retrieved provider connection");
    auto usable = co_await fetch_hsm_connections(session);
    if (!usable) co_return std::unexpected(std::move(usable.error()));
    platform::log(LogLevel::trace, kSessionLogTarget, "Retrieved available HSM connections");
    auto chosen = co_await (*provider)->choose_with_load_balancer(std::move(*usable));
    if (!chosen) co_return std::unexpected(GetHsmConnectionError(GetHsmConnectionErrorKind::HsmDisconnected));
    co_return chosen;
}

}  // namespace velmora::session
