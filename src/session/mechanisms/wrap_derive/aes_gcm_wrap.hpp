#pragma once
// The AES-GCM key wrap: a key of the cluster leaves encrypted under an AES key of the
// cluster, on one HSM that holds both. The HSM chooses the IV; the caller may give none
// or twelve zero bytes. The result is that IV and the wrapped key followed by the tag
// cut to the requested length.
//
// The wrap-key context keeps a tag length and additional data for several wraps and
// remembers the IV of the last one that succeeded.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/quorum_approval.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/mechanisms/cipher/aes_stream_operations.hpp"
#include "session/quorum/quorum_steps.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

inline constexpr std::uint32_t kAesGcmWrapOutputCapacity = 8192;

// The IV and the tag length are checked before any approval is made. A failure after
// approving withdraws the approvals (the session forgets them, their tokens are deleted);
// a success with approvals forgets the session's manage-key approval and deletes their
// tokens.
[[nodiscard]] boost::asio::awaitable<std::expected<AesGcmWrapOutput, session::WrapKeyError>> aes_gcm_wrap_key(
    BreltonSessionInternal& session, HsmKey wrapping_key, HsmKey key_to_wrap,
    std::optional<std::uint64_t> tag_length_bits, std::optional<std::vector<std::uint8_t>> iv,
    std::optional<std::vector<std::uint8_t>> aad, std::optional<core::QuorumApproval> first_approval,
    std::optional<core::QuorumApproval> second_approval, QuorumSteps quorum, const DriverIo& io = default_driver_io());

// The same with the session's own quorum steps, which hold the session.
[[nodiscard]] boost::asio::awaitable<std::expected<AesGcmWrapOutput, session::WrapKeyError>> aes_gcm_wrap_key(
    std::shared_ptr<SessionState> session, HsmKey wrapping_key, HsmKey key_to_wrap,
    std::optional<std::uint64_t> tag_length_bits, std::optional<std::vector<std::uint8_t>> iv,
    std::optional<std::vector<std::uint8_t>> aad, std::optional<core::QuorumApproval> first_approval = std::nullopt,
    std::optional<core::QuorumApproval> second_approval = std::nullopt);

class AesGcmWrapKeyContext {
public:
    // The wrapped key and its tag; the IV the HSM chose replaces the one kept.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, session::WrapKeyError>> wrap_key(
        HsmKey wrapping_key, HsmKey key_to_wrap);
    // The IV of the last wrap that succeeded; none before.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> iv() const { return iv_; }
    [[nodiscard]] std::vector<std::uint8_t> aad() const { return aad_; }
    [[nodiscard]] std::optional<std::uint64_t> tag_length_bits() const { return tag_length_bits_; }

private:
    friend std::expected<std::unique_ptr<AesGcmWrapKeyContext>, session::WrapKeyError> aes_gcm_wrap_key_context(
        std::shared_ptr<SessionState>, std::optional<std::vector<std::uint8_t>>, std::optional<std::uint64_t>);
    AesGcmWrapKeyContext(std::optional<std::uint64_t> tag_length_bits, std::vector<std::uint8_t> aad,
                         std::shared_ptr<SessionState> session)
        : tag_length_bits_(tag_length_bits), aad_(std::move(aad)), session_(std::move(session)) {}

    std::optional<std::uint64_t> tag_length_bits_;
    std::vector<std::uint8_t> aad_;
    std::optional<std::vector<std::uint8_t>> iv_;
    std::shared_ptr<SessionState> session_;
};

// The tag length is checked here (TagLengthRequired, TagLengthInvalid); absent
// additional data is kept as empty.
[[nodiscard]] std::expected<std::unique_ptr<AesGcmWrapKeyContext>, session::WrapKeyError> aes_gcm_wrap_key_context(
    std::shared_ptr<SessionState> session, std::optional<std::vector<std::uint8_t>> aad,
    std::optional<std::uint64_t> tag_length_bits);

}  // namespace velmora::session
