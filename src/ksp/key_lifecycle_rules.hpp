#pragma once
// The decisions of FinalizeKey and DeleteKey that need no provider: which flags pass,
// what must be true of the key file before a pair is generated, how the key file is
// written afterwards, and what the outcome of deleting the two halves of a key means.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/key_files.hpp"
#include "ksp/ksp_key.hpp"
#include "platform/cng.hpp"

namespace velmora::ksp {

// ---- Finalisation ----

enum class FinalizeFlags : std::uint8_t { Accepted, Invalid, Unsupported };

// No-key-validation and silent pass; writing to the legacy store is known but not
// supported; any other bit is invalid (and wins over the unsupported one).
[[nodiscard]] constexpr FinalizeFlags check_finalize_flags(platform::DWORD flags) noexcept {
    constexpr platform::DWORD known = platform::NCRYPT_NO_KEY_VALIDATION | platform::NCRYPT_SILENT_FLAG |
                                      platform::NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG;
    if ((flags & ~known) != 0) return FinalizeFlags::Invalid;
    if ((flags & platform::NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG) != 0) return FinalizeFlags::Unsupported;
    return FinalizeFlags::Accepted;
}

// What a key in progress must satisfy before its pair is generated.
enum class FinalizeGuard : std::uint8_t {
    None,                  // nothing to check (no key file involved)
    MissingOverwriteFlag,  // refuse: "Overwrite Flag"
    MissingKeyPath,        // refuse: "Key Path"
    FileMustBeAbsent,      // refuse when the key file exists by now
    ReplaceFile,           // an existing file is replaced once the new pair exists
};
[[nodiscard]] FinalizeGuard finalize_guard(bool compatibility_mode, bool has_name, bool has_key_file_path,
                                           OverwriteMode mode) noexcept;

// How the key file is written after generation, or nothing when no file is written.
// No key replaces a file another caller wrote meanwhile: CreateNew when no file was found
// at creation; Replace only over the file found then (replace_recorded_key_file).
[[nodiscard]] std::optional<common::WriteMode> key_file_write_mode(bool compatibility_mode, bool has_name,
                                                                   bool has_key_file_path, OverwriteMode mode,
                                                                   bool key_file_found) noexcept;

// Whether the other objects of the key's Id are removed once the new pair exists: an
// overwrite outside compatibility mode, where the Id alone names the key.
[[nodiscard]] constexpr bool replaces_objects_by_id(bool compatibility_mode, bool has_name, OverwriteMode mode) noexcept {
    return !compatibility_mode && has_name && mode == OverwriteMode::Unchecked;
}

// ---- Deletion ----

// Silent only.
[[nodiscard]] constexpr bool delete_flags_valid(platform::DWORD flags) noexcept {
    return (flags & ~platform::NCRYPT_SILENT_FLAG) == 0;
}

// How deleting one half of a key ended; NotFound is the key error "invalid key handle"
// or a half the key record does not hold.
enum class HalfDeletion : std::uint8_t { Deleted, NotFound, Failed };

enum class DeletionVerdict : std::uint8_t {
    Deleted,          // both halves gone
    PublicMissing,    // private gone, public was not found: success
    PrivateMissing,   // public gone, private was not found: success
    BothMissing,      // neither half found: the key handle is invalid
    PublicFailed,     // private gone, public failed otherwise: report the public error
    PrivateFailed,    // every other case: report the private error
};
[[nodiscard]] DeletionVerdict judge_deletion(HalfDeletion private_half, HalfDeletion public_half) noexcept;

[[nodiscard]] constexpr bool is_success(DeletionVerdict v) noexcept {
    return v == DeletionVerdict::Deleted || v == DeletionVerdict::PublicMissing || v == DeletionVerdict::PrivateMissing;
}

}  // namespace velmora::ksp
