#pragma once
// Turns the configured clusters into cluster providers. The entry's `type` selects the
// implementation: "ark1" and "ark2x" (exactly, case and blanks count) both give the one
// there is. Entries are built concurrently on the caller's task; results keep entry order.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config_model.hpp"
#include "core/client_info.hpp"
#include "core/error_catalog.hpp"
#include "provider/cluster_provider.hpp"

namespace velmora::provider {

inline constexpr std::string_view kFactoryLogTarget = "velmora_provider::factory";
inline constexpr std::string_view kArk1LogTarget = "velmora_provider::ark1";
// The accepted type names, in the order the unknown-type error lists them.
inline constexpr std::string_view kSupportedClusterTypes = "ark1, ark2x";

// InternalProviderError (the constructor's error, boxed): prints and answers as it.
// UnknownClusterType (given name, kSupportedClusterTypes).
VELMORA_CATALOG_ERROR(ProviderFactoryError, InternalProviderError, UnknownClusterType);

class ClusterType {
public:
    enum class Kind : std::uint8_t { Ark1 };

    [[nodiscard]] static std::expected<ClusterType, ProviderFactoryError> from_name(std::string_view name);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // "Ark1", whichever name selected it.
    [[nodiscard]] std::string_view display() const noexcept { return "Ark1"; }

private:
    explicit ClusterType(Kind kind) : kind_(kind) {}
    Kind kind_;
};

using ClusterProviderResult = std::expected<std::shared_ptr<Ark1Connection>, ProviderFactoryError>;

// One entry. An unknown type fails at once, silently; otherwise DEBUG "Instantiating
// cluster provider of type {}", at trace level the entry's JSON, then the provider.
// `validate_cluster_connection_at_init` goes to the constructor unchanged.
[[nodiscard]] boost::asio::awaitable<ClusterProviderResult> instantiate_cluster_provider(
    config::VelmoraCluster entry, core::ClientInfo client_info,
    std::optional<bool> validate_cluster_connection_at_init, ProviderHooks hooks = {});

// Every entry at once, without spawning; one result per entry, in entry order. A
// failing entry leaves the others be.
[[nodiscard]] boost::asio::awaitable<std::vector<ClusterProviderResult>> instantiate_cluster_providers(
    std::vector<config::VelmoraCluster> entries, core::ClientInfo client_info,
    std::optional<bool> validate_cluster_connection_at_init, ProviderHooks hooks = {});

}  // namespace velmora::provider
