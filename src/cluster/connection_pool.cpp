/*
 * Keeps the pool's HSM members in step with the configuration and with what the cluster announces.
 * The map connections_ is the authority and changes under connections_lock_, an awaitable lock
 * that may be held across connects; published_ is a copied list under a plain shared mutex, so the
 * request path can pick members without awaiting. Creation fills the map from the configured
 * servers, asks one healthy member for the others, removes second names of one node and then
 * publishes. Later, apply_cluster_info alters the map for a newer message and starts
 * connect_joining_member for every added HSM. Whoever changes the map must call publish_members
 * before releasing the write guard, or readers go on using the old list.
 */
#include "cluster/connection_pool.hpp"

#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/join.hpp"
#include "async/log_context.hpp"
#include "cluster/cluster_message_handler.hpp"
#include "config/address_translation.hpp"
#include "core/device_errors.hpp"
#include "platform/log.hpp"
#include "utils/format.hpp"

namespace velmora::cluster {

namespace {

namespace asio = boost::asio;
using connection::HsmConnection;
using connection::HsmInfo;
using platform::LogLevel;
using Members = std::vector<std::shared_ptr<HsmConnection>>;
using ConnectResult = std::expected<void, ConnectionPoolError>;

namespace pool_error {
using Kind = ConnectionPoolErrorKind;
// The placeholders are positional: fields are stored as provided, then required, while the text
// names the requirement first. not_enough_hsm(0, 2) reads "Need at least 2 HSMs, but 0 HSMs
// provided".
constexpr core::Row kRows[] = {
    VELMORA_ROW(NotEnoughHsm, "Need at least {1} HSMs, but {0} HSMs provided", No, No),
    VELMORA_ROW(Internal, "{}", Payload, Payload),
};
// Rows and error kinds have to stay in the same order; a row added or moved out of step stops the
// build here.
static_assert(core::rows_in_order(kRows));
}  // namespace pool_error

template <class... Args>
void log_pool(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    platform::log(level, kConnectionPoolLogTarget, format, std::forward<Args>(args)...);
}

// The dialled address of a configured host, as the configuration's translation gives it.
tls::AddressTranslation dial_translation(config::AddressTranslator translator) {
    if (translator.mode() == config::ProxyType::Passthrough) return tls::AddressTranslation::passthrough();
    // Both functions below share this one immutable translator. It lives as long as either of
    // them, and copying them copies a pointer rather than the map.
    auto shared = std::make_shared<const config::AddressTranslator>(std::move(translator));
    tls::AddressTranslation out;
    out.host = [shared](std::string_view host) -> std::optional<std::string> {
        auto translated = shared->translate_host(host);
        // The reason of a failed translation is dropped here; the dialling side learns only that
        // there is no address.
        if (!translated) return std::nullopt;
        return std::move(*translated);
    };
    out.port = [shared](std::string_view host, std::uint16_t port) -> std::optional<std::uint16_t> {
        auto translated = shared->translate_port(host, port);
        if (!translated) return std::nullopt;
        return *translated;
    };
    return out;
}

// One member's first connect; creation runs it without a state updater.
asio::awaitable<ConnectResult> connect_member(std::shared_ptr<HsmConnection> member) {
    // `member` is taken by value because the coroutine does not run until it is awaited: its frame
    // has to keep the HSM connection alive from the call in add_connections until join_all starts
    // it.
    auto connected = co_await connection::connect_hsm_connection(member, {});
    if (connected) co_return ConnectResult{};
    // Logged for each member because create returns no more than the first failure.
    log_pool(LogLevel::err, "Failed to connect to HSM {} with error: {}", member->display(), connected.error().display());
    co_return std::unexpected(pool_internal(core::InnerErrorBox(std::move(connected.error()))));
}

template <class... Args>
void log_cluster_info(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    platform::log(level, kClusterInfoMessageLogTarget, format, std::forward<Args>(args)...);
}

// True, with its log line, when the pool already holds cluster version `incoming` or a later one.
bool cluster_version_up_to_date(std::uint32_t recorded, std::uint32_t incoming) {
    // With version 5 recorded, an incoming 6 gives false and goes on, while 5 and 4 are logged and
    // ignored.
    if (incoming > recorded) return false;
    log_cluster_info(LogLevel::info, "Cluster version {} is up to date. Ignoring cluster version received: {}.", recorded,
                     incoming);
    return true;
}

// {HSM { IP: "a", Port: 1 }, ...}
std::string hsm_set_text(const std::vector<HsmInfo>& hsms) {
    // Only the outermost characters are swapped, so the list text has to be bracketed even for no
    // HSMs ("[]" becomes "{}"); front() and back() of an empty string would be undefined.
    std::string list = hsm_list_text(hsms);
    list.front() = '{';
    list.back() = '}';
    return list;
}

// Host names the cluster announces pass the check configured ones pass before anything
// connects to them.
bool announced_host_is_valid(const std::string& host) { return config::check_server_hostname(host).has_value(); }

// Format strings shared by creation and by cluster messages, which log to different targets. They
// are constexpr because fmt checks them against their arguments at compile time.
constexpr std::string_view kSkippedAnnouncedHost = "Skipping HSM {} announced by the cluster: not a valid host name";
constexpr std::string_view kDroppedDuplicateNode = "{} is node {} already in the pool as {}; dropping it";

// ["a", "b"]
std::string host_names_text(const std::vector<HsmInfo>& hsms) {
    return utils::debug_list(hsms, [](const HsmInfo& h) { return utils::debug_str(h.ip()); });
}

}  // namespace

std::span<const core::Row> ConnectionPoolError::table() noexcept { return pool_error::kRows; }

// The field order is what the message row's {0} and {1} refer to; swapping the two here would swap
// the numbers in the text.
ConnectionPoolError not_enough_hsm(std::size_t provided, std::size_t required) {
    return ConnectionPoolError(ConnectionPoolErrorKind::NotEnoughHsm,
                               {core::Field::number(provided), core::Field::number(required)});
}

ConnectionPoolError pool_internal(core::InnerErrorBox inner) {
    return ConnectionPoolError(ConnectionPoolErrorKind::Internal, {core::Field::cause(std::move(inner))});
}

std::string hsm_list_text(const std::vector<HsmInfo>& hsms) {
    return utils::debug_list(hsms, [](const HsmInfo& h) { return h.debug(); });
}

// The request carries no body. Value initialisation keeps header fields that are not set here from
// holding indeterminate values, and the size constant must fit into 16 bits to survive the cast.
marshaling::HsmRequest cluster_nodes_request() {
    marshaling::MessageHeader header{};
    header.out_len = static_cast<std::uint16_t>(codec::kClusterInfoSize);
    header.msg_type = codec::kMsgTypeClusterInfo;
    return marshaling::HsmRequest(header, {}, {});
}

asio::awaitable<std::expected<std::vector<codec::NodeInfo>, core::InnerErrorBox>> request_cluster_nodes(
    std::shared_ptr<HsmConnection> member) {
    // A member without a connection fails here, before anything is sent.
    auto connected = member->get_server_connection();
    if (!connected) co_return std::unexpected(core::InnerErrorBox(std::move(connected.error())));
    // The record keeps its dispatchers alive for the whole exchange.
    const std::shared_ptr<const connection::ConnectedHsm> record = std::move(*connected);
    const auto& dispatcher = record->connections().management().dispatcher;
    // A record can exist without a management dispatcher; that is reported as a disconnected HSM
    // instead of dereferencing null.
    if (!dispatcher) {
        co_return std::unexpected(core::InnerErrorBox(core::HsmConnectionError(core::HsmConnectionErrorKind::Disconnected)));
    }
    auto response = co_await dispatcher->send_dispatched_request(cluster_nodes_request(), member->request_time_limit());
    if (!response) co_return std::unexpected(core::InnerErrorBox(std::move(response.error())));
    auto nodes = codec::process_cluster_info_response(std::move(*response));
    if (!nodes) co_return std::unexpected(core::InnerErrorBox(std::move(nodes.error())));
    co_return std::move(*nodes);
}

namespace {

// What every member shares, taken from the creation arguments.
std::shared_ptr<const connection::PoolConnectionSettings> member_settings(ConnectionPoolArgs& args) {
    // Moves its fields out of `args`, which the constructor goes on reading afterwards. The fields
    // taken here and those taken by the constructor's other initialisers must stay disjoint, or
    // one side would get a moved-from value.
    auto settings = std::make_shared<connection::PoolConnectionSettings>();
    settings->connection_settings = std::move(args.tls_file_options);
    settings->default_tls = std::move(args.default_tls);
    settings->client_info = std::move(args.client_info);
    settings->network_settings = dial_translation(std::move(args.address_translation));
    // One notifier for the whole pool: every member receives these same settings and therefore the
    // same notifier.
    settings->pool_notifier = std::make_shared<async::Notifier>();
    settings->retry_strategy = std::move(args.retry_strategy);
    // Returned as a pointer to const, so members can share the settings without a lock.
    return settings;
}

}  // namespace

// Connects nothing: members need weak_from_this(), which is empty until the shared pointer owning
// the pool exists. That is why create does the connecting after construction.
ConnectionPool::ConnectionPool(Private, ConnectionPoolArgs args, PoolHooks hooks)
    : member_settings_(member_settings(args)),
      cluster_info_file_(std::move(args.cluster_info_file)),
      request_timeout_(args.request_timeout),
      state_updater_(std::move(args.state_updater)),
      mitigation_trackers_(std::move(args.mitigation_trackers)),
      single_connection_(args.single_connection),
      hooks_(std::move(hooks)) {
    // Tests for an empty hook so that discover_cluster_members can call it without checking.
    if (!hooks_.discover) hooks_.discover = request_cluster_nodes;
}

// The monitor task holds the pool weakly, so it can still be suspended when the last owner lets
// go; cancelling ends it rather than leaving it to wait.
ConnectionPool::~ConnectionPool() {
    // Not under background_tasks_lock_: nobody else can reach a pool being destroyed.
    for (auto& task : background_tasks_) task.cancel();
}

asio::awaitable<std::expected<std::shared_ptr<ConnectionPool>, ConnectionPoolError>> ConnectionPool::create(
    ConnectionPoolArgs args, PoolHooks hooks) {
    if (args.servers.empty()) co_return std::unexpected(not_enough_hsm(0, MIN_CONNECTED_HSMS));
    log_pool(LogLevel::debug, "Initializing ConnectionPool with HSMs: {}", hsm_list_text(args.servers));

    // Taken out before `args` is moved into the constructor as a whole; reading either from `args`
    // afterwards would find a moved-from object.
    std::vector<HsmInfo> servers = std::move(args.servers);
    const std::optional<bool> validate = args.validate_cluster_connection_at_init;
    auto pool = std::make_shared<ConnectionPool>(Private{}, std::move(args), std::move(hooks));

    {
        // Held until the discovered members are connected; readers see the members once the
        // list is published at the end.
        async::WriteGuard guard = co_await pool->connections_lock_.write();
        // Holds one result per member actually added, so a server already in the map under an
        // equal HsmInfo is not counted twice towards the minimum.
        std::vector<ConnectResult> results = co_await pool->add_connections(pool->connections_, servers);

        std::size_t successes = 0;
        const ConnectResult* first_failure = nullptr;
        for (const auto& r : results) {
            if (r) {
                ++successes;
            } else if (first_failure == nullptr) {
                first_failure = &r;
            }
        }
        // An unset option counts as true: only an explicit false lets a pool start with fewer
        // connected members than the minimum.
        const bool check = !(validate.has_value() && !*validate);
        if (check && successes < MIN_CONNECTED_HSMS) {
            // Copies the error, since first_failure points into `results`, which is cleared below.
            // Without a failed connect (say one server, connected, where two are required) the
            // error gives the counts instead, which is why `servers` must not be moved before this
            // point.
            ConnectionPoolError error =
                first_failure != nullptr ? first_failure->error() : not_enough_hsm(servers.size(), MIN_CONNECTED_HSMS);
            log_pool(LogLevel::err, "Not enough HSMs are created successfully. Required {}, created {}.", MIN_CONNECTED_HSMS,
                     successes);
            results.clear();
            // The guard refers to a lock inside the pool, so it has to let go before the reset,
            // which may destroy the pool.
            guard.unlock();
            pool.reset();
            co_return std::unexpected(std::move(error));
        }
        std::vector<HsmInfo> order = std::move(servers);
        // Runs after the minimum was judged, so members found this way cannot rescue a creation
        // whose configured servers failed.
        std::vector<HsmInfo> discovered = co_await pool->discover_cluster_members(pool->connections_);
        order.insert(order.end(), std::make_move_iterator(discovered.begin()), std::make_move_iterator(discovered.end()));
        // One HSM under two names is one member: configured names first, in list order.
        co_await pool->drop_duplicate_nodes(pool->connections_, order);
        // Still under the write guard, so no cluster message can change the map between the
        // duplicate check and the copy.
        pool->publish_members();
    }

    {
        auto tasks_guard = co_await pool->background_tasks_lock_.lock();
        // Started last, so a failed creation leaves no monitor behind. It gets a weak pointer,
        // because a strong one would keep the pool alive for as long as its own task runs; the
        // stored handle is what the destructor cancels.
        pool->background_tasks_.push_back(async::spawn_with_log_context(
            co_await asio::this_coro::executor,
            monitor_connection_pool(pool->weak_from_this(), pool->state_updater_, pool->hooks_.monitor)));
    }
    co_return pool;
}

// The caller holds the write guard. An empty result stands for no healthy member, a failed query
// or a cluster that names no usable host; none of these fails the creation.
asio::awaitable<std::vector<HsmInfo>> ConnectionPool::discover_cluster_members(PoolMembers& members) {
    std::shared_ptr<HsmConnection> answering;
    for (const auto& [info, member] : members) {
        if (member->is_healthy()) {
            answering = member;
            break;
        }
    }
    if (!answering) co_return std::vector<HsmInfo>{};

    // Only the first healthy member found is asked; when its answer fails, no other is tried.
    auto nodes = co_await hooks_.discover(answering);
    if (!nodes) {
        log_pool(LogLevel::warn, "Failed to discover other hsms in cluster. Error: {}", nodes.error()->display());
        co_return std::vector<HsmInfo>{};
    }
    // Every member of a cluster is taken to listen on the port of the one that answered.
    const std::uint16_t port = answering->hsm_info().port();
    std::vector<HsmInfo> discovered;
    std::vector<HsmInfo> missing;
    discovered.reserve(nodes->size());
    for (const auto& node : *nodes) {
        if (!announced_host_is_valid(node.hostname)) {
            log_pool(LogLevel::warn, kSkippedAnnouncedHost, utils::debug_str(node.hostname));
            continue;
        }
        HsmInfo info(node.hostname, port, 1, node.node_id, node.zone_id);
        // Has to be asked before add_connections, after which every announced HSM would be in the
        // map and none would count as missing from the configuration.
        if (!members.contains(info)) missing.push_back(info);
        discovered.push_back(std::move(info));
    }
    if (!missing.empty()) {
        log_pool(LogLevel::warn,
                 "Configuration file is missing {} HSM IP address(es): {}. Including all cluster HSMs improves application "
                 "resilience during initialization and failover. Update your configuration file to include all available HSMs.",
                 missing.size(), host_names_text(missing));
    }
    // Discovered members count for nothing in the minimum; their connect step logs failures.
    co_await add_connections(members, discovered);
    // Includes HSMs that were already members: the caller uses the list for ordering, and
    // drop_duplicate_nodes copes with repeats.
    co_return discovered;
}

asio::awaitable<void> ConnectionPool::drop_duplicate_nodes(PoolMembers& members, const std::vector<HsmInfo>& order) {
    std::unordered_map<std::uint32_t, HsmInfo> kept;  // node id: the member that stays
    std::vector<std::shared_ptr<HsmConnection>> dropped;
    std::unordered_set<HsmInfo, connection::HsmInfoHash> seen;
    for (const HsmInfo& entry : order) {
        const auto it = members.find(entry);
        // An HSM that was both configured and announced appears twice in `order`. Without `seen`,
        // its second appearance would find its own node id in `kept` and the member would be
        // dropped as a duplicate of itself.
        if (it == members.end() || !seen.insert(it->first).second) continue;
        // A member that never learnt its id (not connected, not discovered) matches none.
        const std::optional<std::uint32_t> id = it->second->read_node_id();
        if (!id) continue;
        // `kept` stores a copy of the key, so later erasures from `members` do not affect it.
        const auto [first, inserted] = kept.try_emplace(*id, it->first);
        if (inserted) continue;
        log_pool(LogLevel::info, kDroppedDuplicateNode, it->first.debug(), *id,
            first->second.debug());
        // The pointer is saved before the erase destroys the entry; the member has to live until
        // the cleanup after the loop.
        dropped.push_back(it->second);
        members.erase(it);
    }
    // Creation connects without the state updater: nothing of it to clean up.
    for (auto& member : dropped) co_await connection::cleanup_hsm_connection_state(*member, {});
}

// Holds the pool weakly, so a slow connect does not delay the pool's destruction. Duplicates are
// looked for only after connecting because the node id may not be known earlier.
asio::awaitable<void> ConnectionPool::connect_joining_member(std::weak_ptr<ConnectionPool> weak_pool,
                                                             std::shared_ptr<HsmConnection> member,
                                                             connection::StateUpdaterRef updater) {
    // A failure is logged but does not remove the member from the map; the function goes on to the
    // duplicate check, which ends early when no node id is known.
    auto connected = co_await connection::connect_hsm_connection(member, updater);
    if (!connected) {
        log_cluster_info(LogLevel::warn, "CC001: Connection to HSM failed with error {}", connected.error().display());
    }
    const std::shared_ptr<ConnectionPool> pool = weak_pool.lock();
    if (!pool) co_return;
    const std::optional<std::uint32_t> id = member->read_node_id();
    if (!id) co_return;
    {
        // Taken for writing because the entry may be erased. The lock also settles two joining
        // tasks for the same node: the first to find the other drops itself, and the second then
        // finds no match and stays.
        async::WriteGuard guard = co_await pool->connections_lock_.write();
        const auto it = pool->connections_.find(member->hsm_info());
        // The map may have changed during the connect. Comparing pointers, not just addresses,
        // covers an HSM that left and came back as a new member object: this task must not erase
        // that one.
        if (it == pool->connections_.end() || it->second != member) co_return;  // already left the pool
        const HsmInfo* same_node = nullptr;
        for (const auto& [info, other] : pool->connections_) {
            if (other == member) continue;
            const std::optional<std::uint32_t> other_id = other->read_node_id();
            if (other_id == id) {
                same_node = &info;
                break;
            }
        }
        if (same_node == nullptr) co_return;
        // Logged before the erase; `same_node` points at the key of another entry still held in
        // the map.
        log_cluster_info(LogLevel::info, kDroppedDuplicateNode,
                         member->hsm_info().debug(), *id, same_node->debug());
        pool->connections_.erase(it);
        // The member was published when it joined, so the list is rebuilt to take it away from
        // readers.
        pool->publish_members();
    }
    // Runs after the guard's scope has ended, so the pool is not locked while the cleanup is
    // awaited.
    co_await connection::cleanup_hsm_connection_state(*member, std::move(updater));
}

// The caller holds the write guard. Each member enters the map before any connect starts, so a
// repeated entry in `entries` is skipped as well, and a member whose connect fails stays in the
// map. With three entries of which one is present, two results come back, so results cannot be
// matched to entries by index.
asio::awaitable<std::vector<ConnectResult>> ConnectionPool::add_connections(PoolMembers& members,
                                                                            const std::vector<HsmInfo>& entries) {
    std::vector<asio::awaitable<ConnectResult>> connects;
    for (const HsmInfo& entry : entries) {
        if (members.contains(entry)) {
            log_pool(LogLevel::info, "HSM Connection already in pool {}", entry.debug());
            continue;
        }
        log_pool(LogLevel::info, "Adding HSM connection to connection pool: {}", entry.debug());
        auto member = make_member(entry);
        members.insert_or_assign(entry, member);
        connects.push_back(connect_member(std::move(member)));
    }
    // The collected coroutines have not started yet; join_all runs them and returns when all have
    // finished.
    co_return co_await async::join_all(std::move(connects));
}

// The setup gets the pool as a weak pointer: the pool owns its members, and a strong pointer back
// would form a cycle that keeps both alive. The pool must already be owned by a shared_ptr.
std::shared_ptr<HsmConnection> ConnectionPool::make_member(const HsmInfo& info) {
    auto setup = std::make_shared<const PoolOutOfBandSetup>(cluster_info_file_, weak_from_this(), state_updater_);
    return HsmConnection::create(member_settings_, info, std::move(setup), request_timeout_, single_connection_,
                                 hooks_.backend);
}

// The caller must hold connections_lock_, since the map is read here. The new list is built before
// the mutex is taken, so readers wait only for a swap. `lock` is destroyed before `members`, so
// the old list, and any member it was the last to hold, is released after the mutex is free.
void ConnectionPool::publish_members() {
    Members members;
    members.reserve(connections_.size());
    for (const auto& [info, member] : connections_) members.push_back(member);
    std::unique_lock lock(published_lock_);
    published_.swap(members);
}

// Health is judged at the time of the call and may change right after. The returned pointers keep
// their members alive even if these leave the pool meanwhile; the result is empty when nothing is
// healthy.
Members ConnectionPool::get_usable_connections() const {
    Members out;
    std::shared_lock lock(published_lock_);
    out.reserve(published_.size());
    for (const auto& member : published_) {
        if (member->is_healthy()) out.push_back(member);
    }
    return out;
}

// Refills the caller's list, so its storage can be reused from request to request. Usability and
// metrics come from one call on the member, which spares a second query between the two.
void ConnectionPool::usable_read(ReadCandidates& out) const {
    out.clear();
    std::shared_lock lock(published_lock_);
    for (const auto& member : published_) {
        auto read = member->usable_read();
        if (read.usable) out.push_back(ReadCandidate{member, std::move(read.metrics)});
    }
}

// Reads the map itself, so it waits for a running creation or membership change and includes
// members that are not healthy, unlike get_usable_connections.
asio::awaitable<Members> ConnectionPool::get_all_connections() const {
    auto guard = co_await connections_lock_.read();
    Members out;
    out.reserve(connections_.size());
    for (const auto& [info, member] : connections_) out.push_back(member);
    co_return out;
}

}  // namespace velmora::cluster

namespace velmora::cluster {

// `cluster_info_file` is a reference held across suspensions, so the caller has to keep the string
// alive until the coroutine ends.
asio::awaitable<void> ConnectionPool::apply_cluster_info(connection::ClusterInfoMessage message,
                                                         const std::optional<std::string>& cluster_info_file,
                                                         connection::StateUpdaterRef state_updater) {
    const std::uint32_t incoming = message.version;
    log_cluster_info(LogLevel::info, "Current cluster version is {}; incoming cluster version is {}",
                     cluster_info_version_.load(), incoming);
    // A first look without the lock, so repeated or old messages do not queue for the write guard.
    // The same test under the guard is the one that decides.
    if (cluster_version_up_to_date(cluster_info_version_.load(), incoming)) co_return;

    // Declared outside the guarded block because the new members are connected after the lock is
    // released.
    std::vector<std::shared_ptr<HsmConnection>> added;
    {
        // A message that arrives while create still holds this lock waits here until the initial
        // members are published.
        async::WriteGuard guard = co_await connections_lock_.write();
        // Several members may deliver the same message at once: it takes effect once.
        if (cluster_version_up_to_date(cluster_info_version_.load(), incoming)) co_return;
        // Recorded first, so a failure below cannot make this version apply again.
        cluster_info_version_.store(incoming);

        if (cluster_info_file) {
            auto text = co_await render_cluster_info(message);
            // Nothing is written when the text could not be rendered. Either failure ends in the
            // same warning, and the membership change below goes ahead without the file.
            std::expected<void, ClusterInfoFileError> saved =
                text ? save_cluster_info(*cluster_info_file, *text)
                     : std::expected<void, ClusterInfoFileError>(std::unexpect, std::move(text.error()));
            if (!saved) {
                log_cluster_info(LogLevel::warn, "Failed to save cluster info to file due to {}", saved.error().display());
            }
        }

        log_cluster_info(LogLevel::debug, "Incoming HSMs list: {}", hsm_list_text(message.hsms));
        std::vector<HsmInfo> current;
        current.reserve(connections_.size());
        for (const auto& [info, member] : connections_) current.push_back(info);
        // With members A and B and a message that lists B and C as enabled, A leaves and C joins,
        // while B keeps its existing connection.
        const MembershipChange change = plan_membership(current, message.hsms);
        log_cluster_info(LogLevel::info, "HSMs to be added: {}", hsm_set_text(change.to_add));
        log_cluster_info(LogLevel::info, "HSMs to be removed: {}", hsm_set_text(change.to_remove));

        for (const HsmInfo& info : change.leaving) {
            const std::shared_ptr<connection::StateUpdater> updater = state_updater.lock();
            // Without an updater the cleanup is skipped, but the member still leaves in the loop
            // below; so does one whose cleanup fails.
            if (!updater) continue;
            log_cluster_info(LogLevel::debug, "Cleaning up HSM connection state");
            // at() finds every leaving member because these were taken from the map's own keys and
            // nothing is erased until this loop is done.
            auto cleaned = co_await updater->cleanup_hsm_connection(*connections_.at(info));
            if (!cleaned) log_cluster_info(LogLevel::warn, "Hsm connection cleanup failed: {}", cleaned.error()->display());
        }
        // Their connections end when their last holder lets go.
        for (const HsmInfo& info : change.leaving) connections_.erase(info);

        for (const HsmInfo& info : change.joining) {
            // A host skipped here is not looked at again for this version, which is already
            // recorded; it gets another chance with a newer message.
            if (!announced_host_is_valid(info.ip())) {
                log_cluster_info(LogLevel::warn, kSkippedAnnouncedHost, utils::debug_str(info.ip()));
                continue;
            }
            auto member = make_member(info);
            log_cluster_info(LogLevel::info, "Adding new connection: {} to cluster configuration.", info.debug());
            connections_.emplace(info, member);
            added.push_back(std::move(member));
        }
        // Published once, after removals and additions, so readers do not see the state in
        // between. The new members are listed before they have connected; get_usable_connections
        // leaves them out until they report healthy.
        publish_members();
    }

    // From here on the write guard must be free, because connect_joining_member takes it itself.
    const auto executor = co_await asio::this_coro::executor;
    for (auto& member : added) {
        log_cluster_info(LogLevel::debug, "Spawning task to attempt connection to {}", member->hsm_info().debug());
        // Detached and not stored in background_tasks_, so the pool's destructor does not cancel
        // these tasks; they notice through their weak pointer that the pool is gone.
        async::spawn_with_log_context(executor, connect_joining_member(weak_from_this(), std::move(member), state_updater))
            .detach();
    }
}

}  // namespace velmora::cluster
