#pragma once
// The quorum token commands on one HSM connection: get a token, approve one with the
// approvers' signature records, list the tokens the HSM holds, delete the node's token.
// Each reads the management session handle, builds, sends with the throttling retry and
// reads the answer; an HSM's refusal is logged as "Received error on connection {}:{}" and
// counted against the connection when its kind says so.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/quorum_commands.hpp"
#include "connection/hsm_connection.hpp"
#include "core/firmware_error.hpp"
#include "core/quorum_approval.hpp"
#include "marshaling/username.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/quorum/quorum_token_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kQuorumLogTarget = "velmora_provider::ark1::session::quorum";
// Token listing: pages asked for at most, and the page size below which a page is the last.
inline constexpr std::uint32_t kListTokensMaxRequests = 35;
inline constexpr std::size_t kListTokensFullPage = 30;

// The service's name (SERVICE_USER_MGMT, ...), or its number when it names none.
[[nodiscard]] std::string quorum_service_name(std::uint32_t service);

// One signature as the approve command carries it (role code, lower-cased name field,
// 256 signature bytes), appended to `records`, the secret records of one approve request.
// Internal roles: InvalidRole; names over 31 bytes: InvalidUsernameLength(len, 31); a zero
// byte in the name: NullInUsername; a signature of another length:
// InvalidSignatureLength(len, 256). A refused signature appends nothing.
[[nodiscard]] std::expected<void, session::ApproveTokenError> append_quorum_signature(
    const core::QuorumSignature& signature, secret_alloc::SecretVec& records);

// The token this HSM issues for the service, key handle and user (80 bytes), in secret
// memory from its answer on.
[[nodiscard]] boost::asio::awaitable<std::expected<secret_alloc::SecretVec, session::GenerateTokenError>>
generate_quorum_token_on_connection(std::shared_ptr<connection::HsmConnection> connection, std::uint64_t key_handle,
                                    std::uint32_t service, marshaling::FixedUsername username);

// `records`: approval records as append_quorum_signature lays them out, one after another.
// Succeeds when the HSM counts at least as many approvals as it requires. A processed but
// insufficient approval (InvalidQuorumAuthorization, DuplicateQuorumAuthorization,
// TooFewApprovals) is neither logged nor counted against the connection.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::ApproveTokenError>>
approve_quorum_token_on_connection(std::shared_ptr<connection::HsmConnection> connection,
                                   std::span<const std::uint8_t> records, std::span<const std::uint8_t> token_data);

// Every token the HSM holds, page by page (a page of fewer than 30 ends the listing). A
// listing still full after 35 pages fails with Provider(FunctionFailed) rather than
// passing for complete.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<codec::ListedToken>, session::ListTokensError>>
list_tokens_on_connection(std::shared_ptr<connection::HsmConnection> connection);

// Deletes this node's token of `token_data` (none: the HSM is left alone and the call
// succeeds, so no request without a token can reach it), or, without token data, sends
// the request with `all_tokens` as its scope (absent, true: every token, false).
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::DeleteTokenError>>
delete_quorum_token_on_connection(std::shared_ptr<connection::HsmConnection> connection,
                                  const std::optional<secret_alloc::SecretVec>& token_data,
                                  std::optional<bool> all_tokens);

// The HSM's refusals of the token commands. A throttled answer is Device(Throttled); what
// has no reading of its own is boxed (listing logs it first: "Received unexpected
// FirmwareError {}").
[[nodiscard]] GenerateTokenError generate_token_error_from(core::FirmwareError error);
[[nodiscard]] DeleteTokenError delete_token_answer_error(core::FirmwareError error);
[[nodiscard]] ListTokensError list_tokens_error_from(core::FirmwareError error);

}  // namespace velmora::session
