#include "session/binding/cluster_provider_adapter.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "provider/provider_factory.hpp"
#include "session/binding/brelton_session.hpp"

namespace velmora::session {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::shared_ptr<common::LoginSession>, core::InnerErrorBox>>
SessionClusterProvider::create_session(bool read_only) {
    std::shared_ptr<common::LoginSession> made = co_await session::create_session(provider_, !read_only);
    co_return made;
}

namespace {

asio::awaitable<std::vector<common::ClusterProviderOutcome>> build_cluster_providers(
    std::vector<config::VelmoraCluster> clusters, core::ClientInfo client_info, provider::ProviderHooks hooks) {
    auto results = co_await provider::instantiate_cluster_providers(std::move(clusters), std::move(client_info),
                                                                    std::nullopt, std::move(hooks));
    std::vector<common::ClusterProviderOutcome> out;
    out.reserve(results.size());
    for (auto& r : results) {
        if (r) {
            out.emplace_back(std::make_shared<SessionClusterProvider>(std::move(*r)));
        } else {
            out.emplace_back(std::unexpected(core::InnerErrorBox(std::move(r.error()))));
        }
    }
    co_return out;
}

}  // namespace

common::ClusterProviderFactory make_cluster_provider_factory(provider::ProviderHooks hooks) {
    return [hooks = std::move(hooks)](std::vector<config::VelmoraCluster> clusters, core::ClientInfo client_info) {
        return build_cluster_providers(std::move(clusters), std::move(client_info), hooks);
    };
}

}  // namespace velmora::session
