#pragma once
// What a quorum-guarded operation is handed: the token the HSM issued and the
// approvers' signatures over it. An approved token authorises the operation, so the
// token and the signatures live in secret memory and never print.

#include <string>
#include <vector>

#include "core/operation_error_blocks.hpp"
#include "secret_alloc/secret_vec.hpp"

namespace velmora::core {

// One approver's signature over a quorum token.
struct QuorumSignature {
    std::string username;
    UserRole role;
    secret_alloc::SecretVec signature;

    // QuorumSignature { username: "..", role: .., signature: <n bytes> }
    [[nodiscard]] std::string debug() const;
};

struct QuorumApproval {
    secret_alloc::SecretVec token_data;
    std::vector<QuorumSignature> signatures;

    // Lengths and approvers only.
    [[nodiscard]] std::string debug() const;
};

}  // namespace velmora::core
