#pragma once
// The digest step of signing and verifying with a digest: the operation's update step
// hands each piece to the session's digest task and waits until it has been taken; its
// final step ends the data and takes the digest.
//
// Calls on one DigestStreams are served one after the other, so every piece of a
// completed update_digest is in the digest that finalize_digest returns.

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/mutex.hpp"
#include "session/core/digest.hpp"
#include "session/mechanisms/sign/sign_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kSignVerifyWithDigestLogTarget =
    "velmora_provider::ark1::session::utils::sign_verify_with_digest";

// The pair is present from the operation's set-up until finalize_digest takes it out.
struct DigestStreams {
    explicit DigestStreams(std::optional<DigestStreamPair> streams) : pair(std::move(streams)) {}
    async::Mutex mutex;
    std::optional<DigestStreamPair> pair;  // guarded by mutex
};

// One piece into the digest. The piece of a failed call is not hashed and not kept.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::DigestStreamError>> update_digest(
    std::shared_ptr<DigestStreams> streams, StreamBytes data);

// Ends the data and returns the digest; the streams are finished whatever the outcome.
[[nodiscard]] boost::asio::awaitable<std::expected<StreamBytes, session::DigestStreamError>> finalize_digest(
    std::shared_ptr<DigestStreams> streams);

}  // namespace velmora::session
