#include "ksp/key_lifecycle_rules.hpp"

namespace velmora::ksp {

FinalizeGuard finalize_guard(bool compatibility_mode, bool has_name, bool has_key_file_path,
                             OverwriteMode mode) noexcept {
    if (!compatibility_mode || !has_name) return FinalizeGuard::None;
    if (mode == OverwriteMode::Unchecked) return FinalizeGuard::MissingOverwriteFlag;
    if (!has_key_file_path) return FinalizeGuard::MissingKeyPath;
    return mode == OverwriteMode::Checked ? FinalizeGuard::FileMustBeAbsent : FinalizeGuard::ReplaceFile;
}

std::optional<common::WriteMode> key_file_write_mode(bool compatibility_mode, bool has_name, bool has_key_file_path,
                                                     OverwriteMode mode, bool key_file_found) noexcept {
    if (!compatibility_mode || !has_name || !has_key_file_path) return std::nullopt;
    switch (mode) {
        case OverwriteMode::Checked: return common::WriteMode::CreateNew;
        case OverwriteMode::Overwrite: return key_file_found ? common::WriteMode::Replace : common::WriteMode::CreateNew;
        case OverwriteMode::Unchecked: break;
    }
    return std::nullopt;
}

DeletionVerdict judge_deletion(HalfDeletion private_half, HalfDeletion public_half) noexcept {
    using H = HalfDeletion;
    if (private_half == H::Deleted && public_half == H::Deleted) return DeletionVerdict::Deleted;
    if (private_half == H::Deleted && public_half == H::NotFound) return DeletionVerdict::PublicMissing;
    if (private_half == H::NotFound && public_half == H::Deleted) return DeletionVerdict::PrivateMissing;
    if (private_half == H::NotFound && public_half == H::NotFound) return DeletionVerdict::BothMissing;
    if (private_half == H::Deleted) return DeletionVerdict::PublicFailed;
    return DeletionVerdict::PrivateFailed;
}

}  // namespace velmora::ksp
