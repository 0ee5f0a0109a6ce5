/*
 * Resolves an entry's type name, creates the connection and turns a failure of either step into a
 * ProviderFactoryError. The list version makes one coroutine per entry and awaits them together,
 * so the single-entry function holds the whole build logic. Entries are moved along this path,
 * which fixes the order of the steps that read them.
 */
#include "provider/provider_factory.hpp"

#include <utility>

#include "async/join.hpp"
#include "core/error_payload.hpp"
#include "platform/log.hpp"

namespace velmora::provider {

namespace {

namespace asio = boost::asio;
using platform::LogLevel;

namespace provider_factory {
using Kind = ProviderFactoryErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(InternalProviderError, "{}", Payload, Payload),
    VELMORA_ROW(UnknownClusterType, "Unknown cluster type '{}'. Supported cluster types: '{}'", No, No),
};
static_assert(core::rows_complete<Kind::UnknownClusterType>(kRows));
}  // namespace provider_factory

}  // namespace

std::span<const core::Row> ProviderFactoryError::table() noexcept { return provider_factory::kRows; }

std::expected<ClusterType, ProviderFactoryError> ClusterType::from_name(std::string_view name) {
    // The given name is not kept, so from here on the two names cannot be told apart.
    if (name == "ark1" || name == "ark2x") return ClusterType(Kind::Ark1);
    // The payload order follows the placeholders: "foo" gives "Unknown cluster type 'foo'.
    // Supported cluster types: 'ark1, ark2x'".
    return std::unexpected(
        ProviderFactoryError(ProviderFactoryErrorKind::UnknownClusterType, core::payload(name, kSupportedClusterTypes)));
}

asio::awaitable<ClusterProviderResult> instantiate_cluster_provider(config::VelmoraCluster entry,
                                                                   core::ClientInfo client_info,
                                                                   std::optional<bool> validate_cluster_connection_at_init,
                                                                   ProviderHooks hooks) {
    auto type = ClusterType::from_name(entry.type);
    if (!type) co_return std::unexpected(std::move(type.error()));
    platform::log(LogLevel::debug, kFactoryLogTarget, "Instantiating cluster provider of type {}", type->display());
    // The entry names every path and option: rendered only when someone reads it.
    if (platform::log_enabled(LogLevel::trace)) {
        platform::log(LogLevel::trace, kArk1LogTarget, "Cluster Configuration: {}", cluster_configuration_text(entry));
    }
    // The entry is moved away here, so its type and its trace text have to be read above.
    auto provider = co_await Ark1Connection::create(std::move(entry), validate_cluster_connection_at_init,
                                                    std::move(client_info), false, std::move(hooks));
    if (!provider) {
        co_return std::unexpected(ProviderFactoryError(ProviderFactoryErrorKind::InternalProviderError,
                                                       core::payload(core::cause(std::move(provider.error())))));
    }
    // The pointer is taken out and wrapped again because create() has a different error type from
    // this function's result.
    co_return std::move(*provider);
}

asio::awaitable<std::vector<ClusterProviderResult>> instantiate_cluster_providers(
    std::vector<config::VelmoraCluster> entries, core::ClientInfo client_info,
    std::optional<bool> validate_cluster_connection_at_init, ProviderHooks hooks) {
    platform::log(LogLevel::debug, kFactoryLogTarget, "Found {} element(s) in clusters array", entries.size());
    platform::log(LogLevel::debug, kFactoryLogTarget, "Instantiating cluster providers");
    std::vector<asio::awaitable<ClusterProviderResult>> builds;
    builds.reserve(entries.size());
    for (auto& entry : entries) {
        // An asio awaitable does not run until it is awaited, so this only prepares the builds.
        // The entry moves into its own coroutine, while the client info and hooks are copied
        // because the next entry needs them too.
        builds.push_back(instantiate_cluster_provider(std::move(entry), client_info, validate_cluster_connection_at_init,
                                                      hooks));
    }
    // The builds start here, after the vector is complete.
    auto results = co_await async::join_all(std::move(builds));
    platform::log(LogLevel::debug, kFactoryLogTarget, "Finished instantiating cluster providers");
    co_return results;
}

}  // namespace velmora::provider
