#include "session/core/connection_choice.hpp"

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>
#include <variant>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "async/caller_loop.hpp"
#include "async/join.hpp"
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

std::expected<std::shared_ptr<provider::Ark1Connection>, GetHsmConnectionError> get_provider_connection(
    const BreltonSessionInternal& session) {
    auto provider = session.provider_connection.lock();
    if (!provider) return std::unexpected(GetHsmConnectionError(GetHsmConnectionErrorKind::ProviderDisconnected));
    platform::log(LogLevel::trace, kSessionLogTarget, "Retrieved provider connection");
    return provider;
}

bool server_feature_available(const BreltonSessionInternal& session, cluster::Feature feature) {
    auto provider = get_provider_connection(session);
    return provider && (*provider)->client_data()->check_server_feature(feature);
}

asio::awaitable<std::expected<HsmConnections, GetHsmConnectionError>> fetch_hsm_connections(
    const BreltonSessionInternal& session) {
    auto provider = get_provider_connection(session);
    if (!provider) co_return std::unexpected(std::move(provider.error()));
    // A look that finds a usable connection at once needs none of the retry's frames.
    if (auto now = (*provider)->try_usable_connections()) co_return std::move(*now);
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

// Named: the frame of choose_connection holds these sets.
namespace choice_detail {

// Same object, or the same host and port.
bool choice_equivalent(const connection::HsmConnection& a, const connection::HsmConnection& b) {
    return &a == &b || a.hsm_info() == b.hsm_info();
}

struct ChoiceConnectionHash {
    std::size_t operator()(const ConnectionRef& c) const noexcept { return connection::HsmInfoHash{}(c->hsm_info()); }
};
struct ChoiceConnectionEqual {
    bool operator()(const ConnectionRef& a, const ConnectionRef& b) const noexcept { return choice_equivalent(*a, *b); }
};
using ChoiceConnectionSet = std::unordered_set<ConnectionRef, ChoiceConnectionHash, ChoiceConnectionEqual>;

// What is left of a lookup of a key's candidates that has to wait: the provider's retried
// lookup when its first look did not answer, then the node checks. Named, as the sets: the
// choice's frame holds them.
struct PendingCandidates {
    std::shared_ptr<provider::Ark1Connection> provider;
    std::optional<HsmConnections> usable;
};
// Found at once (into the caller's list: each candidate with the metrics its usable check
// read), an error, or what is left to wait for.
using CandidatesAtOnce = std::variant<std::expected<void, GetHsmConnectionError>, PendingCandidates>;
// A choice for a persistent key as far as it went at once: the balancer's choice (made, or
// under way), an error before it, or the candidates still to wait for.
using ChoiceAtOnce = std::variant<std::expected<cluster::ChoiceNow, GetHsmConnectionError>, PendingCandidates>;

}  // namespace choice_detail

using choice_detail::CandidatesAtOnce;
using choice_detail::ChoiceAtOnce;
using choice_detail::choice_equivalent;
using choice_detail::ChoiceConnectionSet;
using choice_detail::PendingCandidates;

namespace {


std::string choice_candidates_debug(const HsmConnections& candidates) {
    return utils::debug_list(candidates, [](const ConnectionRef& c) { return c->debug(); });
}

std::string choice_candidates_debug(const cluster::ReadCandidates& candidates) {
    return utils::debug_list(candidates, [](const cluster::ReadCandidate& c) { return c.connection->debug(); });
}

// A connection as the lists of a choice hold it: a shared handle, an address, or with its metrics.
const connection::HsmConnection& listed(const ConnectionRef& c) { return *c; }
const connection::HsmConnection& listed(const connection::HsmConnection* c) { return *c; }
const connection::HsmConnection& listed(const cluster::ReadCandidate& c) { return *c.connection; }

asio::awaitable<ConnectionRef> choice_node_check(ConnectionRef connection, const NodeSet& nodes) {
    const auto node = connection->read_node_id();
    if (!node || !nodes.contains(*node)) co_return nullptr;
    co_return connection;
}

// Bit i set when connection i serves one of `nodes`; absent when the list is too long for
// the mask.
template <class Connections>
std::optional<std::uint64_t> node_ids_read_at_once(const Connections& connections, const NodeSet& nodes) {
    if (connections.size() > 64) return std::nullopt;
    std::uint64_t keep = 0;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        const auto node = listed(connections[i]).read_node_id();
        if (node && nodes.contains(*node)) keep |= std::uint64_t{1} << i;
    }
    return keep;
}

// Keeps, in place, the connections whose node is in `nodes`; false, leaving the list alone,
// when it is too long for the mask.
template <class Connections>
bool join_at_once(Connections& connections, const NodeSet& nodes) {
    const auto keep = node_ids_read_at_once(connections, nodes);
    if (!keep) return false;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        if (((*keep >> i) & 1U) == 0) continue;
        if (kept != i) connections[kept] = std::move(connections[i]);
        ++kept;
    }
    connections.resize(kept);
    return true;
}

// The usable connections whose node holds the key, found without a frame when the pool and
// the node ids answer at once: every choice for a persistent key passes here.
CandidatesAtOnce candidates_at_once(const std::shared_ptr<provider::Ark1Connection>& provider,
                                    const PersistentHsmKey& key, cluster::ReadCandidates& found) {
    if (!provider->try_usable_read(found)) return PendingCandidates{provider, std::nullopt};
    if (join_at_once(found, key.available_nodes)) return {};
    HsmConnections handles;
    handles.reserve(found.size());
    for (auto& c : found) handles.push_back(std::move(c.connection));
    found.clear();
    return PendingCandidates{nullptr, std::move(handles)};
}

CandidatesAtOnce candidates_at_once(const BreltonSessionInternal& session, const PersistentHsmKey& key,
                                    cluster::ReadCandidates& found) {
    auto provider = get_provider_connection(session);
    if (!provider) return std::unexpected(std::move(provider.error()));
    return candidates_at_once(*provider, key, found);
}

template <class Candidates>
void log_choosing_between(const PersistentHsmKey& key, const Candidates& candidates) {
    if (platform::log_enabled(LogLevel::trace)) {
        platform::log(LogLevel::trace, kSessionLogTarget, "Choosing between connections for key: {} {}", key.debug(),
                      choice_candidates_debug(candidates));
    }
}

// The trace line of the candidates, then the balancer's choice among them.
template <class Candidates, class Choose>
std::expected<cluster::ChoiceNow, GetHsmConnectionError> choose_among(const BreltonSessionInternal& session,
                                                                      const PersistentHsmKey& key,
                                                                      Candidates& candidates, Choose choose) {
    log_choosing_between(key, candidates);
    auto provider = get_provider_connection(session);
    if (!provider) return std::unexpected(std::move(provider.error()));
    return choose(**provider, candidates);
}

// The choice for a persistent key as far as the pool, the node ids and the balancer answer
// at once. Plain, so that the lists stay off the choice's frame.
ChoiceAtOnce choice_at_once(const BreltonSessionInternal& session, const PersistentHsmKey& key,
                            const cluster::DrawnShuffle* drawn) {
    auto provider = get_provider_connection(session);
    if (!provider) return std::unexpected(std::move(provider.error()));
    cluster::ReadCandidates found;
    auto at_once = candidates_at_once(*provider, key, found);
    auto* now = std::get_if<0>(&at_once);
    if (now == nullptr) return std::get<PendingCandidates>(std::move(at_once));
    if (!*now) return std::unexpected(std::move(now->error()));
    // A pick whose candidates answer at once costs no frame of the balancer's, and no second
    // look for the provider the candidates' lookup holds still (its line is written as that
    // look's would be).
    log_choosing_between(key, found);
    platform::log(LogLevel::trace, kSessionLogTarget, "Retrieved provider connection");
    return (*provider)->choose_read_with_load_balancer_now(found, drawn);
}

asio::awaitable<std::expected<HsmConnections, GetHsmConnectionError>> candidates_after(PendingCandidates pending,
                                                                                      const NodeSet& nodes) {
    if (!pending.usable) pending.usable = co_await pending.provider->retry_get_hsm_connection();
    pending.provider.reset();
    co_return co_await join_connection_futures(std::move(*pending.usable), nodes);
}

// The whole list of connections that may serve the key.
asio::awaitable<std::expected<HsmConnections, GetHsmConnectionError>> choice_candidates_for(
    const BreltonSessionInternal& session, HsmKey key) {
    if (const auto* ephemeral = key.ephemeral()) co_return co_await find_hsm_connection_for_node(session, **ephemeral);
    co_return co_await get_connected_hsm_connections(session, **key.persistent());
}

}  // namespace

asio::awaitable<std::expected<HsmConnections, GetHsmConnectionError>> find_hsm_connection_for_node(
    const BreltonSessionInternal& session, const EphemeralHsmKey& key) {
    std::optional<std::weak_ptr<connection::HsmConnection>> slot;
    {
        auto guard = co_await key.connection_lock.read();
        slot = key.hsm_connection;
    }
    if (!slot) co_return std::unexpected(GetHsmConnectionError(GetHsmConnectionErrorKind::NoMatchingHsmFound));
    auto own = slot->lock();
    if (!own) co_return std::unexpected(GetHsmConnectionError(GetHsmConnectionErrorKind::ProviderDisconnected));
    platform::log(LogLevel::trace, kSessionLogTarget, "Found Hsm Connection");

    auto provider = get_provider_connection(session);
    if (!provider) co_return std::unexpected(std::move(provider.error()));
    HsmConnections usable = co_await (*provider)->retry_get_hsm_connection();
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
    if (found->size() == 1) {
        platform::log(LogLevel::trace, kSessionLogTarget, "Found equivalent HSM Connection");
    } else {
        platform::log(LogLevel::warn, kSessionLogTarget, "UX000: Unexpectedly found more than one hsm_connection");
    }
    co_return std::move(found->back());
}

asio::awaitable<std::expected<HsmConnections, GetHsmConnectionError>> get_connected_hsm_connections(
    const BreltonSessionInternal& session, const PersistentHsmKey& key) {
    // The list is read at once: it never lives across a wait.
    HsmConnections handles;
    auto at_once = [&] {
        cluster::ReadCandidates found;
        auto result = candidates_at_once(session, key, found);
        handles.reserve(found.size());
        for (auto& c : found) handles.push_back(std::move(c.connection));
        return result;
    }();
    if (auto* now = std::get_if<0>(&at_once)) {
        if (!*now) co_return std::unexpected(std::move(now->error()));
        co_return handles;
    }
    co_return co_await candidates_after(std::get<PendingCandidates>(std::move(at_once)), key.available_nodes);
}

std::optional<bool> any_on_nodes_at_once(const HsmConnections& connections, const NodeSet& nodes) {
    const auto on_nodes = node_ids_read_at_once(connections, nodes);
    if (!on_nodes) return std::nullopt;
    return *on_nodes != 0;
}

asio::awaitable<HsmConnections> join_connection_futures(HsmConnections connections, const NodeSet& nodes) {
    // A list that fits the mask needs no check task of its own. Every choice passes here,
    // so the list is filtered in place rather than copied.
    if (join_at_once(connections, nodes)) co_return std::move(connections);
    std::vector<asio::awaitable<ConnectionRef>> checks;
    checks.reserve(connections.size());
    for (auto& c : connections) checks.push_back(choice_node_check(std::move(c), nodes));
    auto results = co_await async::join_all(std::move(checks));
    HsmConnections kept;
    for (auto& c : results) {
        if (c) kept.push_back(std::move(c));
    }
    co_return kept;
}

std::optional<cluster::DrawnShuffle> draw_choice_for_key(const BreltonSessionInternal& session, const HsmKey& key,
                                                         const asio::any_io_executor& executor) {
    const auto* persistent = key.persistent();
    if (persistent == nullptr) return std::nullopt;
    // Read as the choice reads them, but without its lines: nothing logged changes. The
    // draw keeps no connection, so it reads them by address while the pool holds them.
    auto provider = session.provider_connection.lock();
    if (!provider) return std::nullopt;
    const NodeSet& nodes = (*persistent)->available_nodes;
    std::optional<cluster::DrawnShuffle> drawn;
    (void)provider->connection_pool()->try_visit_usable([&](cluster::CandidateAddresses usable) {
        const auto keep = node_ids_read_at_once(usable, nodes);
        if (!keep || *keep == 0) return;
        boost::container::small_vector<const connection::HsmConnection*, 8> candidates;
        for (std::size_t i = 0; i < usable.size(); ++i) {
            if (((*keep >> i) & 1U) != 0) candidates.push_back(usable[i]);
        }
        drawn = provider->load_balancer().draw_ahead(cluster::CandidateAddresses(candidates.data(), candidates.size()));
        if (!drawn) return;
        const auto& winner = *candidates[drawn->tie_winner()];
        if (auto connected = winner.get_server_connection()) {
            const auto servers = connection::ConnectedHsm::e2e_servers(*connected);
            if (const auto* home = servers->cryptographic().sender->idle_home()) (void)async::note_hand_off(executor, *home);
        }
    });
    return drawn;
}

namespace {

// The balancer's pick, or HsmDisconnected when it found none.
std::expected<ConnectionRef, GetHsmConnectionError> choice_settled(const PersistentHsmKey& key, ConnectionRef chosen) {
    if (!chosen) return std::unexpected(GetHsmConnectionError(GetHsmConnectionErrorKind::HsmDisconnected));
    if (platform::log_enabled(LogLevel::trace)) {
        platform::log(LogLevel::trace, kSessionLogTarget, "Chosen connection for key: {} is {}", key.debug(),
                      chosen->debug());
    }
    return chosen;
}

// The rest of a balancer's pick that has to wait for a candidate.
asio::awaitable<std::expected<ConnectionRef, GetHsmConnectionError>> choice_awaited(
    std::shared_ptr<PersistentHsmKey> key, asio::awaitable<ConnectionRef> rest) {
    ConnectionRef chosen = co_await std::move(rest);
    co_return choice_settled(*key, std::move(chosen));
}

// The rest of a choice whose candidates have to be waited for.
asio::awaitable<std::expected<ConnectionRef, GetHsmConnectionError>> choice_after_candidates(
    const BreltonSessionInternal& session, std::shared_ptr<PersistentHsmKey> key, PendingCandidates pending,
    const cluster::DrawnShuffle* drawn) {
    auto candidates = co_await candidates_after(std::move(pending), key->available_nodes);
    if (!candidates) co_return std::unexpected(std::move(candidates.error()));
    auto started = choose_among(session, *key, *candidates,
                                [drawn](const provider::Ark1Connection& provider, HsmConnections& list) {
                                    return provider.choose_with_load_balancer_now(std::move(list), drawn);
                                });
    if (!started) co_return std::unexpected(std::move(started.error()));
    ConnectionRef chosen;
    if (auto* now = std::get_if<ConnectionRef>(&*started)) {
        chosen = std::move(*now);
    } else {
        chosen = co_await std::get<1>(std::move(*started));
    }
    co_return choice_settled(*key, std::move(chosen));
}

// A session key's choice, holding the key while it waits.
asio::awaitable<std::expected<ConnectionRef, GetHsmConnectionError>> choice_for_session_key(
    const BreltonSessionInternal& session, HsmKey key) {
    co_return co_await find_equivalent_hsm_connection(session, **key.ephemeral());
}

}  // namespace

ChoiceSoFar choose_connection_for_key_now(const BreltonSessionInternal& session, const HsmKey& key,
                                          const cluster::DrawnShuffle* drawn) {
    if (key.ephemeral() != nullptr) return choice_for_session_key(session, key);
    const auto& record = *key.persistent();
    auto at_once = choice_at_once(session, *record, drawn);
    if (auto* pending = std::get_if<PendingCandidates>(&at_once)) {
        return choice_after_candidates(session, record, std::move(*pending), drawn);
    }
    auto& started = std::get<0>(at_once);
    if (!started) return std::unexpected(std::move(started.error()));
    if (auto* now = std::get_if<ConnectionRef>(&*started)) return choice_settled(*record, std::move(*now));
    return choice_awaited(record, std::get<1>(std::move(*started)));
}

asio::awaitable<std::expected<ConnectionRef, GetHsmConnectionError>> choose_connection_for_key(
    const BreltonSessionInternal& session, HsmKey key, const cluster::DrawnShuffle* drawn) {
    auto now = choose_connection_for_key_now(session, key, drawn);
    if (auto* done = std::get_if<0>(&now)) co_return std::move(*done);
    co_return co_await std::get<1>(std::move(now));
}

asio::awaitable<std::expected<ConnectionRef, GetHsmConnectionError>> choose_connection(
    const BreltonSessionInternal& session, HsmKey first, HsmKey second) {
    auto list_a = co_await choice_candidates_for(session, first);
    if (!list_a) co_return std::unexpected(std::move(list_a.error()));
    auto list_b = co_await choice_candidates_for(session, second);
    if (!list_b) co_return std::unexpected(std::move(list_b.error()));
    const ChoiceConnectionSet set_a(list_a->begin(), list_a->end());
    const ChoiceConnectionSet set_b(list_b->begin(), list_b->end());
    const bool a_smaller = set_a.size() <= set_b.size();
    const ChoiceConnectionSet& walked = a_smaller ? set_a : set_b;
    const ChoiceConnectionSet& probed = a_smaller ? set_b : set_a;
    HsmConnections both;
    for (const auto& c : walked) {
        if (probed.contains(c)) both.push_back(c);
    }
    if (both.empty()) co_return std::unexpected(GetHsmConnectionError(GetHsmConnectionErrorKind::NoMatchingHsmFound));
    auto provider = get_provider_connection(session);
    if (!provider) co_return std::unexpected(std::move(provider.error()));
    auto chosen = co_await (*provider)->choose_with_load_balancer(std::move(both));
    if (!chosen) co_return std::unexpected(GetHsmConnectionError(GetHsmConnectionErrorKind::HsmDisconnected));
    if (platform::log_enabled(LogLevel::trace)) {
        platform::log(LogLevel::trace, kSessionLogTarget, "Chosen connection: {}", chosen->debug());
    }
    co_return chosen;
}

}  // namespace velmora::session
