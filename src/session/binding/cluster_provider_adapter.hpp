#pragma once
// The cluster provider as the key storage layer's flow sees it: a factory building one
// provider per configured cluster, and read-write sessions that log in and out.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/provider_session.hpp"
#include "provider/cluster_provider.hpp"

namespace velmora::session {

class SessionClusterProvider final : public common::ClusterProvider {
public:
    explicit SessionClusterProvider(std::shared_ptr<provider::Ark1Connection> provider)
        : provider_(std::move(provider)) {}

    [[nodiscard]] const std::shared_ptr<provider::Ark1Connection>& provider() const noexcept { return provider_; }
    // Never fails: a session is made without asking any HSM.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<common::LoginSession>, core::InnerErrorBox>>
    create_session(bool read_only) override;

private:
    std::shared_ptr<provider::Ark1Connection> provider_;
};

// Every cluster through instantiate_cluster_providers with `hooks`; a failed one keeps
// its ProviderFactoryError, boxed.
[[nodiscard]] common::ClusterProviderFactory make_cluster_provider_factory(provider::ProviderHooks hooks = {});

}  // namespace velmora::session
