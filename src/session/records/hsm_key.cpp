/*
 * Builds and describes the two kinds of HSM key: ephemeral keys, bound to one connection, and
 * persistent keys, which record the nodes where they are available. HsmKey holds either kind in a
 * variant and forwards handle() and debug() to it. HsmKeyBuilder collects the parts, and the
 * handle itself decides which kind is made. An ephemeral key's connection slot is guarded by
 * connection_lock, which connection(), debug() and ephemeral_key_state_write all take.
 */
#include "session/records/hsm_key.hpp"

#include <utility>

#include "platform/log.hpp"
#include "session/records/key_operation_errors.hpp"
#include "utils/format.hpp"
#include "utils/overloaded.hpp"

namespace velmora::session {

using platform::LogLevel;

namespace {

std::string hsm_key_handle_list(const HandleBytes& bytes) {
    return utils::debug_list(bytes, [](std::uint8_t b) { return std::to_string(b); });
}

}  // namespace

// Gives null both when the slot has been cleared and when the connection it refers to is gone, so
// callers can't tell the two apart. The coroutine reads members through this, so the key must stay
// alive until it has finished.
boost::asio::awaitable<std::shared_ptr<connection::HsmConnection>> EphemeralHsmKey::connection() const {
    std::optional<std::weak_ptr<connection::HsmConnection>> slot;
    {
        // The guard covers only the copying of the slot, so a writer need not wait while the weak
        // pointer is resolved.
        auto guard = co_await connection_lock.read();
        slot = hsm_connection;
    }
    if (!slot) co_return nullptr;
    co_return slot->lock();
}

std::string EphemeralHsmKey::debug() const {
    std::string data = "<locked>";
    // Printing must not wait, so a slot that is being written shows as "<locked>". "Some((Weak))"
    // says that a connection is set, not that it is still alive.
    if (auto guard = connection_lock.try_read()) data = hsm_connection ? "Some((Weak))" : "None";
    return utils::DebugStruct("EphemeralHsmKey")
        .field_raw("hsm_handle", hsm_key_handle_list(hsm_handle))
        .field_raw("hsm_connection", utils::DebugStruct("RwLock").field_raw("data", data).finish())
        .finish();
}

// Leaves out the masked object, as the ephemeral form does, so key material held there does not
// reach the debug text.
std::string PersistentHsmKey::debug() const {
    return utils::DebugStruct("PersistentHsmKey")
        .field_raw("hsm_handle", hsm_key_handle_list(hsm_handle))
        .field_raw("available_nodes", available_nodes.debug())
        .finish();
}

HsmKey::HsmKey(Ephemeral k) : key_(std::move(k)) {}
HsmKey::HsmKey(Persistent k) : key_(std::move(k)) {}

// Null when the key is of the other kind. The pointer refers into this HsmKey and must not outlive
// it or be used after it is assigned to.
const HsmKey::Ephemeral* HsmKey::ephemeral() const noexcept { return std::get_if<Ephemeral>(&key_); }
const HsmKey::Persistent* HsmKey::persistent() const noexcept { return std::get_if<Persistent>(&key_); }

std::uint64_t HsmKey::handle() const noexcept {
    return std::visit([](const auto& k) { return k->handle(); }, key_);
}

std::string HsmKey::debug() const {
    return std::visit(utils::Overloaded{
                          [](const Ephemeral& k) { return "Ephemeral(" + k->debug() + ")"; },
                          [](const Persistent& k) { return "Persistent(" + k->debug() + ")"; },
                      },
                      key_);
}

HsmKey create_ephemeral_key(std::uint64_t handle, std::weak_ptr<connection::HsmConnection> connection,
                            std::optional<secret_alloc::SecretVec> masked) {
    platform::log(LogLevel::trace, kKeyLogTarget, "Creating Ephemeral Key.");
    auto key = std::make_shared<EphemeralHsmKey>();
    key->masked_object = std::move(masked);
    key->hsm_handle = handle_to_bytes(handle);
    // Held weakly, so a key does not keep its connection open.
    key->hsm_connection = std::move(connection);
    return HsmKey(std::move(key));
}

boost::asio::awaitable<HsmKey> create_persistent_key(std::uint64_t handle,
                                                     std::optional<std::weak_ptr<connection::HsmConnection>> connection,
                                                     std::optional<secret_alloc::SecretVec> masked) {
    platform::log(LogLevel::trace, kKeyLogTarget, "Creating Persistent Key.");
    auto key = std::make_shared<PersistentHsmKey>();
    // The connection serves only to find the first available node and is not stored. Without one,
    // or with one that has already gone, the key is still created, with no node recorded.
    if (connection) {
        if (auto live = connection->lock()) {
            if (auto node = live->read_node_id()) {
                key->available_nodes.insert(*node);
            } else {
                platform::log(LogLevel::warn, kKeyLogTarget,
                              "KS001: Unable to retrieve node ID from connection {}. Skipping key sync on this node",
                              live->hsm_info().debug());
            }
        }
    }
    key->masked_object = std::move(masked);
    key->hsm_handle = handle_to_bytes(handle);
    co_return HsmKey(std::move(key));
}

// Detaches the key only from the connection it is given: a key attached to another HSM stays as it
// is and the result is empty. On a match the slot moves to the caller, and connection() gives null
// from then on. Both references must stay valid while the coroutine waits for the lock.
boost::asio::awaitable<std::optional<std::weak_ptr<connection::HsmConnection>>> ephemeral_key_state_write(
    EphemeralHsmKey& key, const connection::HsmConnection& connection) {
    std::optional<std::weak_ptr<connection::HsmConnection>> detached;
    auto guard = co_await key.connection_lock.write();
    if (key.hsm_connection) {
        // Connections are compared by their HSM info, not by address. An expired slot can't be
        // compared and is left in place.
        if (auto current = key.hsm_connection->lock(); current && current->hsm_info() == connection.hsm_info()) {
            detached = std::exchange(key.hsm_connection, std::nullopt);
        }
    }
    co_return detached;
}

HsmKeyBuilder& HsmKeyBuilder::set_key_handle(std::uint64_t handle) {
    handle_ = handle;
    return *this;
}

HsmKeyBuilder& HsmKeyBuilder::set_masked_object(secret_alloc::SecretVec masked) {
    masked_ = std::move(masked);
    return *this;
}

HsmKeyBuilder& HsmKeyBuilder::set_connection(std::weak_ptr<connection::HsmConnection> connection) {
    connection_ = std::move(connection);
    return *this;
}

namespace {

boost::asio::awaitable<std::expected<HsmKey, session::KeyBuilderError>> hsm_key_build(
    std::optional<std::uint64_t> handle, std::optional<secret_alloc::SecretVec> masked,
    std::optional<std::weak_ptr<connection::HsmConnection>> connection) {
    using Kind = session::KeyBuilderErrorKind;
    if (!handle) co_return std::unexpected(session::KeyBuilderError(Kind::KeyHandleRequired));
    // A session handle needs a connection, while for any other handle it is optional. Only its
    // presence is checked, so a weak pointer that has already expired is accepted.
    if (is_session_handle(*handle)) {
        if (!connection) co_return std::unexpected(session::KeyBuilderError(Kind::HsmConnectionRequired));
        co_return create_ephemeral_key(*handle, std::move(*connection), std::move(masked));
    }
    co_return co_await create_persistent_key(*handle, std::move(connection), std::move(masked));
}

}  // namespace

// Not a coroutine itself, so the parts are taken when build() is called, not when the result is
// awaited. The builder is empty afterwards: a second build() without a new handle yields
// KeyHandleRequired.
boost::asio::awaitable<std::expected<HsmKey, session::KeyBuilderError>> HsmKeyBuilder::build() {
    // The parts move into the coroutine's own frame, so the builder may go at once.
    return hsm_key_build(std::exchange(handle_, std::nullopt), std::exchange(masked_, std::nullopt),
                         std::exchange(connection_, std::nullopt));
}

}  // namespace velmora::session
