#pragma once
// The process-wide table of open provider handles, the provider entries they lead to,
// and each entry's key handles.
//
// Lock order: a name's lock, then a key record's own lock, then the context lock, then an
// entry's lock, then the entry's key table lock. The runtime lock is taken alone. No
// request to an HSM runs under the context lock: the login of a new entry and the logout
// at an entry's last handle hold only their name's lock, which keeps the other opens and
// closes of that name waiting, so lookups of every handle go on meanwhile.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/provider_session.hpp"
#include "common/runtime.hpp"
#include "ksp/ksp_key.hpp"
#include "ksp/provider_errors.hpp"
#include "platform/read_mostly_lock.hpp"
#include "session/binding/provider_session.hpp"

namespace velmora::ksp {

inline constexpr std::string_view kProviderName = "Velmora Key Storage Provider";
inline constexpr std::string_view kLegacyProviderName = "Brelton Key Storage Provider";
inline constexpr std::string_view kContextTarget = "velmora_ksp::velmora_ksp::context::ksp_context";

// The three locks a key's look-up takes are read by every signature of the process: their
// readers count themselves in stripes of their own rather than all in one word.
struct KeyTable {
    platform::ReadMostlyLock mutex;
    std::unordered_map<std::uint64_t, SharedKey> map;
};

// One provider entry, shared by every handle opened under its name.
struct KspProvider {
    std::string name;
    std::optional<std::string> use_context;
    std::shared_ptr<common::WindowsRuntime> runtime;
    std::shared_ptr<common::ClusterProvider> provider;
    std::shared_ptr<common::LoginSession> session;
    std::uint64_t open_count = 1;
    KeyTable keys;
    bool compatibility_mode = false;
    // The session's operation interface; null only for a session that is not the
    // cluster's own (unit tests).
    std::shared_ptr<session::ProviderSession> operations;
};

struct ProviderEntry {
    platform::ReadMostlyLock mutex;
    KspProvider provider;
};

enum class RemoveKeyOutcome : std::uint8_t { ProviderNotFound = 0, KeyNotFound = 1, Removed = 2 };

class KspContext {
public:
    // How a start and a new entry reach the layers below; tests replace them.
    struct Services {
        // Reads the configuration and starts the runtime (init_configuration, then WindowsRuntime).
        std::function<std::expected<std::shared_ptr<common::WindowsRuntime>, common::ConfigurationInitError>()> start_runtime;
        // Opens the entry's provider session and logs in.
        std::function<std::expected<common::WindowsProvider, common::ProviderSessionError>(
            std::shared_ptr<common::WindowsRuntime>)>
            open_session;
        // Logs the entry's session out.
        std::function<std::expected<void, common::CredentialLoginError>(std::shared_ptr<common::LoginSession>)> logout;
    };

    // The real services: the configuration file, the cluster provider factory, the login.
    [[nodiscard]] static Services default_services();
    // The process's context, created on first use.
    [[nodiscard]] static KspContext& instance();

    explicit KspContext(Services services);
    KspContext(const KspContext&) = delete;
    KspContext& operator=(const KspContext&) = delete;

    // `runtime_used`, when given, receives the runtime the open used, on failure as on
    // success: a caller that holds it until it has reported the outcome keeps a runtime
    // this open started (and its logging) running until then.
    [[nodiscard]] std::expected<std::uint64_t, OpenProviderError> open_provider(
        std::string name, std::shared_ptr<common::WindowsRuntime>* runtime_used = nullptr);
    [[nodiscard]] std::expected<void, CloseProviderError> close_provider(std::uint64_t handle);

    [[nodiscard]] std::expected<void, OpenProviderError> validate_provider(std::uint64_t handle);
    [[nodiscard]] std::expected<std::shared_ptr<session::ProviderSession>, OpenProviderError> get_session(
        std::uint64_t handle);
    [[nodiscard]] std::expected<bool, OpenProviderError> compatibility_mode(std::uint64_t handle);
    // "Velmora Key Storage Provider" for every entry, whichever name opened it.
    [[nodiscard]] std::expected<std::string, OpenProviderError> provider_name(std::uint64_t handle);
    [[nodiscard]] std::expected<std::optional<std::string>, OpenProviderError> use_context(std::uint64_t handle);
    [[nodiscard]] std::expected<void, OpenProviderError> set_use_context(std::uint64_t handle, std::string text);

    // Key handles come from one process-wide counter, so a key handle of one entry never
    // names a key of another.
    [[nodiscard]] std::expected<std::uint64_t, OpenProviderError> insert_key(std::uint64_t handle, KspKey key);
    // The key record, or null when the entry has no such key handle.
    [[nodiscard]] std::expected<SharedKey, OpenProviderError> get_key(std::uint64_t handle, std::uint64_t key_handle);
    // get_key and the entry's session in one look-up, for the exports that need both. It
    // writes get_key's line only: get_session's is the caller's (log_session_lookup), where
    // it would have asked for the session.
    struct KeyAndSession {
        SharedKey key;
        std::shared_ptr<session::ProviderSession> session;
    };
    [[nodiscard]] std::expected<KeyAndSession, OpenProviderError> get_key_and_session(std::uint64_t handle,
                                                                                    std::uint64_t key_handle);
    static void log_session_lookup(std::uint64_t handle);
    [[nodiscard]] RemoveKeyOutcome remove_key(std::uint64_t handle, std::uint64_t key_handle);

    // Tests: set the next key index, to reach the end of the handle range.
    void set_next_key_index(std::uint64_t index) noexcept { next_key_index_.store(index); }
    void set_next_provider_index(std::uint64_t index) noexcept { next_provider_index_.store(index); }

private:
    using SharedEntry = std::shared_ptr<ProviderEntry>;
    [[nodiscard]] SharedEntry find_locked(std::uint64_t handle) const;  // context lock held
    [[nodiscard]] std::expected<std::shared_ptr<common::WindowsRuntime>, OpenProviderError> obtain_runtime();  // runtime lock held
    // The lock that orders the opens and closes of one accepted name.
    [[nodiscard]] std::mutex& name_mutex(std::string_view name) noexcept {
        return name == kProviderName ? name_mutexes_[0] : name_mutexes_[1];
    }
    [[nodiscard]] std::expected<SharedEntry, OpenProviderError> create_entry(
        std::string name, std::shared_ptr<common::WindowsRuntime> runtime);

    Services services_;
    mutable platform::ReadMostlyLock mutex_;
    std::mutex name_mutexes_[2];
    std::mutex runtime_mutex_;  // guards runtime_
    std::weak_ptr<common::WindowsRuntime> runtime_;
    std::unordered_map<std::uint64_t, SharedEntry> providers_;
    std::atomic<std::uint64_t> next_provider_index_{1};
    std::atomic<std::uint64_t> next_key_index_{1};
};

}  // namespace velmora::ksp
