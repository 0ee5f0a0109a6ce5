#pragma once
// Small steps the session operations share: input length and block padding checks,
// the folding of per-HSM policy values and trust-anchor entries into one cluster-wide
// answer, the quorum token of one node, per-item SHA-256 digests and the HSM login
// parameters of a set of credentials. None of them sends anything to an HSM.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/credentials.hpp"
#include "connection/connection_login.hpp"
#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"
#include "core/policy_type.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/records/login_user_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kDataLengthLogTarget = "velmora_provider::ark1::session::common";
inline constexpr std::string_view kPaddingLogTarget = "velmora_provider::ark1::session::utils";
inline constexpr std::string_view kQuorumTokenSearchLogTarget =
    "velmora_provider::ark1::session::quorum::delete_quorum_token";

// ---------------------------------------------------------------- lengths and padding

// Whether an operation may hold `data_length` bytes (the chunk included). Equality
// passes; more logs ERROR "Data length {} for operation is larger than expected {}".
[[nodiscard]] std::expected<void, core::DataError> check_data_length(std::size_t data_length,
                                                                     std::size_t max_length);

// Strips block padding (n bytes of value n, 1 <= n <= block size) from a decrypted
// final block. Empty input is DataLenRange with an ERROR line (its length is public).
// Every fault of the padding itself is one DataInvalid with no line, found without
// branching on the plaintext, so that the answer tells an attacker nothing about which
// byte was wrong. On failure the plaintext is wiped before it is released.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, core::DataError> remove_pkcs7_padding(
    std::vector<std::uint8_t> plaintext, std::size_t block_size);
// The same in secret memory, which wipes what it releases.
[[nodiscard]] std::expected<secret_alloc::SecretVec, core::DataError> remove_pkcs7_padding(
    secret_alloc::SecretVec plaintext, std::size_t block_size);

// ---------------------------------------------------------------- policies

// A policy as one HSM reports it: the HSM's policy identifier and its value.
struct PolicyEntry {
    std::uint8_t identifier = 0;
    std::uint8_t value = 0;
    friend bool operator==(const PolicyEntry&, const PolicyEntry&) = default;
};

// The value of a policy the HSMs disagree on.
inline constexpr std::uint8_t kPolicyValuesDiffer = 2;

// HSM identifier of a policy kind: MgmtLogging 1, CryptoLogging 2, EnforceMtls 0, Undefined 3.
[[nodiscard]] std::uint8_t policy_identifier(core::PolicyType kind) noexcept;

// Why a policy cannot be read cluster-wide: some HSMs lack it, or none has it. Counts
// against the connection, not retried.
VELMORA_CATALOG_ERROR(PolicyCoverageError, PartiallyCoverage, NoCoverage);

// The entries of `kind` in the lists the HSMs answered (one list per HSM): none at all
// is NoCoverage, fewer or more than one per list is PartiallyCoverage.
[[nodiscard]] std::expected<std::vector<PolicyEntry>, PolicyCoverageError> collect_policy_entries(
    core::PolicyType kind, std::span<const std::vector<PolicyEntry>> lists);

// One value for the cluster: the HSMs' common value, kPolicyValuesDiffer when they
// disagree, `fallback` when the first entry is not of `kind` (or there is none).
[[nodiscard]] PolicyEntry combine_policy_values(core::PolicyType kind, std::uint8_t fallback,
                                                std::vector<PolicyEntry> entries);

// ---------------------------------------------------------------- trust anchors

// One HSM's trust anchor in a slot.
struct TrustAnchorEntry {
    std::optional<std::string> certificate;
    std::uint32_t slot = 0;
    std::uint32_t version = 0;
};

// A slot across the cluster: the certificate while every HSM reports the same one, how
// many HSMs report the slot, and whether they all agree (1) or not (0).
struct MergedTrustAnchor {
    std::optional<std::string> certificate;
    std::uint64_t count = 0;
    std::uint32_t agreement = 1;
    std::uint32_t version = 0;
    friend bool operator==(const MergedTrustAnchor&, const MergedTrustAnchor&) = default;
};
using TrustAnchorListing = std::unordered_map<std::uint32_t, MergedTrustAnchor>;

[[nodiscard]] TrustAnchorListing merge_trust_anchor_listing(TrustAnchorListing listing, const TrustAnchorEntry& entry);

// ---------------------------------------------------------------- quorum tokens

inline constexpr std::size_t kQuorumTokenRecordSize = 80;

// The first whole 80-byte record whose node (bytes 4-7, big-endian) is `node`, as a view
// of `records` (token data is secret: no copy is made); a trailing part shorter than a
// record is ignored.
[[nodiscard]] std::optional<std::span<const std::uint8_t>> find_quorum_token_for_node(
    std::uint32_t node, std::span<const std::uint8_t> records);

// ---------------------------------------------------------------- digests of items

struct ItemToHash {
    std::vector<std::uint8_t> bytes;
    std::uint64_t value64 = 0;
    std::uint32_t value32 = 0;
    friend bool operator==(const ItemToHash&, const ItemToHash&) = default;
};
struct HashedItem {
    ItemToHash item;
    std::array<std::uint8_t, 32> sha256{};
    friend bool operator==(const HashedItem&, const HashedItem&) = default;
};

// Each item, in order, with the SHA-256 digest of its bytes. OpenSSL failing to hash
// (out of memory) is Provider(FunctionFailed) rather than a wrong digest.
[[nodiscard]] std::expected<std::vector<HashedItem>, core::ProviderError> sha256_of_each_item(
    std::span<const ItemToHash> items);

// ---------------------------------------------------------------- login parameters

// The HSM login parameters of a credential source's answer, which is consumed (its
// password is wiped when released). The role is checked before the name: Internal is
// InvalidRole; a name of more than 31 bytes is InvalidUsernameLength(length, 31), one
// holding a NUL is NullInUsername. Nothing is sent or logged.
[[nodiscard]] std::expected<connection::UserCredentials, session::UserCheckError> build_user_credentials(
    common::UserCredentials credentials);

}  // namespace velmora::session
