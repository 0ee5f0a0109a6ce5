/*
 * Hashes a message piece by piece on the host, in a detached task that takes pieces from one
 * channel and answers on another. start_digest checks the login and passes the caller's executor
 * to spawn_digest_task, which builds one shared hash state and gives run_streaming_operation two
 * callbacks: one feeds a piece into the hash, the other produces the digest. Both callbacks take
 * the state's mutex before they touch the context.
 */
#include "session/core/digest.hpp"

#include <memory>
#include <span>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/log_context.hpp"
#include "async/mutex.hpp"
#include "session/core/digest_errors.hpp"
#include "session/core/session_state.hpp"
#include "session/records/client_digest.hpp"
#include "session/records/streaming.hpp"

namespace velmora::session {

namespace {

// The running hash, shared by the update and the final step of one task.
struct DigestState {
    explicit DigestState(core::DigestMechanism mechanism) : context(ClientDigestContext::create(mechanism)) {}
    async::Mutex mutex;
    ClientDigestContext context;
};

using DigestResult = std::expected<void, session::DigestError>;

// Both parameters are taken by value, so the coroutine frame keeps the state and the piece alive
// while it waits for the lock.
boost::asio::awaitable<DigestResult> digest_update(std::shared_ptr<DigestState> state, StreamBytes piece) {
    auto guard = co_await state->mutex.lock();
    state->context.update(std::span<const std::uint8_t>(piece));
    co_return DigestResult{};
}

boost::asio::awaitable<std::expected<StreamBytes, session::DigestError>> digest_final(
    std::shared_ptr<DigestState> state) {
    // The lock is held only for the copy; the final computation runs on it.
    auto guard = co_await state->mutex.lock();
    ClientDigestContext copy = state->context;
    // Without this the guard would stay locked until the coroutine ends, through the whole
    // finalization.
    guard.unlock();
    // Only when OpenSSL ran out of memory; an empty digest must not pass for one.
    if (!copy.valid()) {
        co_return std::unexpected(session::DigestError(session::DigestErrorKind::GenericError,
                                                        {core::Field::text("the digest state could not be kept")}));
    }
    co_return client_digest_finalize(std::move(copy));
}

}  // namespace

DigestStreamPair spawn_digest_task(const boost::asio::any_io_executor& executor, core::DigestMechanism mechanism) {
    auto state = std::make_shared<DigestState>(mechanism);
    auto [data_sender, data_receiver] = async::make_channel<StreamBytes>();
    auto [result_sender, result_receiver] = async::make_channel<DigestAnswer>();
    // Each callback captures its own reference to the state, which therefore outlives this
    // function and goes away with the task.
    async::spawn_with_log_context(
        executor, run_streaming_operation<StreamBytes, session::DigestError>(
                      std::move(data_receiver), std::move(result_sender),
                      [state](StreamBytes piece) { return digest_update(state, std::move(piece)); },
                      [state] { return digest_final(state); }))
        .detach();
    return DigestStreamPair{std::move(data_sender), std::move(result_receiver)};
}

boost::asio::awaitable<std::expected<DigestStreamPair, session::DigestError>> start_digest(
    const BreltonSessionInternal& session, core::DigestMechanism mechanism) {
    // Login is checked once, here: the task receives no session, so a later logout does not reach
    // it.
    const auto user = co_await logged_in_user_type(session);
    if (!user) co_return std::unexpected(session::DigestError(session::DigestErrorKind::UserNotLoggedIn));
    const auto executor = co_await boost::asio::this_coro::executor;
    co_return spawn_digest_task(executor, mechanism);
}

}  // namespace velmora::session
