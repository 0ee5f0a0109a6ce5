/*
 * Gathers stateless helpers for sessions: a length limit, PKCS#7 unpadding, the folding of policy
 * and trust anchor answers from several sources, a search in quorum token records, SHA-256 over a
 * list, and the conversion of credentials. Failures come back as error values, not exceptions of
 * these functions' own. Policies take two steps: collect_policy_entries() checks coverage and
 * gathers the entries, then combine_policy_values() reduces such a list to one. Trust anchors are
 * folded one entry at a time, the listing being passed from call to call.
 */
#include "session/records/session_utils.hpp"

#include <climits>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/error_payload.hpp"
#include "marshaling/username.hpp"
#include "platform/log.hpp"

namespace velmora::session {

using platform::LogLevel;

namespace {

// Constant-time comparisons on size_t: all ones for true, zero for false.
constexpr std::size_t session_utils_msb(std::size_t a) noexcept {
    // The top bit is shifted down to 0 or 1 and subtracted from zero: 1 becomes all ones, 0 stays
    // zero. The masks can then be joined with & and ~ without a branch.
    return std::size_t{0} - (a >> (sizeof(a) * CHAR_BIT - 1));
}
constexpr std::size_t session_utils_lt(std::size_t a, std::size_t b) noexcept {
    // If the top bits of a and b agree, the top bit of a - b tells whether the subtraction
    // borrowed; if they differ, b's top bit decides. For 3 and 5 the difference wraps, its top bit
    // is set and the mask is all ones.
    return session_utils_msb(a ^ ((a ^ b) | ((a - b) ^ b)));
}
// Only zero has its top bit set both in ~a and in a - 1, where the subtraction wraps.
constexpr std::size_t session_utils_is_zero(std::size_t a) noexcept { return session_utils_msb(~a & (a - 1)); }
constexpr std::size_t session_utils_eq(std::size_t a, std::size_t b) noexcept { return session_utils_is_zero(a ^ b); }

// Internal leaves the switch to reach the return below, the one role that carries a text with it.
core::UserRole session_utils_role_of(const common::UserType& type) noexcept {
    switch (type.kind) {
        case common::UserType::Kind::Admin: return core::UserRoleKind::Admin;
        case common::UserType::Kind::CryptoUser: return core::UserRoleKind::CryptoUser;
        case common::UserType::Kind::UnactivatedAdmin: return core::UserRoleKind::UnactivatedAdmin;
        case common::UserType::Kind::Internal: break;
    }
    return core::UserRole::internal(type.internal_text);
}

}  // namespace

std::expected<void, core::DataError> check_data_length(std::size_t data_length, std::size_t max_length) {
    // The limit is inclusive: data of exactly max_length passes.
    if (data_length <= max_length) return {};
    platform::log(LogLevel::err, kDataLengthLogTarget, "Data length {} for operation is larger than expected {}",
                  data_length, max_length);
    return std::unexpected(core::DataError(core::DataErrorKind::DataLenRange));
}

namespace {

// The padding's length, or nothing when the padding is faulty; the plaintext is not empty.
std::size_t session_utils_padding_length(std::span<const std::uint8_t> plaintext, std::size_t block_size) {
    const std::size_t len = plaintext.size();
    const std::size_t n = plaintext[len - 1];
    // 1 <= n <= block size and n <= length, and each of the last n bytes equals n. The
    // loop covers the last min(block size, length) bytes whatever n is; both bounds are
    // public.
    std::size_t good = ~session_utils_is_zero(n) & ~session_utils_lt(block_size, n) & ~session_utils_lt(len, n);
    const std::size_t span = block_size < len ? block_size : len;
    for (std::size_t i = 0; i < span; ++i) {
        const std::size_t in_padding = session_utils_lt(i, n);
        // Bytes beyond the padding are compared too, but in_padding is zero for them, so their
        // outcome leaves good as it is.
        good &= ~(in_padding & ~session_utils_eq(plaintext[len - 1 - i], n));
    }
    return good == 0 ? 0 : n;
}

std::expected<void, core::DataError> session_utils_refuse_empty(std::size_t len) {
    if (len != 0) return {};
    platform::log(LogLevel::err, kPaddingLogTarget, "Expected plaintext in final to be non-empty");
    return std::unexpected(core::DataError(core::DataErrorKind::DataLenRange));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, core::DataError> remove_pkcs7_padding(std::vector<std::uint8_t> plaintext,
                                                                               std::size_t block_size) {
    // Must come before the padding is measured, which reads the byte at length - 1 and would run
    // out of bounds on an empty buffer.
    if (auto refused = session_utils_refuse_empty(plaintext.size()); !refused) return std::unexpected(refused.error());
    const std::size_t n = session_utils_padding_length(plaintext, block_size);
    // A zero length, one that is too large and a wrong padding byte all end in the same
    // DataInvalid, which does not say which it was.
    if (n == 0) {
        // A std::vector frees its memory without clearing it, so the rejected plaintext is wiped
        // first; OPENSSL_cleanse, unlike a plain memset, is not optimized away.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        return std::unexpected(core::DataError(core::DataErrorKind::DataInvalid));
    }
    plaintext.resize(plaintext.size() - n);
    return plaintext;
}

std::expected<secret_alloc::SecretVec, core::DataError> remove_pkcs7_padding(secret_alloc::SecretVec plaintext,
                                                                             std::size_t block_size) {
    if (auto refused = session_utils_refuse_empty(plaintext.size()); !refused) return std::unexpected(refused.error());
    const std::size_t n = session_utils_padding_length(plaintext.as_slice(), block_size);
    if (n == 0) return std::unexpected(core::DataError(core::DataErrorKind::DataInvalid));
    plaintext.truncate(plaintext.size() - n);
    return plaintext;
}

// These numbers are matched against PolicyEntry::identifier, so they must not be renumbered to
// follow the enumerators. A value outside the enumeration gets 3, like Undefined.
std::uint8_t policy_identifier(core::PolicyType kind) noexcept {
    switch (kind) {
        case core::PolicyType::MgmtLogging: return 1;
        case core::PolicyType::CryptoLogging: return 2;
        case core::PolicyType::EnforceMtls: return 0;
        case core::PolicyType::Undefined: return 3;
    }
    return 3;
}

namespace policy_coverage {
using Kind = PolicyCoverageErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(PartiallyCoverage, "policy is only partially existing in cluster", Yes, No),
    VELMORA_ROW(NoCoverage, "Policy doesn't exist in cluster", Yes, No),
};
static_assert(core::rows_complete<Kind::NoCoverage>(kRows));
}  // namespace policy_coverage

std::span<const core::Row> PolicyCoverageError::table() noexcept { return policy_coverage::kRows; }

// Coverage is judged by totals: as many matching entries as lists. Three lists with two matches
// give PartiallyCoverage. This counts on a list holding at most one entry per identifier.
std::expected<std::vector<PolicyEntry>, PolicyCoverageError> collect_policy_entries(
    core::PolicyType kind, std::span<const std::vector<PolicyEntry>> lists) {
    const std::uint8_t identifier = policy_identifier(kind);
    std::vector<PolicyEntry> found;
    for (const auto& list : lists) {
        for (const PolicyEntry& entry : list) {
            if (entry.identifier == identifier) found.push_back(entry);
        }
    }
    // Tested before the sizes are compared: with no lists at all both sizes are 0, and the call
    // would otherwise succeed with an empty result.
    if (found.empty()) return std::unexpected(PolicyCoverageError(PolicyCoverageErrorKind::NoCoverage));
    if (found.size() != lists.size()) {
        return std::unexpected(PolicyCoverageError(PolicyCoverageErrorKind::PartiallyCoverage));
    }
    return found;
}

// The first entry sets the value and each later one is compared with it. No entries, or a first
// entry of another identifier, leave the fallback as the starting value.
PolicyEntry combine_policy_values(core::PolicyType kind, std::uint8_t fallback, std::vector<PolicyEntry> entries) {
    const std::uint8_t identifier = policy_identifier(kind);
    std::uint8_t value = fallback;
    if (!entries.empty() && entries.front().identifier == identifier) value = entries.front().value;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        // Once set, the mark stays: a later entry either differs from it and sets it again, or
        // already equals it.
        if (entries[i].identifier == identifier && entries[i].value != value) value = kPolicyValuesDiffer;
    }
    return PolicyEntry{identifier, value};
}

// Call once per entry, handing the returned listing to the next call. The slot's first entry sets
// certificate and version, and later ones can only confirm or void them. Versions 7, 8, 7 in one
// slot give count 3, agreement 0 and version 7.
TrustAnchorListing merge_trust_anchor_listing(TrustAnchorListing listing, const TrustAnchorEntry& entry) {
    auto [it, inserted] = listing.try_emplace(entry.slot, MergedTrustAnchor{entry.certificate, 1, 1, entry.version});
    if (inserted) return listing;
    MergedTrustAnchor& merged = it->second;
    ++merged.count;
    // An empty certificate counts as a mismatch, so a certificate once dropped, or absent from the
    // first entry, is not brought back by later entries.
    if (!merged.certificate || !entry.certificate || *merged.certificate != *entry.certificate) {
        merged.certificate.reset();
    }
    // The test on agreement keeps a 0 at 0, even when the next entry's version matches the first
    // again.
    if (merged.agreement != 1 || merged.version != entry.version) merged.agreement = 0;
    return listing;
}

// Returns the first match as a view into records, not a copy, so the caller must keep those bytes
// alive while using it.
std::optional<std::span<const std::uint8_t>> find_quorum_token_for_node(std::uint32_t node,
                                                                        std::span<const std::uint8_t> records) {
    // Steps by whole records; a shorter remainder at the end is ignored.
    for (std::size_t at = 0; at + kQuorumTokenRecordSize <= records.size(); at += kQuorumTokenRecordSize) {
        const auto record = records.subspan(at, kQuorumTokenRecordSize);
        const std::uint16_t token = static_cast<std::uint16_t>((record[0] << 8) | record[1]);
        // Both numbers are big-endian: bytes 0, 0, 1, 2 give node 258. Each byte is widened before
        // its shift, as 24 places could overflow a signed int.
        const std::uint32_t record_node = (std::uint32_t{record[4]} << 24) | (std::uint32_t{record[5]} << 16) |
                                          (std::uint32_t{record[6]} << 8) | std::uint32_t{record[7]};
        platform::log(LogLevel::trace, kQuorumTokenSearchLogTarget, "Found token {} for node {}; looking for node {}.",
                      token, record_node, node);
        if (record_node == node) {
            platform::log(LogLevel::debug, kQuorumTokenSearchLogTarget, "Found token {} for node {}.", token,
                          record_node);
            return record;
        }
    }
    return std::nullopt;
}

// The output keeps the order of the items, each beside its digest. The first failure ends the call
// and drops the digests made so far.
std::expected<std::vector<HashedItem>, core::ProviderError> sha256_of_each_item(std::span<const ItemToHash> items) {
    std::vector<HashedItem> out;
    out.reserve(items.size());
    for (const ItemToHash& item : items) {
        HashedItem hashed{item, {}};
        unsigned int written = 0;
        // EVP_Digest returns 1 on success; the written length is compared as well, so a digest
        // that does not fill the array is refused.
        if (EVP_Digest(item.bytes.data(), item.bytes.size(), hashed.sha256.data(), &written, EVP_sha256(), nullptr) !=
                1 ||
            written != hashed.sha256.size()) {
            return std::unexpected(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        }
        out.push_back(std::move(hashed));
    }
    return out;
}

// Checks the role before the name, so credentials with both wrong report InvalidRole. The password
// is not judged here. An absent name or password leaves the field of the result at its default.
std::expected<connection::UserCredentials, session::UserCheckError> build_user_credentials(
    common::UserCredentials credentials) {
    using Kind = session::UserCheckErrorKind;
    const core::UserRole role = session_utils_role_of(credentials.user_type);
    const auto type = marshaling::hsm_user_type(role);
    if (!type) return std::unexpected(session::UserCheckError(Kind::InvalidRole, core::payload(role)));

    connection::UserCredentials out;
    out.user_type = static_cast<codec::UserType>(*type);
    if (credentials.username) {
        auto name = marshaling::new_fixed_username(*credentials.username);
        if (!name) {
            if (name.error().kind() == marshaling::MarshalingErrorKind::NullInUsername) {
                return std::unexpected(session::UserCheckError(Kind::NullInUsername));
            }
            // Every naming error other than NullInUsername lands here, with the given length and
            // the maximum as payload.
            return std::unexpected(session::UserCheckError(
                Kind::InvalidUsernameLength, core::payload(credentials.username->size(), marshaling::kMaxUsernameLength)));
        }
        out.username = *name;
    }
    if (credentials.password) out.password = credentials.password->clone();
    return out;
}

}  // namespace velmora::session
