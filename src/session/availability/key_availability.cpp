#include "session/availability/key_availability.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "async/broadcast_once.hpp"
#include "async/join.hpp"
#include "async/log_context.hpp"
#include "platform/log.hpp"
#include "session/availability/find_key_by_hsm_handle.hpp"
#include "session/core/connection_choice.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using provider::AvailabilityRefresh;
using provider::NodeVerdicts;

namespace {
constexpr std::size_t kEnoughNodes = 2;
}  // namespace

namespace availability_detail {

bool verdicts_from_memory(std::span<const std::optional<std::uint32_t>> node_ids, const NodeSet& recorded,
                          std::span<AvailNodeVerdict> out) {
    for (std::size_t i = 0; i < node_ids.size(); ++i) {
        const auto& id = node_ids[i];
        AvailNodeVerdict verdict;
        if (id) {
            if (!recorded.contains(*id)) return false;  // only the HSM can say
            verdict = AvailNodeVerdict{*id, AvailNodeAnswer::Recorded};
        }
        out[i] = verdict;
    }
    return true;
}

bool goes_on_without_refresh(bool recorded_serves, bool check_disabled, std::size_t recorded_nodes) {
    return recorded_serves && (check_disabled || recorded_nodes >= kEnoughNodes);
}

}  // namespace availability_detail

namespace {

using availability_detail::AvailNodeAnswer;
using availability_detail::AvailNodeVerdict;

constexpr std::size_t kInlineNodeIds = 8;

// Whether the node behind `connection` holds the key. A recorded node is taken at its
// word without asking: a key lost there is found by the request driver instead, when the
// node answers an operation that the key is absent (and drops it meanwhile, which
// writing the node back would undo).
asio::awaitable<AvailNodeVerdict> avail_ask_node(std::uint64_t handle, ConnectionRef connection,
                                                 std::shared_ptr<PersistentHsmKey> key) {
    AvailNodeVerdict verdict;
    const auto node = connection->read_node_id();
    if (!node) co_return verdict;
    verdict.node = *node;
    if (key->available_nodes.contains(*node)) {
        verdict.answer = AvailNodeAnswer::Recorded;
        co_return verdict;
    }
    const auto session_handle = connection->get_session_handle();
    if (!session_handle) co_return verdict;
    auto found = co_await find_key_by_hsm_handle(connection, *session_handle, handle);
    if (!found) {
        platform::log(LogLevel::warn, kKeyAvailabilityLogTarget, "Unable to fetch key {} availability data from {}. Error: {}",
                      handle, connection->display(), found.error().display());
    } else if (!found->has_value()) {
        platform::log(LogLevel::debug, kKeyAvailabilityLogTarget, "Key {} not found in {}", handle, connection->display());
        verdict.answer = AvailNodeAnswer::Lacks;
    } else {
        verdict.answer = AvailNodeAnswer::Holds;
    }
    co_return verdict;
}

// Ends the refresh whatever happens to its task: the waiters are released (empty when
// nothing was published) and the entry goes, so the next operation starts afresh.
struct AvailRefreshEnd {
    std::shared_ptr<AvailabilityRefresh> refresh;
    std::weak_ptr<provider::Ark1Connection> provider;
    std::uint64_t handle = 0;
    ~AvailRefreshEnd() {
        refresh->outcome.close();
        // Only the entry this task made: a newer refresh stored under the handle stays.
        if (auto p = provider.lock()) p->availability_refreshes().remove_if_same(handle, refresh.get());
        platform::log(LogLevel::trace, kKeyAvailabilityLogTarget, "Availability refresh of key {} ended", handle);
    }
};

// Records and publishes what the refresh learnt. Publishing needs no receiver, so nothing
// is lost when every waiter has gone.
void avail_publish(std::span<const AvailNodeVerdict> verdicts, PersistentHsmKey& key, AvailabilityRefresh& refresh) {
    NodeVerdicts outcome;
    for (const auto& v : verdicts) {
        if (v.answer == AvailNodeAnswer::Holds) key.available_nodes.insert(v.node);
        if (v.answer == AvailNodeAnswer::Lacks) {
            // A node that says it lacks the key goes, even if recorded meanwhile.
            key.available_nodes.erase(v.node);
            outcome.lacking.push_back(v.node);
        }
    }
    outcome.holders = key.available_nodes.snapshot();
    refresh.outcome.publish(std::move(outcome));
}

// Asks every HSM once for the refresh it was started with.
asio::awaitable<void> avail_send_node_data(provider::HsmConnections connections, std::shared_ptr<PersistentHsmKey> key,
                                           std::shared_ptr<AvailabilityRefresh> refresh,
                                           std::weak_ptr<provider::Ark1Connection> provider) {
    const std::uint64_t handle = key->handle();
    AvailRefreshEnd end{refresh, std::move(provider), handle};
    std::vector<asio::awaitable<AvailNodeVerdict>> asks;
    asks.reserve(connections.size());
    for (auto& connection : connections) asks.push_back(avail_ask_node(handle, connection, key));
    const auto verdicts = co_await async::join_all(std::move(asks));
    avail_publish(verdicts, *key, *refresh);
}

// Every node answers from memory (recorded, or without a node id): nothing to ask an HSM,
// and the outcome is what the record holds already, so there is no refresh to make, to
// publish or to wait for.
bool avail_settled_from_memory(const provider::HsmConnections& connections, const PersistentHsmKey& key) {
    // A cluster's few node ids and verdicts are gathered without a block of their own.
    std::array<std::optional<std::uint32_t>, kInlineNodeIds> inline_ids;
    std::array<AvailNodeVerdict, kInlineNodeIds> inline_verdicts;
    std::vector<std::optional<std::uint32_t>> more_ids;
    std::vector<AvailNodeVerdict> more_verdicts;
    std::span<std::optional<std::uint32_t>> ids;
    std::span<AvailNodeVerdict> verdicts;
    if (connections.size() <= inline_ids.size()) {
        ids = std::span(inline_ids).first(connections.size());
        verdicts = std::span(inline_verdicts).first(connections.size());
    } else {
        more_ids.resize(connections.size());
        more_verdicts.resize(connections.size());
        ids = more_ids;
        verdicts = more_verdicts;
    }
    for (std::size_t i = 0; i < connections.size(); ++i) ids[i] = connections[i]->read_node_id();
    return availability_detail::verdicts_from_memory(ids, key.available_nodes, verdicts);
}

// Copies the outcome of the handle's refresh into this caller's own key object (several key
// objects may share one handle); `before`: its holders when it joined, ascending. `done`,
// when the caller waits for the refresh, hears that it is over.
asio::awaitable<void> avail_take_outcome(std::shared_ptr<AvailabilityRefresh> refresh,
                                         std::shared_ptr<PersistentHsmKey> key, std::vector<std::uint32_t> before,
                                         std::optional<async::BroadcastOnce<bool>> done) {
    struct Done {
        std::optional<async::BroadcastOnce<bool>> done;
        ~Done() {
            if (done) done->publish(true);
        }
    } signal{std::move(done)};
    const auto outcome = co_await refresh->outcome.wait();
    if (!outcome) co_return;
    // A holder this record had before the wait and has no more was dropped meanwhile by a
    // node saying it lacks the key: newer than the refresh's list, so it stays out.
    for (const std::uint32_t node : outcome->holders) {
        if (!std::binary_search(before.begin(), before.end(), node)) key->available_nodes.insert(node);
    }
    for (const std::uint32_t node : outcome->lacking) key->available_nodes.erase(node);
}

// Joins the handle's running refresh, or starts it (its questions in a task of their own),
// and leaves a task to copy its outcome in. Where none runs and every node answers from
// memory, the outcome is what the record holds already: there is no refresh to make, to
// publish or to wait for, and it ends here; `done` hears it at once.
void avail_refresh(const asio::any_io_executor& executor, provider::HsmConnections connections,
                   const std::shared_ptr<PersistentHsmKey>& key,
                   const std::shared_ptr<provider::Ark1Connection>& provider,
                   std::optional<async::BroadcastOnce<bool>> done) {
    // What the start step reads and makes, behind one pointer: the step is stored in
    // place, without a block of its own.
    struct Starting {
        const provider::HsmConnections& connections;
        const PersistentHsmKey& key;
        std::shared_ptr<AvailabilityRefresh> mine;
    } starting{connections, *key, nullptr};
    // Only when no refresh runs: a running one is joined and its outcome copied in.
    auto refresh = provider->availability_refreshes().join_or_start(key->handle(), [&starting] {
        if (!avail_settled_from_memory(starting.connections, starting.key)) {
            starting.mine = std::make_shared<AvailabilityRefresh>();
        }
        return starting.mine;
    });
    if (!refresh) {
        platform::log(LogLevel::trace, kKeyAvailabilityLogTarget, "Availability refresh of key {} ended", key->handle());
        if (done) done->publish(true);
        return;
    }
    if (refresh == starting.mine) {
        // The task holds the provider weakly.
        async::spawn_with_log_context(executor, avail_send_node_data(std::move(connections), key, refresh, provider))
            .detach();
    }
    async::spawn_with_log_context(
        executor, avail_take_outcome(std::move(refresh), key, key->available_nodes.snapshot(), std::move(done)))
        .detach();
}

using AvailabilityResult = std::expected<KeyAvailability, provider::GetHsmConnectionError>;

}  // namespace

asio::awaitable<AvailabilityResult> update_key_availability(const BreltonSessionInternal& session, HsmKey key) {
    auto provider = get_provider_connection(session);
    if (!provider) co_return AvailabilityResult(std::unexpect, std::move(provider.error()));
    platform::log(LogLevel::trace, kSessionLogTarget, "Retrieved provider connection");
    provider::HsmConnections connections = (*provider)->connection_pool()->get_usable_connections();
    // No usable connection yet (a reconnect): the one wait before the refresh.
    if (connections.empty()) connections = co_await (*provider)->retry_get_hsm_connection();

    const auto* persistent = key.persistent();
    if (persistent == nullptr) co_return AvailabilityResult(KeyAvailability{true, key.handle()});
    const std::shared_ptr<PersistentHsmKey>& record = *persistent;
    const std::uint64_t handle = record->handle();
    const bool recorded = std::any_of(connections.begin(), connections.end(), [&record](const ConnectionRef& c) {
        const auto node = c->read_node_id();
        return node && record->available_nodes.contains(*node);
    });
    const bool check_disabled = (*provider)->flags().disable_key_availability_check;
    // Known before the refresh starts: this caller does not wait for it, which then has
    // nobody to tell when it ends.
    const bool goes_on =
        availability_detail::goes_on_without_refresh(recorded, check_disabled, record->available_nodes.size());
    // Started before any check, so the record keeps improving even when this caller does
    // not wait.
    std::optional<async::BroadcastOnce<bool>> refreshed;
    if (!goes_on) refreshed.emplace();
    avail_refresh(co_await asio::this_coro::executor, std::move(connections), record, *provider, refreshed);
    provider->reset();
    if (goes_on) co_return AvailabilityResult(KeyAvailability{true, handle});

    if (!recorded) {
        platform::log(LogLevel::info, kKeyAvailabilityLogTarget, "Need to update available nodes on key {}", handle);
        (void)co_await refreshed->wait();
    }
    if (check_disabled || record->available_nodes.size() >= kEnoughNodes) co_return KeyAvailability{true, handle};
    platform::log(LogLevel::info, kKeyAvailabilityLogTarget, "Updating Key {} availability information from all nodes",
                  handle);
    (void)co_await refreshed->wait();
    platform::log(LogLevel::info, kKeyAvailabilityLogTarget, "Key {}, Availability: {}", handle,
                  record->available_nodes.debug());
    co_return KeyAvailability{record->available_nodes.size() >= kEnoughNodes, handle};
}

}  // namespace velmora::session
