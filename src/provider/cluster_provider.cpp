/*
 * Builds an Ark1Connection from a cluster configuration entry and hands out HSM connections from
 * its pool. Creation initialises OpenSSL, derives the TLS files, address translation and server
 * list, checks the numeric options, and only then opens the pool, with retries under one deadline.
 * The features collected over the pool's connections then feed the option flags. A failure in any
 * of the steps up to the pool ends creation with a ConfigurationError. Later lookups wait for
 * usable connections, and the choice among them is left to the load balancer.
 */
#include "provider/cluster_provider.hpp"

#include <utility>

#include <openssl/ssl.h>

#include "cluster/config_utils.hpp"
#include "core/error_payload.hpp"
#include "platform/log.hpp"
#include "tls/openssl_error_queue.hpp"

namespace velmora::provider {

namespace {

namespace asio = boost::asio;
using config::ConfigurationError;
using platform::LogLevel;

namespace openssl_init {
using Kind = OpensslInitErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(InitFailed, "Failed to initialize OpenSSL: {}", No, No),
};
static_assert(core::rows_complete<Kind::InitFailed>(kRows));
}  // namespace openssl_init

// These are the option names that the two range checks below put into their errors.
constexpr std::string_view kTimeoutKey = "client_execution_timeout_in_seconds";
constexpr std::string_view kMaxRetriesKey = "initial_connection_max_retries";

// The format string type lets fmt check the arguments against the placeholders at compile time;
// the wrapper adds only the fixed log target.
template <class... Args>
void log_ark1(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    platform::log(level, kArk1ConnectionLogTarget, format, std::forward<Args>(args)...);
}

// The flag stops OpenSSL from loading its own configuration file as part of initialisation.
// OPENSSL_init_ssl returns 1 on success and 0 on failure.
bool init_openssl_without_config() {
    return OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
}

}  // namespace

// Named callables rather than lambdas: their types need linkage inside the coroutine
// frames of the retry templates.
namespace cluster_provider_detail {

// The decoded key goes with the copy: every context of every attempt presents the one
// decoded when the configuration was read, rather than decoding the text again.
std::optional<connection::CertificateAndKey> clone_credential(const std::optional<connection::CertificateAndKey>& c) {
    if (!c) return std::nullopt;
    return connection::CertificateAndKey{c->certificate, c->private_key.clone(), c->key};
}

// A copy of the pool arguments; the private key texts are copied into fresh secret memory.
cluster::ConnectionPoolArgs fresh_pool_args(const cluster::ConnectionPoolArgs& a) {
    // A field added to ConnectionPoolArgs or TlsFileOptions has to be added here as well: an
    // initialiser left out compiles and leaves the default, so the attempts would run without the
    // configured value. The state updater and mitigation trackers are shared objects, so these are
    // not fresh per attempt as the credentials are.
    const connection::TlsFileOptions& t = a.tls_file_options;
    return cluster::ConnectionPoolArgs{
        .tls_file_options = {.hsm_ca_file = t.hsm_ca_file,
                             .ca_certificates = t.ca_certificates,
                             .client_cert_and_key = clone_credential(t.client_cert_and_key),
                             .hsm_tls_client_cert_and_key = clone_credential(t.hsm_tls_client_cert_and_key),
                             .disable_basic_constraints_validation = t.disable_basic_constraints_validation,
                             .disable_ca_key_size_validation = t.disable_ca_key_size_validation},
        .servers = a.servers,
        .client_info = a.client_info,
        .cluster_info_file = a.cluster_info_file,
        .request_timeout = a.request_timeout,
        .address_translation = a.address_translation,
        .state_updater = a.state_updater,
        .mitigation_trackers = a.mitigation_trackers,
        .validate_cluster_connection_at_init = a.validate_cluster_connection_at_init,
        .retry_strategy = a.retry_strategy,
        .single_connection = a.single_connection,
        .default_tls = a.default_tls,
    };
}

// One attempt at the pool, on fresh copies of its arguments, so a failed attempt
// leaves nothing behind.
struct InitialPoolAttempt {
    // Both pointers are borrowed and must outlive the last attempt. In create_initial_pool the
    // arguments live in the coroutine's frame, and the hooks belong to create, which awaits it to
    // the end.
    const cluster::ConnectionPoolArgs* args;
    const cluster::PoolHooks* hooks;

    asio::awaitable<std::expected<std::shared_ptr<cluster::ConnectionPool>, ConfigurationError>> operator()() const {
        // The originals are only read, so an attempt that moves its copy into the pool leaves them
        // complete for the next one.
        cluster::ConnectionPoolArgs fresh = fresh_pool_args(*args);
        auto pool = co_await cluster::ConnectionPool::create(std::move(fresh), *hooks);
        if (!pool) {
            // Wrapping the pool's error here gives the retry loop the one error type that its
            // predicate inspects.
            co_return std::unexpected(ConfigurationError::initialization(core::InnerErrorBox(std::move(pool.error()))));
        }
        co_return std::move(*pool);
    }
};

// Decides after a failed attempt whether another may follow; an error that is not retryable is
// passed to the caller.
struct RetryableConfigurationError {
    bool operator()(const ConfigurationError& e) const { return e.is_retryable(); }
};

// Holds its own share of the pool, so the pool stays alive for as long as a lookup runs. It
// reports no error: an empty list is how it says that nothing is usable.
struct UsableConnectionsLook {
    std::shared_ptr<cluster::ConnectionPool> pool;
    asio::awaitable<HsmConnections> operator()() const { co_return pool->get_usable_connections(); }
};

}  // namespace cluster_provider_detail

namespace {

// The pool, its whole creation retried with randomised back-off while the failure may heal.
asio::awaitable<std::expected<std::shared_ptr<cluster::ConnectionPool>, ConfigurationError>> create_initial_pool(
    cluster::ConnectionPoolArgs args, const ProviderHooks& hooks, std::uint32_t max_retries) {
    // Named: GCC 12 destroys a braced temporary inside a co_await twice.
    cluster_provider_detail::InitialPoolAttempt attempt{&args, &hooks.pool};
    cluster_provider_detail::RetryableConfigurationError retryable;
    // With a clock hook set, the start time and the clock handed to the deadline are the same
    // source; mixing two clocks would make the sum below meaningless.
    const auto now = hooks.clock ? hooks.clock() : std::chrono::steady_clock::now();
    // Computed once before the first attempt, so it bounds the whole series and not each attempt
    // on its own.
    async::RetryDeadline deadline{now + kInitialConnectionDeadline, hooks.clock};
    co_return co_await async::retry_randomized(std::string(kInitialConnectionPoolOperation), max_retries,
                                               hooks.pool_retry_initial, hooks.pool_retry_maximum, attempt, retryable,
                                               std::move(deadline));
}

}  // namespace

std::span<const core::Row> OpensslInitError::table() noexcept { return openssl_init::kRows; }

// OpenSSL keeps its error queue per thread, so this has to run on the thread where the call
// failed, before other OpenSSL work there changes the queue. Draining also keeps the old entries
// from being reported with a later failure.
OpensslInitError openssl_init_error() {
    return OpensslInitError(OpensslInitErrorKind::InitFailed, core::payload(tls::OpensslErrorQueue::drain().display()));
}

// A missing options block gives the same flags as a block with every field unset. For the
// weak-hash flag a configured value decides, true or false; client_data counts only when the
// option is unset, and a client that got no answer then yields false.
ClusterOptionFlags read_option_flags(const std::optional<config::Options>& options,
                                     const cluster::ClientData& client_data) {
    ClusterOptionFlags flags;
    // Named so that the reference below has something to refer to for the rest of the function.
    const config::Options none;
    const config::Options& o = options ? *options : none;
    flags.disable_key_availability_check = o.disable_key_availability_check.value_or(false);
    flags.check_key_availability_at_creation = o.check_key_availability_at_creation.value_or(false);
    flags.validate_key_at_init = o.validate_key_at_init_or_default();
    flags.use_static_object_handle = o.use_static_object_handle.value_or(false);
    // The sense is inverted: the option permits and the flag denies. Unset and false both give
    // true, so extraction stays denied unless the option is explicitly true.
    flags.clear_key_extraction_denied = !o.clear_key_extraction.value_or(false);
    flags.triple_des_key_reuse = o.triple_des_key_reuse.value_or(false);
    flags.ecdh_without_kdf = o.ecdh_without_kdf.value_or(false);
    flags.ecdh_digest_kdf = o.ecdh_digest_kdf.value_or(false);
    flags.certificate_storage = o.certificate_storage.value_or(false);
    // The fallback set lists the weak-hash feature; only an HSM's grant may enable it.
    flags.enable_ecdsa_with_weak_hash =
        o.enable_ecdsa_with_weak_hash.value_or(client_data.answered() &&
                                               client_data.check_server_feature(cluster::Feature::AllowEcdsaWithWeakHash));
    return flags;
}

// Accepts 1 up to and including the maximum. Zero is refused too, and the error carries the option
// name and the value as configured.
std::expected<void, ConfigurationError> check_client_execution_timeout(std::uint64_t seconds) {
    if (seconds == 0 || seconds > config::kMaxClientExecutionTimeoutSeconds) {
        return std::unexpected(ConfigurationError::invalid_value(std::string(kTimeoutKey), std::to_string(seconds)));
    }
    return {};
}

// Only an upper bound is needed: the value is unsigned, and zero is accepted here, unlike in the
// timeout check.
std::expected<void, ConfigurationError> check_initial_connection_max_retries(std::uint32_t retries) {
    if (retries > config::kMaxInitialConnectionMaxRetries) {
        return std::unexpected(ConfigurationError::invalid_value(std::string(kMaxRetriesKey), std::to_string(retries)));
    }
    return {};
}

// A failed serialisation becomes a fixed text, so the trace line that uses it cannot make creation
// fail.
std::string cluster_configuration_text(const config::VelmoraCluster& entry) {
    auto json = entry.to_json();
    return json ? std::move(*json) : std::string("Serialization Error!");
}

// Only stores parts that create has already built and checked, so no failure has to be reported
// from here.
Ark1Connection::Ark1Connection(Private, config::VelmoraCluster entry, std::chrono::seconds request_timeout,
                               std::shared_ptr<cluster::SessionList> session_list,
                               std::shared_ptr<cluster::ClusterStateUpdater> state_updater,
                               std::shared_ptr<connection::PersistentKeyMitigationTracker> mitigation_trackers,
                               std::shared_ptr<const dispatcher::RetryStrategy> retry_strategy,
                               std::shared_ptr<cluster::ConnectionPool> pool,
                               std::shared_ptr<cluster::ClientData> client_data,
                               std::unique_ptr<cluster::LoadBalancer> load_balancer, ClusterOptionFlags flags,
                               async::RetryDuration lookup_delay)
    : cluster_config_(std::move(entry)),
      request_timeout_(request_timeout),
      session_list_(std::move(session_list)),
      state_updater_(std::move(state_updater)),
      mitigation_trackers_(std::move(mitigation_trackers)),
      retry_strategy_(std::move(retry_strategy)),
      pool_(std::move(pool)),
      client_data_(std::move(client_data)),
      load_balancer_(std::move(load_balancer)),
      flags_(flags),
      lookup_delay_(lookup_delay) {}

// The parameters are taken by value because the coroutine frame must own them across suspensions.
// The retry attempts point into hooks, and details refers into entry, so neither may be moved away
// before its last use.
asio::awaitable<std::expected<std::shared_ptr<Ark1Connection>, ConfigurationError>> Ark1Connection::create(
    config::VelmoraCluster entry, std::optional<bool> validate_cluster_connection_at_init,
    core::ClientInfo client_info, bool single_connection, ProviderHooks hooks) {
    // A hook, when set, replaces the OpenSSL call completely, and its false result is handled like
    // a real failure.
    const bool initialised = hooks.init_openssl ? hooks.init_openssl() : init_openssl_without_config();
    if (!initialised) co_return std::unexpected(ConfigurationError::initialization(core::InnerErrorBox(openssl_init_error())));
    // The level is tested first so that the configuration is turned into JSON only when the record
    // will be written.
    if (platform::log_enabled(LogLevel::trace)) {
        log_ark1(LogLevel::trace, "Initializing provider with cluster configuration: {}",
                 cluster_configuration_text(entry));
    }

    auto session_list = std::make_shared<cluster::SessionList>();
    // The updater works on the same session list that the finished connection keeps, so both see
    // one set of sessions.
    auto state_updater = std::make_shared<cluster::ClusterStateUpdater>(session_list);

    const config::ClusterDetails& details = entry.cluster;
    // These three steps and the option checks come before any connection is attempted, so a faulty
    // entry is reported at once instead of after retries. The first failure is the one returned.
    auto tls_files = cluster::load_tls_file_options(details);
    if (!tls_files) co_return std::unexpected(std::move(tls_files.error()));
    auto translation = cluster::build_address_translation(details);
    if (!translation) co_return std::unexpected(std::move(translation.error()));
    auto servers = cluster::build_server_info_list(details.servers);
    if (!servers) co_return std::unexpected(std::move(servers.error()));

    // A copy, with defaults when the block is missing. The flags are later read from
    // details.options itself.
    const config::Options options = details.options.value_or(config::Options{});
    const std::uint64_t timeout_seconds = options.client_execution_timeout_or_default();
    if (auto checked = check_client_execution_timeout(timeout_seconds); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    const std::chrono::seconds request_timeout(timeout_seconds);
    const std::uint32_t max_retries = options.initial_connection_max_retries_or_default();
    if (auto checked = check_initial_connection_max_retries(max_retries); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }

    // Shared by the pool and the finished connection. The pool arguments take copies of the
    // pointers, which leaves the local ones to be moved into the connection at the end.
    auto mitigation_trackers = std::make_shared<connection::PersistentKeyMitigationTracker>();
    auto retry_strategy = cluster::build_retry_strategy(details);

    log_ark1(LogLevel::debug, "Ark1Connection initializing ConnectionPool...");
    // Named, not a braced temporary inside the co_await (see create_initial_pool).
    cluster::ConnectionPoolArgs pool_args{
            .tls_file_options = std::move(*tls_files),
            .servers = std::move(*servers),
            .client_info = std::move(client_info),
            .cluster_info_file = options.cluster_info_file,
            .request_timeout = request_timeout,
            .address_translation = std::move(*translation),
            .state_updater = state_updater,
            .mitigation_trackers = mitigation_trackers,
            .validate_cluster_connection_at_init = validate_cluster_connection_at_init,
            .retry_strategy = retry_strategy,
            .single_connection = single_connection,
            .default_tls = hooks.default_tls,
    };
    auto pool = co_await create_initial_pool(std::move(pool_args), hooks, max_retries);
    if (!pool) co_return std::unexpected(std::move(pool.error()));
    log_ark1(LogLevel::debug, "Ark1Connection finished initializing ConnectionPool");

    // A single look without waiting, unlike retry_get_hsm_connection. The list may already be
    // empty if connections dropped after the pool was made.
    HsmConnections usable = (*pool)->get_usable_connections();
    // Has to finish before the flags are read, since the weak-hash flag may fall back on what was
    // collected.
    auto client_data = co_await cluster::collect_allowed_features(std::move(usable));
    log_ark1(LogLevel::debug, "Ark1Connection finished initializing ClientData");

    log_ark1(LogLevel::debug, "Ark1Connection initializing LoadBalancer...");
    auto load_balancer = std::make_unique<cluster::DefaultLoadBalancer>();
    log_ark1(LogLevel::debug, "Ark1Connection finished initializing LoadBalancer");

    // Must come before the return below, which moves both entry, where details points, and
    // client_data.
    const ClusterOptionFlags flags = read_option_flags(details.options, *client_data);
    co_return std::make_shared<Ark1Connection>(Private{}, std::move(entry), request_timeout, std::move(session_list),
                                               std::move(state_updater), std::move(mitigation_trackers),
                                               std::move(retry_strategy), std::move(*pool), std::move(client_data),
                                               std::move(load_balancer), flags, hooks.lookup_delay);
}

// This is a plain function, so its locals are gone by the time the returned awaitable runs. That
// is why the look is moved into the call and carries its own share of the pool.
asio::awaitable<HsmConnections> Ark1Connection::retry_get_hsm_connection() const {
    cluster_provider_detail::UsableConnectionsLook look{pool_};  // named, as above
    // The retry's own coroutine: every choice passes here, so no frame of its own.
    return async::retry_get_hsm_connection(std::move(look), lookup_delay_);
}

// A successful result holds at least one connection: a list still empty after the retries becomes
// HsmDisconnected, so callers need no check of their own.
asio::awaitable<std::expected<HsmConnections, GetHsmConnectionError>> Ark1Connection::get_hsm_connection() const {
    HsmConnections usable = co_await retry_get_hsm_connection();
    if (usable.empty()) co_return std::unexpected(GetHsmConnectionError(GetHsmConnectionErrorKind::HsmDisconnected));
    co_return usable;
}

// Works only on the candidates it is given and does not consult the pool, so the caller obtains
// the list first, for example from get_hsm_connection. The list is consumed, and drawn is passed
// on unread.
std::shared_ptr<connection::HsmConnection> Ark1Connection::choose_with_load_balancer(
    HsmConnections candidates, const cluster::DrawnShuffle* drawn) const {
    return load_balancer_->choose(std::move(candidates), drawn);
}

}  // namespace velmora::provider
