#include "core/quorum_approval.hpp"

#include <fmt/format.h>

#include "utils/format.hpp"

namespace velmora::core {
namespace {

std::string byte_count(const secret_alloc::SecretVec& bytes) { return fmt::format("<{} bytes>", bytes.size()); }

}  // namespace

std::string QuorumSignature::debug() const {
    return utils::DebugStruct("QuorumSignature")
        .field("username", username)
        .field_raw("role", role.debug())
        .field_raw("signature", byte_count(signature))
        .finish();
}

std::string QuorumApproval::debug() const {
    return utils::DebugStruct("QuorumApproval")
        .field_raw("token_data", byte_count(token_data))
        .field("signatures", signatures)
        .finish();
}

}  // namespace velmora::core
