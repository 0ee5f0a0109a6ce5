/*
 * Picks the HSM connection a request travels on: the pool's usable connections are narrowed to
 * those that may serve the key, and the provider's load balancer picks from what is left. A
 * persistent key narrows by the node ids in its available_nodes, an ephemeral key by the one
 * connection it remembers, and a choice for two keys by the overlap of their lists. The session
 * holds its provider weakly, so each path locks it before use, and some paths drop it and lock
 * again after a wait. A draw can be made ahead of the choice and handed in later by pointer.
 */
#include "session/core/connection_choice.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "async/worker_ring.hpp"
#include "connection/connected_hsm.hpp"
#include "e2e/e2e_send.hpp"
#include "utils/format.hpp"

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

// The weak handle is locked into a strong one, so the provider lives at least as long as the
// caller keeps the result. Each success writes a trace line, which makes an extra call visible in
// the log.
std::expected<std::shared_ptr<provider::Ark1Connection>, GetHsmConnectionError> get_provider_connection(
    const BreltonSessionInternal& session) {
    auto provider = session.provider_connection.lock();
    if (!provider) return std::unexpected(GetHsmConnectionError(GetHsmConnectionErrorKind::ProviderDisconnected));
    platform::log(LogLevel::trace, kSessionLogTarget, "Retrieved provider connection");
    return provider;
}

// False has two meanings here: the server lacks the feature, or the provider is gone. A caller
// that must tell them apart has to look up the provider itself.
bool server_feature_available(const BreltonSessionInternal& session, cluster::Feature feature) {
    auto provider = get_provider_connection(session);
    return provider && (*provider)->client_data()->check_server_feature(feature);
}

asio::awaitable<std::expected<HsmConnections, GetHsmConnectionError>> fetch_hsm_connections(
    const BreltonSessionInternal& session) {
    auto provider = get_provider_connection(session);
    if (!provider) co_return std::unexpected(std::move(provider.error()));
    // A look that finds a usable connection needs none of the retry's frames.
    if (auto usable = (*provider)->connection_pool()->get_usable_connections(); !usable.empty()) co_return usable;
    // The retry gives a plain list, so an empty one comes back as a value, not an error; callers
    // must still expect it. The error this function reports is a lost provider.
    co_return co_await (*provider)->retry_get_hsm_connection();
}

// A lost provider or a missing pool gives an empty list, which reads the same as nothing missed.
asio::awaitable<HsmConnections> members_not_in(const BreltonSessionInternal& session, const HsmConnections& usable) {
    HsmConnections missed;
    const auto provider = session.provider_connection.lock();
    if (!provider || !provider->connection_pool()) co_return missed;
    for (auto& member : co_await provider->connection_pool()->get_all_connections()) {
        // Compared by the handles' own equality, not by host and port as choice_equivalent does.
        // The member is moved out only after the search has finished with it.
        if (std::find(usable.begin(), usable.end(), member) == usable.end()) missed.push_back(std::move(member));
    }
    co_return missed;
}

asio::awaitable<std::expected<ConnectionRef, GetHsmConnectionError>> get_available_hsm_connections(
    const BreltonSessionInternal& session) {
    // This strong handle is held across the wait below, so the provider whose balancer picks
    // cannot be destroyed in between.
    auto provider = get_provider_connection(session);
    if (!provider) co_return std::unexpected(std::move(provider.error()));
    platform::log(LogLevel::trace, kSessionLogTarget, "Retrieved provider connection");
    auto usable = co_await fetch_hsm_connections(session);
    if (!usable) co_return std::unexpected(std::move(usable.error()));
    platform::log(LogLevel::trace, kSessionLogTarget, "Retrieved available HSM connections");
    auto chosen = (*provider)->choose_with_load_balancer(std::move(*usable));
    // The balancer reports no pick as an empty handle; it is turned into an error here so that
    // callers can dereference a successful result.
    if (!chosen) co_return std::unexpected(GetHsmConnectionError(GetHsmConnectionErrorKind::HsmDisconnected));
    co_return chosen;
}

// Named: the frame of choose_connection holds these sets.
namespace choice_detail {

// Same object, or the same host and port.
bool choice_equivalent(const connection::HsmConnection& a, const connection::HsmConnection& b) {
    return &a == &b || a.hsm_info() == b.hsm_info();
}

// Hashes host and port alone. That agrees with choice_equivalent: one object has one hsm_info, so
// equal handles get equal hashes, as unordered_set requires. Changing what counts as equivalent
// means changing both together. Handles must not be null, since both functors dereference them.
struct ChoiceConnectionHash {
    std::size_t operator()(const ConnectionRef& c) const noexcept { return connection::HsmInfoHash{}(c->hsm_info()); }
};
struct ChoiceConnectionEqual {
    bool operator()(const ConnectionRef& a, const ConnectionRef& b) const noexcept { return choice_equivalent(*a, *b); }
};
using ChoiceConnectionSet = std::unordered_set<ConnectionRef, ChoiceConnectionHash, ChoiceConnectionEqual>;

}  // namespace choice_detail

using choice_detail::choice_equivalent;
using choice_detail::ChoiceConnectionSet;

namespace {


std::string choice_candidates_debug(const HsmConnections& candidates) {
    return utils::debug_list(candidates, [](const ConnectionRef& c) { return c->debug(); });
}

std::string choice_candidates_debug(const cluster::ReadCandidates& candidates) {
    return utils::debug_list(candidates, [](const cluster::ReadCandidate& c) { return c.connection->debug(); });
}

// A connection as the lists of a choice hold it: a shared handle or with its metrics.
const connection::HsmConnection& listed(const ConnectionRef& c) { return *c; }
const connection::HsmConnection& listed(const cluster::ReadCandidate& c) { return *c.connection; }

// Keeps, in place and in order, the connections whose node is in `nodes`.
template <class Connections>
void keep_on_nodes(Connections& connections, const NodeSet& nodes) {
    // A connection whose node id is not known is dropped too, as it cannot be matched. With nodes
    // {1, 2} and connections on 2, 3, unknown and 1, the ones on 2 and 1 remain, in that order. An
    // empty node set empties the list.
    const auto off = std::remove_if(connections.begin(), connections.end(), [&nodes](const auto& c) {
        const auto node = listed(c).read_node_id();
        return !node || !nodes.contains(*node);
    });
    connections.erase(off, connections.end());
}

// `tracing`: the caller's one look at the trace level for the choice's lines.
template <class Candidates>
void log_choosing_between(const PersistentHsmKey& key, const Candidates& candidates, bool tracing) {
    // The test comes first because the debug texts are call arguments, built in full before log
    // could discard them.
    if (tracing) {
        platform::log(LogLevel::trace, kSessionLogTarget, "Choosing between connections for key: {} {}", key.debug(),
                      choice_candidates_debug(candidates));
    }
}

// The whole list of connections that may serve the key.
asio::awaitable<std::expected<HsmConnections, GetHsmConnectionError>> choice_candidates_for(
    const BreltonSessionInternal& session, HsmKey key) {
    // The key is taken by value so that this frame owns it: the awaited functions get references
    // reached through it and may suspend. A key that is not ephemeral must be persistent, as that
    // pointer is not tested.
    if (const auto* ephemeral = key.ephemeral()) co_return co_await find_hsm_connection_for_node(session, **ephemeral);
    co_return co_await get_connected_hsm_connections(session, **key.persistent());
}

}  // namespace

asio::awaitable<std::expected<HsmConnections, GetHsmConnectionError>> find_hsm_connection_for_node(
    const BreltonSessionInternal& session, const EphemeralHsmKey& key) {
    std::optional<std::weak_ptr<connection::HsmConnection>> slot;
    {
        // The weak handle is copied under the read lock and the guard ends with this block, so a
        // writer is not kept out while the pool lookup below waits.
        auto guard = co_await key.connection_lock.read();
        slot = key.hsm_connection;
    }
    // An empty slot means the key has no connection recorded; a slot whose object has since been
    // destroyed is reported differently, as ProviderDisconnected.
    if (!slot) co_return std::unexpected(GetHsmConnectionError(GetHsmConnectionErrorKind::NoMatchingHsmFound));
    auto own = slot->lock();
    if (!own) co_return std::unexpected(GetHsmConnectionError(GetHsmConnectionErrorKind::ProviderDisconnected));
    platform::log(LogLevel::trace, kSessionLogTarget, "Found Hsm Connection");

    auto provider = get_provider_connection(session);
    if (!provider) co_return std::unexpected(std::move(provider.error()));
    HsmConnections usable = co_await (*provider)->retry_get_hsm_connection();
    // Reset through the expected, so this releases the shared handle it holds, not the provider's
    // state. The filtering needs just the list and the key's own connection.
    provider->reset();
    // Filtered in place: the list is this call's own.
    std::erase_if(usable, [&own](const ConnectionRef& c) { return !choice_equivalent(*c, *own); });
    if (usable.empty()) {
        platform::log(LogLevel::err, kSessionLogTarget, "No Hsm Connections found");
        co_return std::unexpected(GetHsmConnectionError(GetHsmConnectionErrorKind::HsmDisconnected));
    }
    co_return std::move(usable);
}

asio::awaitable<std::expected<ConnectionRef, GetHsmConnectionError>> find_equivalent_hsm_connection(
    const BreltonSessionInternal& session, const EphemeralHsmKey& key) {
    auto found = co_await find_hsm_connection_for_node(session, key);
    if (!found) co_return std::unexpected(std::move(found.error()));
    // The list has at least one entry, because the lookup turns an empty one into an error; back()
    // is therefore valid. Several matches are only warned about, and the last is taken without
    // asking the balancer.
    if (found->size() == 1) {
        platform::log(LogLevel::trace, kSessionLogTarget, "Found equivalent HSM Connection");
    } else {
        platform::log(LogLevel::warn, kSessionLogTarget, "UX000: Unexpectedly found more than one hsm_connection");
    }
    co_return std::move(found->back());
}

asio::awaitable<std::expected<HsmConnections, GetHsmConnectionError>> get_connected_hsm_connections(
    const BreltonSessionInternal& session, const PersistentHsmKey& key) {
    auto provider = get_provider_connection(session);
    if (!provider) co_return std::unexpected(std::move(provider.error()));
    HsmConnections usable = (*provider)->connection_pool()->get_usable_connections();
    // No usable connection yet: the lookup waits for a reconnect.
    if (usable.empty()) usable = co_await (*provider)->retry_get_hsm_connection();
    // Filtering comes after the wait and is not followed by another. If the usable connections are
    // all on node 3 and the key is on {1, 2}, the result is an empty list without an error.
    keep_on_nodes(usable, key.available_nodes);
    co_return usable;
}

HsmConnections connections_on_nodes(HsmConnections connections, const NodeSet& nodes) {
    keep_on_nodes(connections, nodes);
    return connections;
}

std::optional<cluster::DrawnShuffle> draw_choice_for_key(const BreltonSessionInternal& session, const HsmKey& key,
                                                         const asio::any_io_executor& executor) {
    const auto* persistent = key.persistent();
    // An ephemeral key is served by its own connection, so there is nothing to draw.
    if (persistent == nullptr) return std::nullopt;
    // Read as the choice reads them, but without its lines: nothing logged changes.
    auto provider = session.provider_connection.lock();
    if (!provider) return std::nullopt;
    cluster::ReadCandidates usable;
    provider->connection_pool()->usable_read(usable);
    keep_on_nodes(usable, (*persistent)->available_nodes);
    if (usable.empty()) return std::nullopt;
    boost::container::small_vector<const connection::HsmConnection*, 8> candidates;
    // Raw pointers borrowed from `usable`, which must outlive them. Entry i here is entry i there,
    // so the winner's index counts in the filtered list, not in the pool.
    for (const auto& c : usable) candidates.push_back(c.connection.get());
    auto drawn = provider->load_balancer().draw_ahead(cluster::CandidateAddresses(candidates.data(), candidates.size()));
    if (!drawn) return std::nullopt;
    const auto& winner = *candidates[drawn->tie_winner()];
    // Steering the worker is optional: with no connected record or no idle home it is skipped, and
    // the draw is returned all the same.
    if (auto connected = winner.get_server_connection()) {
        const auto servers = connection::ConnectedHsm::e2e_servers(*connected);
        // The tasks this turn starts go where the request will.
        if (const auto* home = servers->cryptographic().sender->idle_home()) (void)async::follow_worker(executor, *home);
    }
    return drawn;
}

namespace {

// The balancer's pick, or HsmDisconnected when it found none.
std::expected<ConnectionRef, GetHsmConnectionError> choice_settled(const PersistentHsmKey& key, ConnectionRef chosen,
                                                                    bool tracing) {
    // Both ways through choose_connection_for_key end here, so an empty pick becomes the same
    // error on each.
    if (!chosen) return std::unexpected(GetHsmConnectionError(GetHsmConnectionErrorKind::HsmDisconnected));
    if (tracing) {
        platform::log(LogLevel::trace, kSessionLogTarget, "Chosen connection for key: {} is {}", key.debug(),
                      chosen->debug());
    }
    return chosen;
}

}  // namespace

// `key` and `drawn` are borrowed, so the caller must keep both alive until the awaitable finishes.
// An ephemeral key ignores `drawn`.
asio::awaitable<std::expected<ConnectionRef, GetHsmConnectionError>> choose_connection_for_key(
    const BreltonSessionInternal& session, const HsmKey& key, const cluster::DrawnShuffle* drawn) {
    if (const auto* ephemeral = key.ephemeral()) co_return co_await find_equivalent_hsm_connection(session, **ephemeral);
    const PersistentHsmKey& record = **key.persistent();
    auto provider = get_provider_connection(session);
    if (!provider) co_return std::unexpected(std::move(provider.error()));
    cluster::ReadCandidates candidates;
    (*provider)->connection_pool()->usable_read(candidates);
    // Emptiness is tested before the node filter: usable connections on the wrong nodes do not
    // cause a wait, they leave the balancer an empty list.
    if (candidates.empty()) {
        // No usable connection yet (a reconnect): the one wait of the choice. The provider
        // is looked up again after it, as the balancer's turn does every time.
        HsmConnections usable = co_await (*provider)->retry_get_hsm_connection();
        // Without this release, the second lookup could succeed merely because this frame kept the
        // provider alive. The expected still tests true with a null handle inside, so it must be
        // assigned again before use.
        provider->reset();
        keep_on_nodes(usable, record.available_nodes);
        log_choosing_between(record, usable, platform::log_enabled(LogLevel::trace));
        provider = get_provider_connection(session);
        if (!provider) co_return std::unexpected(std::move(provider.error()));
        co_return choice_settled(record, (*provider)->choose_with_load_balancer(std::move(usable), drawn),
                                 platform::log_enabled(LogLevel::trace));
    }
    keep_on_nodes(candidates, record.available_nodes);
    // One look at the level for the lines up to the pick: nothing between them waits.
    const bool tracing = platform::log_enabled(LogLevel::trace);
    log_choosing_between(record, candidates, tracing);
    // Written as the balancer's own look-up of the provider would write it.
    if (tracing) platform::log(LogLevel::trace, kSessionLogTarget, "Retrieved provider connection");
    co_return choice_settled(record, (*provider)->load_balancer().choose(candidates, drawn), tracing);
}

asio::awaitable<std::expected<ConnectionRef, GetHsmConnectionError>> choose_connection(
    const BreltonSessionInternal& session, HsmKey first, HsmKey second) {
    auto list_a = co_await choice_candidates_for(session, first);
    if (!list_a) co_return std::unexpected(std::move(list_a.error()));
    auto list_b = co_await choice_candidates_for(session, second);
    if (!list_b) co_return std::unexpected(std::move(list_b.error()));
    // The sets also merge entries with the same host and port, so a connection listed twice counts
    // once.
    const ChoiceConnectionSet set_a(list_a->begin(), list_a->end());
    const ChoiceConnectionSet set_b(list_b->begin(), list_b->end());
    // Walking the smaller set keeps the lookups few: with {A, B, C} and {B, C, D, E}, three probes
    // give B and C. The handles kept come from the walked set, which matters when the lists hold
    // different objects for one host; on a tie that is the first key's.
    const bool a_smaller = set_a.size() <= set_b.size();
    const ChoiceConnectionSet& walked = a_smaller ? set_a : set_b;
    const ChoiceConnectionSet& probed = a_smaller ? set_b : set_a;
    HsmConnections both;
    for (const auto& c : walked) {
        if (probed.contains(c)) both.push_back(c);
    }
    // A persistent key's empty list was no error earlier and surfaces here, as does a pair of keys
    // with no HSM in common.
    if (both.empty()) co_return std::unexpected(GetHsmConnectionError(GetHsmConnectionErrorKind::NoMatchingHsmFound));
    auto provider = get_provider_connection(session);
    if (!provider) co_return std::unexpected(std::move(provider.error()));
    auto chosen = (*provider)->choose_with_load_balancer(std::move(both));
    if (!chosen) co_return std::unexpected(GetHsmConnectionError(GetHsmConnectionErrorKind::HsmDisconnected));
    if (platform::log_enabled(LogLevel::trace)) {
        platform::log(LogLevel::trace, kSessionLogTarget, "Chosen connection: {}", chosen->debug());
    }
    co_return chosen;
}

}  // namespace velmora::session
