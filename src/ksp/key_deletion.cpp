/*
 * Deletes a key by its handle: first the pair on the HSMs, then in compatibility mode its key
 * file, and last its record in the context. A failure on the HSMs ends the call before file and
 * record are touched, so it can be repeated with the same handle. A key still in progress has no
 * pair and goes straight to the removal of the record. The key's mutex is held throughout, which
 * keeps finalize_key on the same key out.
 */
#include "ksp/key_deletion.hpp"

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "common/key_files.hpp"
#include "common/runtime.hpp"
#include "ksp/key_lifecycle_rules.hpp"
#include "ksp/key_pair_removal.hpp"
#include "platform/log.hpp"

namespace velmora::ksp {

namespace {

using platform::LogLevel;

// Sets an object that is already gone apart from one that could not be deleted, because the
// verdict tolerates the first for a single half.
HalfDeletion half_outcome(const HalfDeleteResult& r) {
    if (r) return HalfDeletion::Deleted;
    return is_invalid_key_handle(r.error()) ? HalfDeletion::NotFound : HalfDeletion::Failed;
}

// Deletes the finalised key's objects on the HSMs; success leaves the record without them.
std::expected<void, DeleteKeyError> delete_hsm_objects(KspContext& context, std::uint64_t provider,
                                                       std::uint64_t key_handle, FinalizedKey& key) {
    auto session = context.get_session(provider);
    if (!session) return std::unexpected(DeleteKeyError::invalid_provider_handle());
    platform::log(LogLevel::trace, kDeleteKeyTarget, "Deleting key from HSM");
    auto results = common::block_on([&] { return delete_key_halves(*session, key.private_key, key.public_key); });
    if (!results) {
        platform::log(LogLevel::err, kDeleteKeyTarget, "Runtime not initialized");
        return std::unexpected(DeleteKeyError::internal(core::InnerErrorBox(results.error())));
    }
    // The results come in the order of the arguments, private half first; the error each failure
    // case passes on depends on it.
    auto& [p, q] = *results;
    switch (judge_deletion(half_outcome(p), half_outcome(q))) {
        case DeletionVerdict::Deleted: break;
        // One missing half counts as success, since after the call neither half is left.
        case DeletionVerdict::PublicMissing:
            platform::log(LogLevel::info, kDeleteKeyTarget, "Public Key not found with handle: {}", key_handle);
            break;
        case DeletionVerdict::PrivateMissing:
            platform::log(LogLevel::info, kDeleteKeyTarget, "Private Key not found with handle: {}", key_handle);
            break;
        // With neither half found nothing was deleted, so the key handle is reported as invalid
        // and the record stays.
        case DeletionVerdict::BothMissing:
            platform::log(LogLevel::err, kDeleteKeyTarget, "Failed to delete Public Key and Private Key with handle: {}",
                          key_handle);
            return std::unexpected(DeleteKeyError::invalid_key_handle(key_handle));
        // The other half may already be gone at this point. The record keeps both references, so a
        // repeated call can meet one missing half and one that now deletes, which the cases above
        // accept.
        case DeletionVerdict::PublicFailed:
            platform::log(LogLevel::err, kDeleteKeyTarget, "Failed to delete Public Key with handle: {}", key_handle);
            return std::unexpected(DeleteKeyError::delete_object(core::InnerErrorBox(std::move(q.error()))));
        case DeletionVerdict::PrivateFailed:
            platform::log(LogLevel::err, kDeleteKeyTarget, "Failed to delete Private Key with handle: {}", key_handle);
            return std::unexpected(DeleteKeyError::delete_object(core::InnerErrorBox(std::move(p.error()))));
    }
    key.private_key.reset();
    key.public_key.reset();
    return {};
}

}  // namespace

std::expected<void, DeleteKeyError> delete_key(KspContext& context, std::uint64_t provider, std::uint64_t key_handle,
                                               platform::DWORD flags) {
    platform::log(LogLevel::trace, kDeleteKeyTarget, "Vaildating flags: 0x{:08X}", flags);
    if (!delete_flags_valid(flags)) return std::unexpected(DeleteKeyError::invalid_flags(flags));

    auto shared = context.get_key(provider, key_handle);
    if (!shared) return std::unexpected(DeleteKeyError::invalid_provider_handle());
    if (!*shared) return std::unexpected(DeleteKeyError::invalid_key_handle(key_handle));
    // Taken before the state is looked at, so a finalization under way ends first and its new pair
    // is then deleted here.
    std::unique_lock lock((*shared)->mutex);

    if (auto* finalized = std::get_if<FinalizedKey>(&(*shared)->key)) {
        platform::log(LogLevel::trace, kDeleteKeyTarget, "Deleting existing key");
        auto compatibility = context.compatibility_mode(provider);
        if (!compatibility) return std::unexpected(DeleteKeyError::open_provider(std::move(compatibility.error())));
        // Must come before the file: if the HSMs refuse, the key file still names a key that
        // exists.
        if (auto deleted = delete_hsm_objects(context, provider, key_handle, *finalized); !deleted) return deleted;
        if (*compatibility && finalized->key_file_path) {
            // An overwrite may have published its own file under the name meanwhile: only
            // the file of the key deleted here goes.
            const auto& path = *finalized->key_file_path;
            // Matched by what the file named, which may hold a half no HSM held.
            const common::KeyHandles recorded{finalized->key_file_private_handle, finalized->key_file_public_handle};
            auto removed = common::delete_recorded_key_file(
                common::KeyFilePath(path.parent_path(), path.filename().string()), recorded);
            // The pair is gone and cannot be brought back, so a file that stays behind is only
            // logged and the deletion goes on. ENOENT is not even logged, as the file is already
            // absent.
            if (!removed && removed.error().os_error() != ENOENT) {
                platform::log(LogLevel::warn, kDeleteKeyTarget, "Key file of deleted key {} could not be removed: {}",
                              key_handle, removed.error().display());
            } else if (removed && !*removed) {
                platform::log(LogLevel::info, kDeleteKeyTarget, "Key file of deleted key {} names another key and stays",
                              key_handle);
            }
        }
    }
    (*shared)->key = Deleted{};

    // The record is marked Deleted before it leaves the context, because another call may have
    // fetched it already and be waiting on the mutex. Such a finalize_key then finds no key in
    // progress, and such a delete_key finds no pair to delete a second time.
    if (context.remove_key(provider, key_handle) != RemoveKeyOutcome::Removed) {
        return std::unexpected(DeleteKeyError::invalid_provider_handle());
    }
    return {};
}

}  // namespace velmora::ksp
