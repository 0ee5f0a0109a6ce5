/*
 * Sends a server's key cache its updates over the cryptographic connection of one HSM. Additions
 * and tombstones go through run_command_on with a command record, wait for the cache's answer and
 * come back as an empty success or a boxed error. The op done message takes another route: it is
 * put straight on the dispatcher's queue, and success means no more than that it was queued. No
 * state is kept between calls; a record lives only as long as the send it was built for.
 */
#include "session/lifecycle/server_key_cache.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "codec/server_key_cache_commands.hpp"
#include "connection/connected_hsm.hpp"
#include "dispatcher/dispatcher_error.hpp"
#include "e2e/e2e_errors.hpp"
#include "platform/log.hpp"
#include "session/core/command_driver.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using KeyCacheResult = std::expected<void, core::InnerErrorBox>;

namespace {

// Boxes an error of whatever type it is given, so the op done path returns the same error type as
// the two command paths.
template <class E>
std::unexpected<core::InnerErrorBox> kc_boxed(E&& error) {
    return std::unexpected(core::InnerErrorBox(std::forward<E>(error)));
}

}  // namespace

// Named, not anonymous: a coroutine frame of the driver holds the records.
namespace server_key_cache_detail {

// What the addition and the tombstone share: sent plainly on the cryptographic
// connection, every failure returned boxed and charged to nobody.
struct KeyCacheCommand {
    using Error = core::InnerErrorBox;
    // A refusal by the cache would otherwise pass as success and leave it stale unnoticed.
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_server_key_cache_response(response);
    }
    static Error error(CommandFailure<codec::KeyCacheRequestError, core::FirmwareError> failure) {
        // Unlike the deletion commands, these handlers translate nothing: each one boxes the error
        // it was given. The step at which a connection failed is not kept.
        return failure.read(
            [](codec::KeyCacheRequestError error) -> Error { return core::InnerErrorBox(std::move(error)); },
            [](core::FirmwareError error) -> Error { return core::InnerErrorBox(std::move(error)); },
            [](GetHsmConnectionError error) -> Error { return core::InnerErrorBox(std::move(error)); },
            [](core::HsmConnectionError error, ConnectionStep) -> Error {
                return core::InnerErrorBox(std::move(error));
            });
    }
};

struct KeyCacheAdditionCommand : KeyCacheCommand {
    // The plain channel lies outside the end-to-end session, which is why request() takes no
    // session handle here, as the deletion commands do.
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::NotRepeatable,
        .channel = CommandChannel::PlainCryptographic,
        .log_target = kServerKeyCacheLogTarget,
        .sending = "Successfully created the request for server key cache addition.",
        .processed = "Received response for server key cache update.",
        .refusal_charge = RefusalCharge::None,
    };

    std::uint64_t handle = 0;
    // Points at the caller's vector and does not own it. request() dereferences it, so it has to
    // be set before the command is run, and the vector must outlive that run.
    const std::vector<std::uint32_t>* node_ids = nullptr;
    codec::KeyCacheOperation operation{};

    [[nodiscard]] auto request() const {
        return codec::create_server_key_cache_update_request(handle, *node_ids, operation);
    }
};

struct KeyCacheTombstoneCommand : KeyCacheCommand {
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::NotRepeatable,
        .channel = CommandChannel::PlainCryptographic,
        .log_target = kServerKeyCacheLogTarget,
        .sending = "Successfully created the request for server key cache tombstone.",
        .processed = "Received response for server key cache update.",
        .refusal_charge = RefusalCharge::None,
    };

    std::uint64_t handle = 0;
    const std::vector<std::uint32_t>* node_ids = nullptr;

    [[nodiscard]] auto request() const { return codec::create_server_key_cache_tombstone_request(handle, *node_ids); }
};

// The driver's success value is an empty monostate, so success carries nothing to pass on; only an
// error is moved through.
KeyCacheResult kc_result(std::expected<std::monostate, core::InnerErrorBox> sent) {
    if (!sent) return std::unexpected(std::move(sent.error()));
    return {};
}

}  // namespace server_key_cache_detail

using server_key_cache_detail::kc_result;

asio::awaitable<KeyCacheResult> send_server_key_cache_addition(connection::HsmConnection& connection,
                                                               std::uint64_t handle,
                                                               const std::vector<std::uint32_t>& node_ids,
                                                               codec::KeyCacheOperation operation) {
    server_key_cache_detail::KeyCacheAdditionCommand command;
    command.handle = handle;
    command.node_ids = &node_ids;
    command.operation = operation;
    co_return kc_result(co_await run_command_on(connection, std::move(command)));
}

asio::awaitable<KeyCacheResult> send_server_key_cache_tombstone(connection::HsmConnection& connection,
                                                                std::uint64_t handle,
                                                                const std::vector<std::uint32_t>& node_ids) {
    server_key_cache_detail::KeyCacheTombstoneCommand command;
    command.handle = handle;
    // The vector behind the reference must stay alive until this coroutine ends. A caller that
    // awaits it directly with a vector from its own frame, as tombstone_in_server_key_cache does,
    // meets that.
    command.node_ids = &node_ids;
    co_return kc_result(co_await run_command_on(connection, std::move(command)));
}

asio::awaitable<KeyCacheResult> send_server_key_cache_op_done(connection::HsmConnection& connection) {
    auto request = codec::create_server_key_cache_op_done_request();
    platform::log(LogLevel::trace, kServerKeyCacheLogTarget, "Successfully created the request for server key cache op done.");
    auto connected = connection.get_server_connection();
    // A missing server connection ends the call before anything is queued.
    if (!connected) co_return kc_boxed(std::move(connected.error()));
    // The cryptographic connection is the single one when there is no separate one.
    const auto& dispatcher = (*connected)->connections().cryptographic().dispatcher;
    // An error here means the request did not get into the queue; what happens to it afterwards is
    // not reported to the caller. The dispatcher's internal error is turned into a dispatcher
    // error and then into a connection error before it is boxed.
    if (auto queued = dispatcher->dispatch_request_without_wait(std::move(request)); !queued) {
        co_return kc_boxed(e2e::hsm_connection_error_from_dispatcher_error(
            dispatcher::dispatcher_error_from_internal_error(std::move(queued.error()))));
    }
    platform::log(LogLevel::trace, kServerKeyCacheLogTarget, "Sent key op done request to server key cache.");
    co_return KeyCacheResult{};
}

}  // namespace velmora::session
