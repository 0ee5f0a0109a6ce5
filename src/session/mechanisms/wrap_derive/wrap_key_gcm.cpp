/*
 * Runs both AES-GCM forms of the key wrap through one call of aes_gcm_wrap_key; they differ only
 * in how the IV is handed back. wrap_key_aes_gcm moves the parameters of either form into one
 * struct, notes which form it was and shapes the result after the wrap. It accepts just the
 * mechanisms is_aes_gcm_wrap reports, so the two must change together.
 */
#include "session/mechanisms/wrap_derive/wrap_key_gcm.hpp"

#include <utility>

#include "core/operation_error_blocks.hpp"
#include "session/mechanisms/cipher/aes_stream_operations.hpp"
#include "session/mechanisms/wrap_derive/aes_gcm_wrap.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

namespace asio = boost::asio;

bool is_aes_gcm_wrap(const WrapMechanism& mechanism) noexcept {
    return std::holds_alternative<wrap_mechanism::AesGcm>(mechanism) ||
           std::holds_alternative<wrap_mechanism::AesGcmWithIv>(mechanism);
}

// The session is the one reference taken here and must outlive the awaited result; the coroutine
// holds the other arguments by value.
asio::awaitable<std::expected<WrappedKey, session::WrapKeyError>> wrap_key_aes_gcm(
    BreltonSessionInternal& session, QuorumSteps quorum, WrapMechanism mechanism, HsmKey wrapping_key,
    HsmKey key_to_wrap, WrapApprovals approvals) {
    bool with_iv = false;
    wrap_mechanism::AesGcm fields;
    if (auto* m = std::get_if<wrap_mechanism::AesGcm>(&mechanism)) {
        fields = std::move(*m);
    } else if (auto* w = std::get_if<wrap_mechanism::AesGcmWithIv>(&mechanism)) {
        fields = wrap_mechanism::AesGcm{w->tag_length_bits, std::move(w->iv), std::move(w->aad)};
        with_iv = true;
    } else {
        co_return std::unexpected(
            core::to_operation_error<session::WrapKeyError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed)));
    }
    auto wrapped = co_await aes_gcm_wrap_key(session, std::move(wrapping_key), std::move(key_to_wrap),
                                             fields.tag_length_bits, std::move(fields.iv), std::move(fields.aad),
                                             std::move(approvals.first), std::move(approvals.second), std::move(quorum));
    if (!wrapped) co_return std::unexpected(std::move(wrapped.error()));
    // Without its IV a GCM-wrapped key cannot be unwrapped.
    if (!with_iv) co_return WrappedKey{std::move(wrapped->wrapped_key), std::move(wrapped->iv)};
    // With a 12-byte IV and 48 bytes of wrapped key and tag, the caller gets one buffer of 60
    // bytes and no separate IV.
    auto joined = join_aes_gcm_iv_and_key(std::move(*wrapped));
    if (!joined) co_return std::unexpected(std::move(joined.error()));
    co_return WrappedKey{std::move(*joined), std::nullopt};
}

}  // namespace velmora::session
