#include "session/mechanisms/sign/sign_verify_with_digest.hpp"

#include <utility>

#include "platform/log.hpp"
#include "session/core/digest_errors.hpp"
#include "session/mechanisms/sign/sign_errors.hpp"

namespace velmora::session {

using platform::LogLevel;

namespace {

DigestStreamError digest_failure(session::DigestError error) {
    return DigestStreamError(DigestStreamErrorKind::Digest, {core::Field::value(std::move(error))});
}

}  // namespace

boost::asio::awaitable<std::expected<void, DigestStreamError>> update_digest(std::shared_ptr<DigestStreams> streams,
                                                                            StreamBytes data) {
    auto guard = co_await streams->mutex.lock();
    if (!streams->pair) co_return std::unexpected(DigestStreamError(DigestStreamErrorKind::NotInitialized));
    if (!streams->pair->data_sender.send(std::move(data))) {
        co_return std::unexpected(DigestStreamError(DigestStreamErrorKind::OutputStreamDrop));
    }
    platform::log(LogLevel::trace, kSignVerifyWithDigestLogTarget, "Sent data to be digested to ARK1 digest operation");
    auto answer = co_await streams->pair->result_receiver.recv();
    if (!answer) co_return std::unexpected(DigestStreamError(DigestStreamErrorKind::InputStreamDrop));
    if (!*answer) co_return std::unexpected(digest_failure(std::move(answer->error())));
    platform::log(LogLevel::trace, kSignVerifyWithDigestLogTarget, "Received digested data from ARK1 digest operation");
    if (answer->value()) {
        co_return std::unexpected(DigestStreamError(DigestStreamErrorKind::DigestedDataReceivedDuringUpdate));
    }
    co_return std::expected<void, DigestStreamError>{};
}

boost::asio::awaitable<std::expected<StreamBytes, DigestStreamError>> finalize_digest(
    std::shared_ptr<DigestStreams> streams) {
    auto guard = co_await streams->mutex.lock();
    std::optional<DigestStreamPair> pair = std::exchange(streams->pair, std::nullopt);
    if (!pair) co_return std::unexpected(DigestStreamError(DigestStreamErrorKind::NotInitialized));
    { auto ended = std::move(pair->data_sender); }  // the digest task now computes the digest
    auto answer = co_await pair->result_receiver.recv();
    if (!answer) co_return std::unexpected(DigestStreamError(DigestStreamErrorKind::InputStreamDrop));
    if (!*answer) co_return std::unexpected(digest_failure(std::move(answer->error())));
    if (!answer->value()) co_return std::unexpected(DigestStreamError(DigestStreamErrorKind::DigestedDataRetrievalFailure));
    co_return std::move(*answer->value());
}

}  // namespace velmora::session
