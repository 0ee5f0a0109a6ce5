/*
 * Sends one masked object to the cluster's HSMs and reports success only if none of them failed or
 * was missing. session_insert_masked_object validates the session, the login and the handle,
 * fetches the connections, builds one coroutine per connection and joins them. Each coroutine runs
 * an InsertMaskedObjectCommand through run_command_on and gives back either nothing or a boxed
 * failure. The failures are then added to the cluster members that had no connection, and the sum
 * decides the result. An error after the send therefore does not mean that no HSM holds the key.
 */
#include "session/mechanisms/wrap_derive/masked_object_insertion.hpp"

#include <memory>
#include <utility>

#include "async/join.hpp"
#include "codec/object_commands.hpp"
#include "core/device_errors.hpp"
#include "platform/log.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/lifecycle/authentication.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

constexpr std::string_view kInsertTarget = kInsertMaskedObjectLogTarget;

// Named, not anonymous: the driver's coroutine frames hold it.
namespace masked_object_insertion_detail {

// The masked object on one HSM's cryptographic channel. Every failure is kept boxed as it
// came: the caller counts the HSMs that did not take the object. A refusal charges no
// metric.
struct InsertMaskedObjectCommand {
    using Error = core::InnerErrorBox;
    // NotRepeatable because an insertion changes the HSM: after a lost answer the sender cannot
    // know whether the object was already taken, so the request is not one to send blindly again.
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::NotRepeatable,
        .channel = CommandChannel::Cryptographic,
        .log_target = kInsertMaskedObjectLogTarget,
        .received = "Processing Insert Masked Object Response",
        .refusal_charge = RefusalCharge::None,
    };

    // Not owned, and used for the log line only. request() dereferences it without a test, so it
    // must be set and must outlive the command.
    const connection::HsmConnection* connection = nullptr;
    std::uint64_t key_handle = 0;
    // A view of the caller's bytes, with no copy kept here; they have to stay in place until the
    // request has been built.
    std::span<const std::uint8_t> masked_object;

    [[nodiscard]] std::expected<marshaling::HsmRequest, codec::InsertMaskedObjectRequestError> request(
        std::uint32_t session_handle) const {
        // The dispatch line is logged only for a request that could be built; a failed build goes
        // back unchanged and reaches error() below.
        auto request = codec::create_insert_masked_object_basic_request(session_handle, key_handle, masked_object);
        if (request) {
            platform::log(LogLevel::debug, kInsertTarget, "Dispatching insert masked object request to {}",
                          connection->display());
        }
        return request;
    }
    [[nodiscard]] std::expected<void, core::FirmwareError> answer(marshaling::HsmResponse response) const {
        return codec::process_insert_masked_object_response(response);
    }
    // Whichever stage failed (building the request, the firmware's answer, the lookup or the
    // connection), the error is boxed with its own type, so display() can still give the exact
    // cause in the log.
    static Error error(CommandFailure<codec::InsertMaskedObjectRequestError, core::FirmwareError> failure) {
        return failure.read(
            [](codec::InsertMaskedObjectRequestError e) -> Error { return core::InnerErrorBox(std::move(e)); },
            [](core::FirmwareError e) -> Error { return core::InnerErrorBox(std::move(e)); },
            [](GetHsmConnectionError e) -> Error { return core::InnerErrorBox(std::move(e)); },
            [](core::HsmConnectionError e, ConnectionStep) -> Error { return core::InnerErrorBox(std::move(e)); });
    }
};

}  // namespace masked_object_insertion_detail

namespace {

// What one HSM did: nothing for an accepted object, else the boxed failure.
asio::awaitable<std::optional<core::InnerErrorBox>> insert_masked_object_into_connection(
    std::shared_ptr<connection::HsmConnection> connection, std::uint64_t key_handle,
    std::span<const std::uint8_t> masked_object) {
    // The command holds a raw pointer; the shared_ptr parameter lives in this coroutine's frame
    // and keeps the connection alive until the command has finished.
    auto inserted = co_await run_command_on(
        *connection, masked_object_insertion_detail::InsertMaskedObjectCommand{connection.get(), key_handle, masked_object});
    // Success and failure swap places here: the expected's error becomes the optional's value, and
    // an empty optional means the HSM accepted the object.
    if (!inserted) co_return std::move(inserted.error());
    co_return std::nullopt;
}

}  // namespace

// The handle is owned by the coroutine, but the masked object is only a span: its bytes must
// outlive the awaited call, because each HSM's request is built from them after suspension points.
asio::awaitable<std::expected<void, InsertMaskedKeyError>> session_insert_masked_object(
    const SessionState& session, std::vector<std::uint8_t> key_handle, std::span<const std::uint8_t> masked_object) {
    platform::log(LogLevel::trace, kInsertTarget, "Preparing insert masked object request");
    if (!session.is_read_write()) {
        co_return std::unexpected(
            core::to_operation_error<InsertMaskedKeyError>(core::SessionError(core::SessionErrorKind::SessionReadOnly)));
    }
    // A user type of 0 stands for nobody logged in. The read-only test comes earlier, so a
    // read-only session without a login is answered with SessionReadOnly.
    if (co_await get_logged_in_user_type(session.internal()) == 0) {
        co_return std::unexpected(core::to_operation_error<InsertMaskedKeyError>(
            core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn)));
    }
    if (key_handle.size() != 8) {
        co_return std::unexpected(
            core::to_operation_error<InsertMaskedKeyError>(core::KeyUsageError(core::KeyUsageErrorKind::KeyHandleInvalid)));
    }
    // Reads the handle big-endian, most significant byte first: 00 00 00 00 00 04 01 2C gives
    // 0x04012C, or 262444. The size test above makes the eight shifts fill the 64 bits exactly,
    // with no byte pushed out.
    std::uint64_t handle = 0;
    for (const std::uint8_t b : key_handle) handle = (handle << 8) | b;

    auto connections = co_await fetch_hsm_connections(session.internal());
    if (!connections) {
        platform::log(LogLevel::info, kInsertTarget, "InsertMaskedKeyError: {}", connections.error().display());
        co_return std::unexpected(get_hsm_connection_error_into_op_error<InsertMaskedKeyError>(connections.error(), false));
    }
    // No HSM to insert into is no insertion.
    if (connections->empty()) {
        co_return std::unexpected(
            core::to_operation_error<InsertMaskedKeyError>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
    }
    std::vector<asio::awaitable<std::optional<core::InnerErrorBox>>> steps;
    steps.reserve(connections->size());
    // Calling the coroutine function only creates the awaitable; nothing is sent until join_all
    // awaits the steps. Each step receives its own copy of the shared_ptr.
    for (const auto& connection : *connections) {
        steps.push_back(insert_masked_object_into_connection(connection, handle, masked_object));
    }
    const auto results = co_await async::join_all(std::move(steps));
    std::uint64_t failed = 0;
    for (const auto& result : results) {
        // An empty optional is an accepted object, so only boxed failures are counted and logged.
        // One refusal does not stop the count, and the log names every cause.
        if (!result) continue;
        ++failed;
        platform::log(LogLevel::info, kInsertTarget, "Insert Masked Object failure: {}", (*result)->display());
    }
    // Every HSM of the cluster must take it: a member that is not connected did not.
    const auto missed = co_await members_not_in(session.internal(), *connections);
    // A missing member has no failure of its own to show, so a Disconnected error is made up for
    // its log line.
    for (std::size_t i = 0; i < missed.size(); ++i) {
        ++failed;
        platform::log(LogLevel::info, kInsertTarget, "Insert Masked Object failure: {}",
                      core::HsmConnectionError(core::HsmConnectionErrorKind::Disconnected).display());
    }
    if (failed == 0) co_return std::expected<void, InsertMaskedKeyError>{};
    // Both numbers include the missing members. With three connections, one of them refusing, and
    // one member not connected, failed is 2 and the total is 3 + 1 = 4.
    co_return std::unexpected(InsertMaskedKeyError(InsertMaskedKeyError::Kind::FailedOnConnections,
                                                   core::payload(failed, std::uint64_t{connections->size() + missed.size()})));
}

}  // namespace velmora::session
