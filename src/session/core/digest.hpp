#pragma once
// The session's multi-part digest, computed on the host: no HSM command is involved.
//
// Every piece sent on `data_sender` is answered on `result_receiver` with an empty Ok;
// once the sender is dropped one more answer carries the digest, and the channel ends.

#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "core/value_types.hpp"
#include "session/core/digest_errors.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

using DigestAnswer = std::expected<std::optional<StreamBytes>, session::DigestError>;

struct DigestStreamPair {
    async::Sender<StreamBytes> data_sender;
    async::Receiver<DigestAnswer> result_receiver;
};

struct BreltonSessionInternal;

// Starts the digest task (detached; it ends with its streams) and hands back its ends.
[[nodiscard]] DigestStreamPair spawn_digest_task(const boost::asio::any_io_executor& executor,
                                                 core::DigestMechanism mechanism);

// The session's digest: UserNotLoggedIn when nobody is logged in on the cluster or the
// provider is gone (and no task is started); otherwise the digest task's ends.
[[nodiscard]] boost::asio::awaitable<std::expected<DigestStreamPair, session::DigestError>> start_digest(
    const BreltonSessionInternal& session, core::DigestMechanism mechanism);

}  // namespace velmora::session
