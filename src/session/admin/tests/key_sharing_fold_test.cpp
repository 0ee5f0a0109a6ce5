// How the HSMs' answers to one share become its result, and which target roles the HSMs
// have a number for.

#include "session/admin/admin_errors.hpp"
#include "session/admin/key_sharing.hpp"

#include <gtest/gtest.h>

namespace velmora::session {
namespace key_sharing_fold_test {

using Answer = std::expected<void, KeyShareError>;

// An empty expected counts as success: one HSM that applied the change.
Answer applied() { return {}; }
Answer refused(KeyShareErrorKind kind) { return std::unexpected(KeyShareError(kind)); }

std::string folded(std::vector<Answer> answers, std::vector<std::optional<std::uint32_t>> nodes, std::uint8_t quorum,
                   ShareOperation op = ShareOperation::Share) {
    // A quorum of 0 leaves use_key_quorum_value unset instead of storing 0, so the cases with 0
    // cover a key without that value. The result is flattened to "ok" or the error's display text,
    // which lets one string column cover both.
    KeyInfo info;
    if (quorum != 0) info.use_key_quorum_value = quorum;
    auto r = fold_share_answers(std::move(answers), nodes, info, op);
    return r ? "ok" : r.error().display();
}

TEST(KeySharingFoldTest, Answers) {
    constexpr auto kInvalid = KeyShareErrorKind::InvalidInput;
    constexpr auto kAlready = KeyShareErrorKind::KeyAlreadyShared;
    constexpr auto kMissing = KeyShareErrorKind::UserDoesNotExist;
    // InvalidInput is ambiguous: with quorum 0 or 1 these cases count it as the HSM already being
    // in the wanted state, with quorum 2 it is a true failure. Already-done answers give way to
    // another failure: KeyAlreadyShared, UserDoesNotExist, KeySharedWithMaxUsers yields the
    // second. An empty answer list reads as already shared.
    const struct {
        const char* name;
        std::vector<Answer> answers;
        std::uint8_t use_quorum;
        ShareOperation op;
        std::string result;
    } cases[] = {
        {"all applied", {applied(), applied()}, 0, ShareOperation::Share, "ok"},
        {"all had it", {refused(kAlready), refused(kInvalid)}, 0, ShareOperation::Share,
         "Key already shared with the specified user"},
        {"all had it, unsharing", {refused(kInvalid), refused(kInvalid)}, 1, ShareOperation::Unshare,
         "Key already unshared with the specified user"},
        {"invalid input under quorum 2", {refused(kInvalid), refused(kAlready)}, 2, ShareOperation::Share,
         "Invalid Input provided for the operation"},
        {"first failure wins", {refused(kAlready), refused(kMissing), refused(KeyShareErrorKind::KeySharedWithMaxUsers)}, 0,
         ShareOperation::Share, "Specified user does not exist"},
        {"partly applied", {applied(), refused(kMissing), applied()}, 0, ShareOperation::Unshare,
         "Key unshared on HSM nodes [1, 3] only: Specified user does not exist"},
        {"no answers", {}, 0, ShareOperation::Share, "Key already shared with the specified user"},
    };
    for (const auto& c : cases) {
        // The table is const, so the answers are copied before being moved into the fold. Answers
        // pair with node ids by position: applied, refused, applied over {1, 2, 3} gives nodes [1,
        // 3].
        std::vector<Answer> answers = c.answers;
        EXPECT_EQ(folded(std::move(answers), {1, 2, 3}, c.use_quorum, c.op), c.result) << c.name;
    }
    // A node whose id is not known is left out of the list, not guessed.
    EXPECT_EQ(folded({applied(), applied(), refused(kMissing)}, {std::nullopt, 2}, 0),
              "Key shared on HSM nodes [2] only: Specified user does not exist");
}

TEST(KeySharingFoldTest, RoleCodes) {
    EXPECT_EQ(share_role_code(core::UserRole(core::UserRoleKind::CryptoUser)), 1u);
    EXPECT_EQ(share_role_code(core::UserRole(core::UserRoleKind::Admin)), 2u);
    EXPECT_EQ(share_role_code(core::UserRole(core::UserRoleKind::UnactivatedAdmin)), 6u);
    // An internal role has no number for the HSMs and must come back as an error naming the role,
    // not as some default code.
    auto internal = share_role_code(core::UserRole::internal("2FA_CRYPTO_USER"));
    ASSERT_FALSE(internal.has_value());
    EXPECT_EQ(internal.error().display(), "Invalid Role: Internal(2FA_CRYPTO_USER)");
}

}  // namespace key_sharing_fold_test
}  // namespace velmora::session
