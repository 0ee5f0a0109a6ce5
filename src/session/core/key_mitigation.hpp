#pragma once
// Repairing a key that an HSM refuses because it was used for too many records.
//
// A session key is re-created on its one HSM (its masked object extracted and inserted
// again) while its operation tracker is held exclusively; every caller that asks while a
// repair is stored shares that one run and its outcome, and the run is cleared when it
// ends, so the next request after it runs anew. A failed run reaches its callers.
//
// A persistent key is repaired by the HSM itself on request: the start registers a waiter
// for the pair (key, node) and, when none waited yet, starts two tasks, one sending the
// command and one waiting for the HSM's out-of-band answer (at most
// kPersistentMitigationWait) and then dropping the registration. The start returns at
// once; the waiter logs how the repair ended.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "connection/connection_errors.hpp"
#include "connection/hsm_connection.hpp"
#include "connection/masked_object.hpp"
#include "core/device_errors.hpp"
#include "marshaling/packet.hpp"
#include "provider/provider_errors.hpp"
#include "session/core/key_mitigation_errors.hpp"
#include "session/core/session_state.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

inline constexpr std::string_view kKeyMitigationLogTarget = "velmora_provider::ark1::object::key_mitigation";

inline constexpr std::chrono::seconds kPersistentMitigationWait{20};

// What a repair does on an HSM; tests replace it.
struct MitigationIo {
    std::function<boost::asio::awaitable<std::expected<marshaling::Bytes, connection::MaskedObjectError>>(
        connection::HsmConnection&, std::uint64_t key_handle, std::uint32_t session_handle)>
        extract;
    std::function<boost::asio::awaitable<std::expected<void, core::InnerErrorBox>>(
        connection::HsmConnection&, std::uint64_t key_handle, std::span<const std::uint8_t> masked,
        std::uint32_t session_handle)>
        insert;
    // Queues the persistent-key command on the connection without waiting for an answer.
    std::function<boost::asio::awaitable<std::expected<void, core::HsmConnectionError>>(connection::HsmConnection&,
                                                                                       marshaling::HsmRequest)>
        dispatch;
    std::chrono::steady_clock::duration persistent_wait = kPersistentMitigationWait;
};
// Masked-object extraction and insertion on the connection, and its dispatcher.
[[nodiscard]] const MitigationIo& default_mitigation_io();

// The one entry point: a session key's repair (KeyMitigationError) or a persistent key's
// start (PersistentKeyMitigationError), on the connection that refused the key.
[[nodiscard]] boost::asio::awaitable<std::expected<void, core::InnerErrorBox>> mitigate_key(
    const BreltonSessionInternal& session, HsmKey key, std::shared_ptr<connection::HsmConnection> connection,
    const MitigationIo& io = default_mitigation_io());

// HsmConnectionNodeIdUnavailable, NodeIdNotFound (the connection's node does not hold the
// key) or Internal (the provider gone); nothing is sent then.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::PersistentKeyMitigationError>>
start_persistent_key_mitigation(const BreltonSessionInternal& session, const PersistentHsmKey& key,
                                std::shared_ptr<connection::HsmConnection> connection,
                                const MitigationIo& io = default_mitigation_io());

}  // namespace velmora::session
