#pragma once
// The provider's object for one key on the HSMs, named by its 64-bit HSM handle.
//
// Bit 17 of the handle decides what the key is: set, a session object that lives on the
// one HSM that created or found it (EphemeralHsmKey, bound weakly to that connection);
// clear, a token object that the cluster replicates (PersistentHsmKey, with the set of
// nodes known to hold it). Key objects are shared: every holder of an HsmKey sees the
// same record. The handle is stored as its 8 big-endian bytes and the masked object in
// secret memory; neither changes after construction, and the masked object never
// appears in a debug form.

#include <array>
#include <bit>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "async/rwlock.hpp"
#include "connection/hsm_connection.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/records/key_operation_errors.hpp"
#include "session/records/node_set.hpp"
#include "session/records/provider_key.hpp"

namespace velmora::session {

inline constexpr std::string_view kKeyLogTarget = "velmora_provider::ark1::object::key";

inline constexpr std::uint64_t kSessionObjectBit = 0x20000;
[[nodiscard]] constexpr bool is_session_handle(std::uint64_t h) noexcept { return (h & kSessionObjectBit) != 0; }

using HandleBytes = std::array<std::uint8_t, 8>;
[[nodiscard]] constexpr HandleBytes handle_to_bytes(std::uint64_t h) noexcept {
    HandleBytes out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(h >> (8 * (7 - i)));
    return out;
}
// One load and a byte swap: an operation reads its key's handle several times.
[[nodiscard]] constexpr std::uint64_t handle_from_bytes(const HandleBytes& b) noexcept {
    const auto raw = std::bit_cast<std::uint64_t>(b);
    if constexpr (std::endian::native == std::endian::big) return raw;
    return std::byteswap(raw);
}

struct EphemeralHsmKey {
    std::optional<secret_alloc::SecretVec> masked_object;
    std::array<std::uint8_t, 8> hsm_handle;  // big-endian
    mutable async::RwLock connection_lock;
    std::optional<std::weak_ptr<connection::HsmConnection>> hsm_connection;  // guarded by connection_lock
    [[nodiscard]] std::uint64_t handle() const noexcept { return handle_from_bytes(hsm_handle); }
    [[nodiscard]] boost::asio::awaitable<std::shared_ptr<connection::HsmConnection>> connection() const;  // null: none/gone
    // EphemeralHsmKey { hsm_handle: [0, 0, 0, 0, 0, 2, 0, 1], hsm_connection: RwLock { data: Some((Weak)) } };
    // the slot prints <locked> while a writer holds or waits for the lock.
    [[nodiscard]] std::string debug() const;
};

struct PersistentHsmKey {
    std::optional<secret_alloc::SecretVec> masked_object;
    NodeSet available_nodes;
    std::array<std::uint8_t, 8> hsm_handle;
    [[nodiscard]] std::uint64_t handle() const noexcept { return handle_from_bytes(hsm_handle); }
    // PersistentHsmKey { hsm_handle: [0, 0, 0, 0, 0, 0, 0, 1], available_nodes: {5: ()} }
    [[nodiscard]] std::string debug() const;
};

class HsmKey final : public ProviderKey {
public:
    using Ephemeral = std::shared_ptr<EphemeralHsmKey>;
    using Persistent = std::shared_ptr<PersistentHsmKey>;
    HsmKey(Ephemeral k);   // NOLINT(google-explicit-constructor)
    HsmKey(Persistent k);  // NOLINT(google-explicit-constructor)
    [[nodiscard]] const Ephemeral* ephemeral() const noexcept;
    [[nodiscard]] const Persistent* persistent() const noexcept;
    [[nodiscard]] std::uint64_t handle() const noexcept;
    [[nodiscard]] std::string debug() const;  // Ephemeral(...) / Persistent(...)
private:
    std::variant<Ephemeral, Persistent> key_;
};

// Never fails; the connection is not checked for being alive.
[[nodiscard]] HsmKey create_ephemeral_key(std::uint64_t handle, std::weak_ptr<connection::HsmConnection>,
                                          std::optional<secret_alloc::SecretVec> masked);
// The node set starts with the connection's node when the connection is alive and knows
// its node (else WARN KS001 naming the connection); never fails.
[[nodiscard]] boost::asio::awaitable<HsmKey> create_persistent_key(
    std::uint64_t handle, std::optional<std::weak_ptr<connection::HsmConnection>>,
    std::optional<secret_alloc::SecretVec> masked);
// Detaches `key` from its connection when that is the same HSM as `connection` (same
// address and port): the detached reference, else nothing and the key unchanged.
[[nodiscard]] boost::asio::awaitable<std::optional<std::weak_ptr<connection::HsmConnection>>>
ephemeral_key_state_write(EphemeralHsmKey& key, const connection::HsmConnection& connection);

// A handle found or created on an HSM, with what came with it, turned into a key object.
// Only KeyHandleRequired and HsmConnectionRequired (a session handle without connection)
// are reported; nothing is logged for them.
class HsmKeyBuilder {
public:
    HsmKeyBuilder& set_key_handle(std::uint64_t handle);
    HsmKeyBuilder& set_masked_object(secret_alloc::SecretVec masked);
    HsmKeyBuilder& set_connection(std::weak_ptr<connection::HsmConnection> connection);
    // Consumes what was set; the builder is empty afterwards.
    [[nodiscard]] boost::asio::awaitable<std::expected<HsmKey, session::KeyBuilderError>> build();

private:
    std::optional<std::uint64_t> handle_;
    std::optional<secret_alloc::SecretVec> masked_;
    std::optional<std::weak_ptr<connection::HsmConnection>> connection_;
};

}  // namespace velmora::session
