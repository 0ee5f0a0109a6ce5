#pragma once
// The key record a key handle stands for, in one of three forms: a key being created
// (InProgressKey), an opened or finalised key (FinalizedKey), or what a deletion leaves
// (Deleted). Exports that need a key's HSM objects refuse every form but FinalizedKey.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/attribute.hpp"
#include "core/value_types.hpp"
#include "platform/rw_lock.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::ksp {

// What CreatePersistedKey established about existing keys of the name.
enum class OverwriteMode : std::uint8_t {
    Checked = 0,    // a name, no overwrite flag, and no key of the name found
    Overwrite = 1,  // compatibility mode with the overwrite flag
    Unchecked = 2,  // no name, or the overwrite flag outside compatibility mode
};

struct InProgressKey {
    std::vector<core::Attribute> private_template{};
    std::vector<core::Attribute> public_template{};
    std::optional<std::vector<std::uint8_t>> recorded_private_handle{};  // from an existing key file
    std::optional<std::vector<std::uint8_t>> recorded_public_handle{};
    // A key file of the name existed at creation (overwrite): only that file may be replaced.
    bool key_file_found = false;
    std::optional<std::filesystem::path> key_file_path{};  // compatibility mode and a name given
    std::optional<std::string> name{};
    OverwriteMode overwrite_mode = OverwriteMode::Unchecked;
};

// At least one half is present; the signature lengths are set as a group (both RSA ones,
// or the ECDSA one, or none); key_file_path and key_name are both set (compatibility mode)
// or both absent.
struct FinalizedKey {
    std::optional<std::size_t> rsa_pkcs1_signature_length{};
    std::optional<std::size_t> rsa_pss_signature_length{};
    std::optional<std::size_t> ecdsa_signature_length{};
    std::optional<std::filesystem::path> key_file_path{};
    std::optional<std::string> key_name{};
    // The handles the key file named when it was read or written: a half no HSM held
    // then is missing from the key objects but still named by the file.
    std::optional<std::vector<std::uint8_t>> key_file_private_handle{};
    std::optional<std::vector<std::uint8_t>> key_file_public_handle{};
    std::optional<session::HsmKey> private_key{};
    std::optional<session::HsmKey> public_key{};
    std::optional<core::KeyType> key_type{};
};

struct Deleted {};

using KspKey = std::variant<InProgressKey, FinalizedKey, Deleted>;

// A key table's entry: the record behind its own readers-writer lock. An export takes
// that lock after looking the key up, never inside a context operation, and never twice.
// A deletion waiting for it goes before readers that come later, so signers that never
// stop cannot keep it out.
struct LockedKey {
    explicit LockedKey(KspKey k) : key(std::move(k)) {}
    platform::WriterPreferringRwLock mutex;
    KspKey key;
};

using SharedKey = std::shared_ptr<LockedKey>;

}  // namespace velmora::ksp
