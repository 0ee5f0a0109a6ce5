/*
 * Keeps the table of open provider handles and, through each handle, its login session and keys.
 * Opening starts or reuses the process's runtime, then either adds a handle to the entry already
 * open under that name or logs in and creates one; closing takes the handle away and logs out with
 * the last one. Lookups go from the handle to the entry and on to its session or key. Where locks
 * nest, the order is name, context, entry, key table; the runtime lock is released before these.
 * Logins and logouts run with only the name's lock held.
 */
#include "ksp/ksp_context.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/config_file.hpp"
#include "config/log_safe.hpp"
#include "connection/connection_settings.hpp"
#include "ksp/handles.hpp"
#include "platform/log.hpp"
#include "provider/cluster_provider.hpp"
#include "session/binding/cluster_provider_adapter.hpp"

namespace velmora::ksp {

namespace {

using platform::LogLevel;

std::expected<std::shared_ptr<common::WindowsRuntime>, common::ConfigurationInitError> start_configured_runtime() {
    auto started = common::init_configuration(common::default_config_path());
    if (!started) return std::unexpected(common::ConfigurationInitError::config_initialization(std::move(started.error())));
    return common::WindowsRuntime::create(std::move(*started));
}

// The trust list and client credential the deployment keeps beside the configuration
// file, for what the cluster entry leaves out. Read with each new entry, before its first
// HSM connection, as the entry's own TLS files are.
provider::ProviderHooks default_tls_hooks(const common::WindowsRuntime& runtime) {
    const config::ClusterDetails& cluster = runtime.cluster().cluster;
    // A client credential counts as left out only when both its paths are: an entry that names
    // just a certificate or just a key gets no default credential.
    const connection::DefaultTlsNeeds needs{.trust_list = !cluster.ca_cert_path,
                                            .client_credential = !cluster.client_cert_path && !cluster.client_key_path};
    provider::ProviderHooks hooks;
    if (needs.trust_list || needs.client_credential) {
        hooks.default_tls = std::make_shared<const connection::DefaultTlsMaterial>(
            connection::load_default_tls_material(runtime.config_directory(), needs));
    }
    return hooks;
}

}  // namespace

// The steps that reach outside the context, held as replaceable functions: obtain_runtime calls
// the first, create_entry the second, close_provider the third.
KspContext::Services KspContext::default_services() {
    Services s;
    s.start_runtime = &start_configured_runtime;
    s.open_session = [](std::shared_ptr<common::WindowsRuntime> runtime) {
        const auto factory = session::make_cluster_provider_factory(default_tls_hooks(*runtime));
        return common::open_provider_session(std::move(runtime), core::ClientKind::Ksp, factory);
    };
    s.logout = [](std::shared_ptr<common::LoginSession> session) { return common::block_on_logout(std::move(session)); };
    return s;
}

KspContext& KspContext::instance() {
    // Never destroyed: exports may run while the process exits.
    static KspContext* context = new KspContext(default_services());
    return *context;
}

KspContext::KspContext(Services services) : services_(std::move(services)) {}

// The caller must hold mutex_, shared or exclusive. Returns an owning copy, so the entry outlives
// a later erase from the table; an unknown handle gives null.
KspContext::SharedEntry KspContext::find_locked(std::uint64_t handle) const {
    auto it = providers_.find(handle);
    return it == providers_.end() ? nullptr : it->second;
}

// Needs runtime_mutex_ held, or two first opens could each start a runtime. Only a weak reference
// is kept, so the runtime lives as long as entries or callers hold it, and an open after the last
// of them is gone starts a new one.
std::expected<std::shared_ptr<common::WindowsRuntime>, OpenProviderError> KspContext::obtain_runtime() {
    if (auto alive = runtime_.lock()) return alive;
    auto started = services_.start_runtime();
    if (!started) return std::unexpected(OpenProviderError::configuration_init(std::move(started.error())));
    runtime_ = *started;
    return std::move(*started);
}

// Logs in and builds an entry no other thread can see yet, hence no entry lock. Nothing enters the
// table here, so on failure open_provider has no handle to take back.
std::expected<KspContext::SharedEntry, OpenProviderError> KspContext::create_entry(
    std::string name, std::shared_ptr<common::WindowsRuntime> runtime) {
    auto opened = services_.open_session(runtime);
    if (!opened) return std::unexpected(OpenProviderError::provider_creation(core::InnerErrorBox(std::move(opened.error()))));
    // Read before the runtime is moved into the entry below. Without options the mode is off.
    const bool compatibility = opened->runtime->cluster().cluster.options
                                   ? opened->runtime->cluster().cluster.options->legacy_compatibility_mode_or_default()
                                   : false;
    platform::log(LogLevel::info, kContextTarget, "KSP compatibility mode: {}", compatibility);

    auto entry = std::make_shared<ProviderEntry>();
    KspProvider& p = entry->provider;
    p.name = std::move(name);
    p.runtime = std::move(opened->runtime);
    p.provider = std::move(opened->cluster_provider);
    p.session = std::move(opened->session);
    // Shares ownership with session, which must be set first, through its ProviderSession
    // interface; null if the session object does not implement that.
    p.operations = std::dynamic_pointer_cast<session::ProviderSession>(p.session);
    p.open_count = 1;
    p.compatibility_mode = compatibility;
    return entry;
}

// Gives one entry per name and one handle per open: three opens of one name make three handles and
// an open_count of 3. The two accepted names are compared as spelled, so they get separate
// entries.
std::expected<std::uint64_t, OpenProviderError> KspContext::open_provider(
    std::string name, std::shared_ptr<common::WindowsRuntime>* runtime_used) {
    // A runtime this open started and no entry took stops when the last reference goes:
    // here, or with the caller's copy.
    std::shared_ptr<common::WindowsRuntime> runtime;
    // Hands the runtime over on every way out, null if none was obtained. Declared before the name
    // lock, so its destructor runs after that lock is released.
    struct HandOver {
        std::shared_ptr<common::WindowsRuntime>& runtime;
        std::shared_ptr<common::WindowsRuntime>* out;
        ~HandOver() {
            if (out != nullptr) *out = std::move(runtime);
        }
    } hand_over{runtime, runtime_used};
    auto fail = [&](OpenProviderError e) -> std::expected<std::uint64_t, OpenProviderError> {
        platform::log(LogLevel::err, kContextTarget, "{}", config::log_safe(e.display()));
        return std::unexpected(std::move(e));
    };
    {
        std::lock_guard start_lock(runtime_mutex_);
        auto obtained = obtain_runtime();
        // Not logged here: the export's conversion reports it.
        if (!obtained) return std::unexpected(std::move(obtained.error()));
        runtime = std::move(*obtained);
    }

    // Tested only after the runtime is up, so when the runtime cannot start, an unknown name
    // reports that error instead.
    if (name != kProviderName && name != kLegacyProviderName) return fail(OpenProviderError::unknown_provider_name(name));
    platform::log(LogLevel::debug, kContextTarget, "Opening provider with name: {}", config::log_safe(name));

    std::lock_guard name_lock(name_mutex(name));
    std::uint64_t handle = 0;
    {
        std::unique_lock lock(mutex_);
        const std::uint64_t index = next_provider_index_.fetch_add(1);
        auto made = make_ksp_handle(kProviderHandleKind, index);
        if (!made) {
            lock.unlock();
            return fail(OpenProviderError::provider_creation(core::InnerErrorBox(made.error())));
        }
        handle = *made;
        SharedEntry found;
        for (const auto& [h, entry] : providers_) {
            std::shared_lock entry_lock(entry->mutex);
            if (entry->provider.name == name) {
                found = entry;
                break;
            }
        }
        if (found) {
            {
                // The scan's shared lock ended with its loop body; taking this one while still
                // holding it would deadlock. The count cannot move in between, as mutex_ is held
                // exclusively throughout.
                std::unique_lock entry_lock(found->mutex);
                ++found->provider.open_count;
            }
            providers_.emplace(handle, std::move(found));
            lock.unlock();
            platform::log(LogLevel::debug, kContextTarget, "Created new provider with handle: {}", handle);
            return handle;
        }
    }
    // The login waits on every HSM; the name's lock alone makes a concurrent open of this
    // name wait for the entry and share it.
    auto created = create_entry(std::move(name), runtime);
    if (!created) return fail(std::move(created.error()));
    {
        // The handle becomes valid only now, after a successful login. No other open of this name
        // can have added an entry since the scan, as the name's lock was held throughout.
        std::unique_lock lock(mutex_);
        providers_.emplace(handle, std::move(*created));
    }
    platform::log(LogLevel::debug, kContextTarget, "Created new provider with handle: {}", handle);
    return handle;
}

// The name is read first under mutex_, which is then released, because the name's lock must be
// taken before it. The handle is therefore searched for again, as it may have gone in between.
std::expected<void, CloseProviderError> KspContext::close_provider(std::uint64_t handle) {
    if (handle_kind(handle) != kProviderHandleKind) {
        platform::log(LogLevel::err, kContextTarget, "Handle {} is not a valid provider handle", handle);
        return std::unexpected(CloseProviderError::invalid_handle(handle));
    }
    std::string name;
    {
        std::shared_lock lock(mutex_);
        auto entry = find_locked(handle);
        if (!entry) return std::unexpected(CloseProviderError::already_closed(handle));
        std::shared_lock entry_lock(entry->mutex);
        name = entry->provider.name;
    }
    SharedEntry released;  // dropped after every lock, with the runtime it may hold last
    {
        std::lock_guard name_lock(name_mutex(name));
        std::shared_ptr<common::LoginSession> last_session;
        {
            std::unique_lock lock(mutex_);
            auto it = providers_.find(handle);
            // Another close of the same handle got here first.
            if (it == providers_.end()) return std::unexpected(CloseProviderError::already_closed(handle));
            std::unique_lock entry_lock(it->second->mutex);
            KspProvider& p = it->second->provider;
            // With an open_count of 3 this leaves 2, and the entry lives on for the other handles.
            // At 1 the count is left alone, so a failed logout has nothing to restore.
            if (p.open_count >= 2) {
                --p.open_count;
                entry_lock.unlock();
                platform::log(LogLevel::debug, kContextTarget, "Closing provider with handle: {}", handle);
                released = std::move(it->second);
                providers_.erase(it);
            } else {
                last_session = p.session;
            }
        }
        if (last_session) {
            platform::log(LogLevel::debug, kContextTarget, "{} is the last provider handle, attempting logout", handle);
            // Outside the context lock: the logout waits on every HSM. The handle stays
            // in the table until it is done; only closes of this name remove it, and they
            // wait for the name's lock.
            if (auto out = services_.logout(std::move(last_session)); !out) {
                // The handle stays open with its entry, still logged in: a later free of
                // it tries the logout again. The export's conversion logs the error.
                return std::unexpected(CloseProviderError::logout(std::move(out.error())));
            }
            platform::log(LogLevel::debug, kContextTarget, "Closing provider with handle: {}", handle);
            // Locked and searched anew: the table was open to changes during the logout, so the
            // earlier iterator cannot be relied on.
            std::unique_lock lock(mutex_);
            auto it = providers_.find(handle);
            if (it != providers_.end()) {
                released = std::move(it->second);
                providers_.erase(it);
            }
        }
    }
    released.reset();
    return {};
}

std::expected<void, OpenProviderError> KspContext::validate_provider(std::uint64_t handle) {
    platform::log(LogLevel::trace, kContextTarget, "Validating provider handle: {}", handle);
    std::shared_lock lock(mutex_);
    if (!find_locked(handle)) return std::unexpected(OpenProviderError::invalid_provider_handle());
    return {};
}

void KspContext::log_session_lookup(std::uint64_t handle) {
    platform::log(LogLevel::trace, kContextTarget, "Getting session {} from KSP context", handle);
}

// The returned pointer shares ownership, so the session object outlives a close of its handle,
// though by then it may be logged out. It is null when create_entry's cast found no
// ProviderSession.
std::expected<std::shared_ptr<session::ProviderSession>, OpenProviderError> KspContext::get_session(std::uint64_t handle) {
    log_session_lookup(handle);
    std::shared_lock lock(mutex_);
    auto entry = find_locked(handle);
    if (!entry) return std::unexpected(OpenProviderError::invalid_provider_handle());
    std::shared_lock entry_lock(entry->mutex);
    return entry->provider.operations;
}

std::expected<bool, OpenProviderError> KspContext::compatibility_mode(std::uint64_t handle) {
    std::shared_lock lock(mutex_);
    auto entry = find_locked(handle);
    if (!entry) return std::unexpected(OpenProviderError::invalid_provider_handle());
    std::shared_lock entry_lock(entry->mutex);
    return entry->provider.compatibility_mode;
}

// Answers kProviderName even for a provider opened as kLegacyProviderName; the lookup serves only
// to check that the handle is open.
std::expected<std::string, OpenProviderError> KspContext::provider_name(std::uint64_t handle) {
    std::shared_lock lock(mutex_);
    auto entry = find_locked(handle);
    if (!entry) return std::unexpected(OpenProviderError::invalid_provider_handle());
    return std::string(kProviderName);
}

std::expected<std::optional<std::string>, OpenProviderError> KspContext::use_context(std::uint64_t handle) {
    std::shared_lock lock(mutex_);
    auto entry = find_locked(handle);
    if (!entry) return std::unexpected(OpenProviderError::invalid_provider_handle());
    std::shared_lock entry_lock(entry->mutex);
    return entry->provider.use_context;
}

// Stored in the entry, so it applies to every handle opened under the same name: text set through
// one is what use_context returns through another.
std::expected<void, OpenProviderError> KspContext::set_use_context(std::uint64_t handle, std::string text) {
    std::unique_lock lock(mutex_);
    auto entry = find_locked(handle);
    if (!entry) return std::unexpected(OpenProviderError::invalid_provider_handle());
    std::unique_lock entry_lock(entry->mutex);
    entry->provider.use_context = std::move(text);
    return {};
}

// Puts the key in the entry's table, where each handle of the same provider name finds it. The
// index is drawn after the provider is found, so a bad provider handle uses up none.
std::expected<std::uint64_t, OpenProviderError> KspContext::insert_key(std::uint64_t handle, KspKey key) {
    platform::log(LogLevel::trace, kContextTarget, "Inserting key into KSP context for provider {}", handle);
    std::uint64_t key_handle = 0;
    {
        std::unique_lock lock(mutex_);
        auto entry = find_locked(handle);
        if (!entry) return std::unexpected(OpenProviderError::invalid_provider_handle());
        std::unique_lock entry_lock(entry->mutex);
        auto made = make_ksp_handle(kKeyHandleKind, next_key_index_.fetch_add(1));
        if (!made) return std::unexpected(OpenProviderError::key_insertion(core::InnerErrorBox(made.error())));
        key_handle = *made;
        std::unique_lock table_lock(entry->provider.keys.mutex);
        entry->provider.keys.map.emplace(key_handle, std::make_shared<LockedKey>(std::move(key)));
    }
    platform::log(LogLevel::trace, kContextTarget, "Added key {} to KSP context for provider {}", hex_word(key_handle), handle);
    return key_handle;
}

// An unknown key handle is not an error: the result holds a null key, which callers must test for.
// Only an unknown provider handle fails.
std::expected<SharedKey, OpenProviderError> KspContext::get_key(std::uint64_t handle, std::uint64_t key_handle) {
    auto found = get_key_and_session(handle, key_handle);
    if (!found) return std::unexpected(std::move(found.error()));
    return std::move(found->key);
}

// Fetches key and session in one pass under the same locks, so both belong to one entry. The key
// goes out as a shared pointer, which keeps it alive through a concurrent remove_key.
std::expected<KspContext::KeyAndSession, OpenProviderError> KspContext::get_key_and_session(std::uint64_t handle,
                                                                                          std::uint64_t key_handle) {
    // Every signature passes here: the handle is formatted only when the line is written.
    if (platform::log_enabled(LogLevel::trace)) {
        platform::log(LogLevel::trace, kContextTarget, "Getting key {} from KSP context for provider {}", hex_word(key_handle),
                      handle);
    }
    // Shared: every signature, decryption and verification of the process passes here.
    std::shared_lock lock(mutex_);
    const auto it_entry = providers_.find(handle);
    if (it_entry == providers_.end()) return std::unexpected(OpenProviderError::invalid_provider_handle());
    ProviderEntry& entry = *it_entry->second;  // kept by the map while the context lock is held
    std::shared_lock entry_lock(entry.mutex);
    KeyAndSession out{nullptr, entry.provider.operations};
    std::shared_lock table_lock(entry.provider.keys.mutex);
    auto it = entry.provider.keys.map.find(key_handle);
    if (it != entry.provider.keys.map.end()) out.key = it->second;
    return out;
}

// Reports an unknown provider before a wrong key handle. An operation that already holds the key
// can finish with it; the key is destroyed with its last reference.
RemoveKeyOutcome KspContext::remove_key(std::uint64_t handle, std::uint64_t key_handle) {
    platform::log(LogLevel::trace, kContextTarget, "Removing key {} from KSP context for provider {}", hex_word(key_handle), handle);
    SharedKey removed;  // released after the locks: its key objects may be large
    std::unique_lock lock(mutex_);
    auto entry = find_locked(handle);
    if (!entry) return RemoveKeyOutcome::ProviderNotFound;
    std::unique_lock entry_lock(entry->mutex);
    // A handle of another kind cannot be in the table, as insert_key makes only this kind, so it
    // is refused without a search.
    if (handle_kind(key_handle) != kKeyHandleKind) return RemoveKeyOutcome::KeyNotFound;
    std::unique_lock table_lock(entry->provider.keys.mutex);
    auto it = entry->provider.keys.map.find(key_handle);
    if (it == entry->provider.keys.map.end()) return RemoveKeyOutcome::KeyNotFound;
    // Moved out before the erase, which would otherwise drop what may be the last reference while
    // all three locks are held.
    removed = std::move(it->second);
    entry->provider.keys.map.erase(it);
    return RemoveKeyOutcome::Removed;
}

}  // namespace velmora::ksp
