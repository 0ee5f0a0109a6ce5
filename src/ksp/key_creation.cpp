/*
 * Creates a key in two steps that meet in one record of the context. create_persisted_key checks
 * the request, looks for existing keys of the name and inserts an InProgressKey; finalize_key
 * later finds that record by its handle, generates the pair and puts a FinalizedKey in its place.
 * What the first step learned (overwrite mode, whether a key file was found, the handles it
 * recorded) steers how the second writes the file and which older objects it removes. finalize_key
 * works under the record's mutex, so two calls on one handle cannot both generate a pair.
 */
#include "ksp/key_creation.hpp"

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "common/key_files.hpp"
#include "common/runtime.hpp"
#include "config/log_safe.hpp"
#include "encoding/ec_curve.hpp"
#include "ksp/key_creation_checks.hpp"
#include "ksp/key_lifecycle_rules.hpp"
#include "ksp/key_pair_removal.hpp"
#include "ksp/public_key_blob.hpp"
#include "marshaling/requests/key_import_requests.hpp"
#include "platform/log.hpp"
#include "session/keys/key_errors.hpp"
#include "session/keys/key_pair_generation.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::ksp {

namespace {

using platform::LogLevel;

void log_runtime_missing(std::string_view target) { platform::log(LogLevel::err, target, "Runtime not initialized"); }

// The key file of a name, as the store names it.
common::KeyFilePath key_file_of(const std::filesystem::path& path) {
    // Undoes the join of directory and name with which create_persisted_key stored the path, so
    // both steps address the same file.
    return common::KeyFilePath(path.parent_path(), path.filename().string());
}

std::expected<common::KeyFilePath, CreatePersistedKeyError> creation_key_file_path(const std::string& name) {
    platform::log(LogLevel::trace, kCreatePersistedKeyTarget, "Building key file path");
    auto path = common::build_key_file_path(name);
    if (!path) {
        // The store's own error travels on as the cause, unlike the plain InvalidKeyFilePath
        // below, which has none.
        return std::unexpected(create_error_from_store(
            common::KeyStoreError(common::KeyStoreError::Kind::FileStorage, std::move(path.error()))));
    }
    // A name the store cannot hold as one file: refused before anything is made.
    if (!path->has_file()) return std::unexpected(CreatePersistedKeyError::of(CreatePersistedKeyError::Kind::InvalidKeyFilePath));
    return std::move(*path);
}

// The first KeyType of the private template decides the family.
std::optional<core::KeyType> template_key_type(const std::vector<core::Attribute>& private_template) {
    // An empty result is not an error yet: finalize_key reports it as InvalidTemplate, after its
    // guard has run.
    for (const auto& a : private_template) {
        if (const auto* t = a.get<core::AttributeTag::KeyType>()) return *t;
    }
    return std::nullopt;
}

// Every type other than Rsa reads as "Ec", so this fits only after finalize_key has narrowed the
// type to those two.
std::string_view key_type_name(core::KeyType t) { return t == core::KeyType::Rsa ? "Rsa" : "Ec"; }

// The new key's signature lengths, from the template it was made with, as an opened key
// has them: signing and size queries then need no HSM to learn them. An RSA signature
// is the modulus; an ECDSA one is r and s of the curve's prime length each.
void record_signature_lengths(FinalizedKey& key, core::KeyType type, std::span<const core::Attribute> public_template) {
    if (type == core::KeyType::Rsa) {
        if (const auto* bits = first_attribute<core::AttributeTag::ModulusBits>(public_template)) {
            // Rounds up to whole bytes: 2048 bits give 2055 / 8 = 256, and 2049 would give 257.
            const std::size_t bytes = (static_cast<std::size_t>(*bits) + 7) / 8;
            key.rsa_pkcs1_signature_length = bytes;
            key.rsa_pss_signature_length = bytes;
        }
        return;
    }
    // A missing or unrecognized curve leaves the length unset and does not fail the finalization,
    // as the pair already exists by then.
    if (const auto* params = first_attribute<core::AttributeTag::EcParams>(public_template)) {
        if (const auto curve = encoding::ec_curve_from_oid_der(*params)) {
            // Doubling the rounded-up length matters for P-521: its prime takes 66 bytes, so the
            // signature has 132, not the 131 that 2 * 521 bits would suggest.
            key.ecdsa_signature_length = 2 * static_cast<std::size_t>(encoding::prime_length(*curve));
        }
    }
}

// The blocking entry needs a result it can make empty first.
boost::asio::awaitable<std::expected<std::optional<session::GeneratedKeyPair>, session::KeyPairCreationError>>
generate_pair(session::ProviderKeyPairBuilder builder) {
    // The builder is taken by value and moved on, so the coroutine owns it for as long as it is
    // suspended. On success the optional is filled, which finalize_key relies on when it
    // dereferences the result.
    auto pair = co_await session::generate_key_pair(std::move(builder));
    if (!pair) co_return std::unexpected(std::move(pair.error()));
    co_return std::optional<session::GeneratedKeyPair>(std::move(*pair));
}

// Copies the handle's bytes into a vector of its own, the form in which both the key file and the
// FinalizedKey hold a reference.
std::vector<std::uint8_t> reference_bytes(const session::HsmKey& key) {
    const auto b = session::handle_to_bytes(key.handle());
    return {b.begin(), b.end()};
}

}  // namespace

// Searches by Id alone, without object class or key type, so a single leftover half of a pair
// already counts as an existing key. The calling thread blocks until the search is done.
std::expected<bool, CreatePersistedKeyError> check_if_key_exists_in_hsm(KspContext& context, std::uint64_t provider,
                                                                        const std::optional<std::string>& name) {
    platform::log(LogLevel::trace, kCreatePersistedKeyTarget, "Checking if key exists in HSM");
    auto session = context.get_session(provider);
    if (!session) return std::unexpected(CreatePersistedKeyError::open_provider(std::move(session.error())));
    // These must be the same bytes that build_key_templates puts into the Id; if the two differed,
    // an existing key of the name would go unnoticed.
    const std::string text = name.value_or(std::string());
    std::vector<core::Attribute> search = {core::Attribute::of<core::AttributeTag::Id>(std::vector<std::uint8_t>(text.begin(), text.end()))};
    // Two results are nested here: the outer one fails when the coroutine could not be run at all,
    // the inner one when the lookup itself failed. They are reported as different errors.
    auto found = common::block_on([&] { return (*session)->find_keys(std::move(search)); });
    if (!found) {
        log_runtime_missing(kCreatePersistedKeyTarget);
        return std::unexpected(CreatePersistedKeyError::internal(core::InnerErrorBox(found.error())));
    }
    if (!*found) return std::unexpected(CreatePersistedKeyError::key_lookup(core::InnerErrorBox(std::move(found->error()))));
    return !(*found)->empty();
}

// The record is inserted only after the last check, so a refused call leaves no key handle behind.
// No pair is generated here; that waits for finalize_key.
std::expected<std::uint64_t, CreatePersistedKeyError> create_persisted_key(KspContext& context, std::uint64_t provider,
                                                                           std::string_view algorithm_name,
                                                                           const std::optional<std::string>& name,
                                                                           platform::DWORD flags) {
    platform::log(LogLevel::trace, kCreatePersistedKeyTarget, "Validating flags: 0x{:08X}", flags);
    if (!create_flags_valid(flags)) return std::unexpected(CreatePersistedKeyError::invalid_flags(flags));

    platform::log(LogLevel::trace, kCreatePersistedKeyTarget, "Validating algorithm name: {}", config::log_safe(algorithm_name));
    const auto algorithm = parse_create_algorithm(algorithm_name);
    if (!algorithm) return std::unexpected(CreatePersistedKeyError::of(CreatePersistedKeyError::Kind::UnsupportedAlgorithm));

    // No name and an empty name are different: the first is accepted and leads to a session pair,
    // the second is refused by key_id_refusal.
    if (!name) {
        platform::log(LogLevel::trace, kCreatePersistedKeyTarget, "Key id is NULL");
    } else {
        platform::log(LogLevel::trace, kCreatePersistedKeyTarget, "Validating key id {}", config::log_safe(*name));
        if (auto refusal = key_id_refusal(*name)) {
            platform::log(LogLevel::err, kCreatePersistedKeyTarget, "{}", *refusal);
            return std::unexpected(CreatePersistedKeyError::of(CreatePersistedKeyError::Kind::InvalidKeyId));
        }
    }

    auto compatibility = context.compatibility_mode(provider);
    if (!compatibility) return std::unexpected(CreatePersistedKeyError::open_provider(std::move(compatibility.error())));
    const bool overwrite = (flags & platform::NCRYPT_OVERWRITE_KEY_FLAG) != 0;

    InProgressKey key;
    key.name = name;
    // Unchecked is what remains for a key without a name and for a named overwrite outside
    // compatibility mode; the other paths below replace it. finalize_guard judges the key by this
    // value.
    key.overwrite_mode = OverwriteMode::Unchecked;
    if (name) {
        platform::log(LogLevel::trace, kCreatePersistedKeyTarget, "Creating token key");
        if (*compatibility) {
            auto path = creation_key_file_path(*name);
            if (!path) return std::unexpected(std::move(path.error()));
            // The file is looked at before the HSMs, so without the overwrite flag an existing
            // file answers KeyExists with no HSM search.
            auto file_exists = common::check_for_key_handles_in_file_storage(*path);
            if (!file_exists) return std::unexpected(create_error_from_store(std::move(file_exists.error())));
            if (!overwrite) {
                if (*file_exists) return std::unexpected(CreatePersistedKeyError::of(CreatePersistedKeyError::Kind::KeyExists));
                auto in_hsm = check_if_key_exists_in_hsm(context, provider, name);
                if (!in_hsm) return std::unexpected(std::move(in_hsm.error()));
                if (*in_hsm) return std::unexpected(CreatePersistedKeyError::of(CreatePersistedKeyError::Kind::KeyExists));
                key.overwrite_mode = OverwriteMode::Checked;
            } else {
                // Remembered for finalize_key, where it helps key_file_write_mode choose how the
                // file is written.
                key.key_file_found = *file_exists;
                if (*file_exists) {
                    // The handles are read now so that finalize_key can tell the file seen here
                    // from one written in between, and can remove the objects this file named once
                    // it is replaced.
                    auto handles = common::get_key_handles_from_file_storage(*path);
                    if (!handles) return std::unexpected(create_error_from_store(std::move(handles.error())));
                    key.recorded_private_handle = std::move(handles->private_key_handle);
                    key.recorded_public_handle = std::move(handles->public_key_handle);
                }
                auto in_hsm = check_if_key_exists_in_hsm(context, provider, name);
                if (!in_hsm) return std::unexpected(std::move(in_hsm.error()));
                // Objects under the name without a key file are refused even with the overwrite
                // flag. The opposite case, a file whose objects are gone, passes. With a file
                // present the search result does not matter, but a search that fails still refuses
                // the call.
                if (!*file_exists && *in_hsm) return std::unexpected(CreatePersistedKeyError::inconsistent_key(*name));
                key.overwrite_mode = OverwriteMode::Overwrite;
            }
            // Set in compatibility mode only, and only for a named key; finalize_key passes its
            // presence to the guard as has_path.
            key.key_file_path = path->directory() / path->name();
        } else if (!overwrite) {
            // A named overwrite outside compatibility mode does no search at this point. Older
            // objects of the name are dealt with in finalize_key, after the new pair exists.
            auto in_hsm = check_if_key_exists_in_hsm(context, provider, name);
            if (!in_hsm) return std::unexpected(std::move(in_hsm.error()));
            if (*in_hsm) return std::unexpected(CreatePersistedKeyError::of(CreatePersistedKeyError::Kind::KeyExists));
            key.overwrite_mode = OverwriteMode::Checked;
        }
    }

    platform::log(LogLevel::trace, kCreatePersistedKeyTarget, "Creating new in progress key");
    auto templates = build_key_templates(*algorithm, name);
    key.private_template = std::move(templates.private_template);
    key.public_template = std::move(templates.public_template);
    // The handle is valid together with this provider: finalize_key and delete_key look the record
    // up by both.
    auto handle = context.insert_key(provider, KspKey(std::move(key)));
    if (!handle) return std::unexpected(CreatePersistedKeyError::open_provider(std::move(handle.error())));
    return *handle;
}

// Refusals that need no key pair come first, because after generation each failure also has to
// remove the pair. The record in progress is only read and copied from until the final assignment,
// which is how a failed call leaves it fit for another try.
std::expected<void, FinalizeKeyError> finalize_key(KspContext& context, std::uint64_t provider, std::uint64_t key_handle,
                                                   platform::DWORD flags) {
    using Kind = FinalizeKeyError::Kind;
    platform::log(LogLevel::trace, kFinalizeKeyTarget, "Validating flags: 0x{:08X}", flags);
    switch (check_finalize_flags(flags)) {
        case FinalizeFlags::Invalid: return std::unexpected(FinalizeKeyError::numbered(Kind::InvalidFlags, flags));
        case FinalizeFlags::Unsupported: return std::unexpected(FinalizeKeyError::numbered(Kind::UnsupportedFlags, flags));
        case FinalizeFlags::Accepted: break;
    }

    auto shared = context.get_key(provider, key_handle);
    // Two levels again: a failed lookup means the provider handle is unknown, an empty pointer
    // means the provider is known but the key handle is not.
    if (!shared) return std::unexpected(FinalizeKeyError::invalid_provider_handle());
    if (!*shared) return std::unexpected(FinalizeKeyError::numbered(Kind::InvalidKeyHandle, key_handle));
    // Held until return, also while the HSM generates. A second call on this key waits here and
    // then finds the key finalized; delete_key takes the same mutex. As the lock is declared after
    // shared, the mutex is released before this reference to the record goes.
    std::unique_lock lock((*shared)->mutex);

    platform::log(LogLevel::trace, kFinalizeKeyTarget, "Checking key state");
    // Points into the variant of the record, so it must not be used once a FinalizedKey is
    // assigned at the end. Any other state, Deleted included, is answered with
    // KeyAlreadyFinalized.
    auto* in_progress = std::get_if<InProgressKey>(&(*shared)->key);
    if (in_progress == nullptr) return std::unexpected(FinalizeKeyError::numbered(Kind::KeyAlreadyFinalized, key_handle));

    platform::log(LogLevel::trace, kFinalizeKeyTarget, "Getting key type from attributes");
    const auto key_type = template_key_type(in_progress->private_template);

    auto session = context.get_session(provider);
    if (!session) return std::unexpected(FinalizeKeyError::invalid_provider_handle());
    auto compatibility = context.compatibility_mode(provider);
    if (!compatibility) return std::unexpected(FinalizeKeyError::open_provider(std::move(compatibility.error())));

    const bool named = in_progress->name.has_value();
    const bool has_path = in_progress->key_file_path.has_value();
    // Compares what creation recorded with what the provider's mode requires now, before anything
    // is generated.
    switch (finalize_guard(*compatibility, named, has_path, in_progress->overwrite_mode)) {
        case FinalizeGuard::MissingOverwriteFlag: return std::unexpected(FinalizeKeyError::key_state_not_found("Overwrite Flag"));
        case FinalizeGuard::MissingKeyPath: return std::unexpected(FinalizeKeyError::key_state_not_found("Key Path"));
        case FinalizeGuard::FileMustBeAbsent: {
            // Repeats the check made at creation, since a file may have appeared between the two
            // calls. It spares a needless generation but does not settle the matter: the write
            // below still has to handle EEXIST. The dereference needs finalize_guard to choose
            // this case only when a path is present.
            auto exists = common::key_file_exists(key_file_of(*in_progress->key_file_path));
            if (!exists) {
                return std::unexpected(finalize_error_from_store(
                    common::KeyStoreError(common::KeyStoreError::Kind::FileStorage, std::move(exists.error()))));
            }
            if (*exists) return std::unexpected(FinalizeKeyError::key_exists("File Storage"));
            break;
        }
        case FinalizeGuard::ReplaceFile:  // the file is replaced once the new pair exists
        case FinalizeGuard::None: break;
    }

    // After this check the type is one of two, so the choice of builder below needs no third
    // branch.
    if (!key_type || (*key_type != core::KeyType::Rsa && *key_type != core::KeyType::Ec)) {
        return std::unexpected(FinalizeKeyError::wrapping(Kind::InvalidTemplate,
                                                          core::InnerErrorBox(session::missing_attribute(core::AttributeTag::KeyType))));
    }
    auto builder = *key_type == core::KeyType::Ec ? (*session)->ec_key_pair_builder(std::nullopt)
                                                   : (*session)->rsa_key_pair_builder(std::nullopt);

    platform::log(LogLevel::trace, kFinalizeKeyTarget, "Adding public key attributes");
    // The first attribute the builder's template refuses ends the call. No pair exists yet, so
    // there is nothing to remove.
    for (const auto& attribute : in_progress->public_template) {
        auto added = builder.public_attributes_template().validate_attribute(attribute);
        if (!added) return std::unexpected(FinalizeKeyError::wrapping(Kind::InvalidAttribute, core::InnerErrorBox(std::move(added.error()))));
    }
    platform::log(LogLevel::trace, kFinalizeKeyTarget, "Adding private key attributes");
    for (const auto& attribute : in_progress->private_template) {
        auto added = builder.private_attributes_template().validate_attribute(attribute);
        if (!added) return std::unexpected(FinalizeKeyError::wrapping(Kind::InvalidAttribute, core::InnerErrorBox(std::move(added.error()))));
    }

    platform::log(LogLevel::trace, kFinalizeKeyTarget, "Generating {} key pair in HSM", key_type_name(*key_type));
    // Blocks the calling thread, with the key's mutex held, until the pair exists or generation
    // has failed.
    auto generated = common::block_on([&] { return generate_pair(std::move(builder)); });
    if (!generated) {
        log_runtime_missing(kFinalizeKeyTarget);
        return std::unexpected(FinalizeKeyError::wrapping(Kind::Internal, core::InnerErrorBox(generated.error())));
    }
    if (!*generated) {
        return std::unexpected(FinalizeKeyError::wrapping(Kind::KeyPairGeneration, core::InnerErrorBox(std::move(generated->error()))));
    }
    // The three dereferences open block_on's result, the generation result and the optional. The
    // first two are checked above, and generate_pair fills the third whenever it succeeds.
    session::GeneratedKeyPair pair = std::move(***generated);

    // A half whose masked object no insertion can carry never reaches another HSM, so
    // the key could never be used where availability on several HSMs is required.
    for (const session::HsmKey* half : {&pair.private_key, &pair.public_key}) {
        const auto* persistent = half->persistent();
        // A half without a persistent record or a masked object has no size to judge and passes.
        if (persistent == nullptr || !(*persistent)->masked_object) continue;
        const std::size_t size = (*persistent)->masked_object->size();
        // The limit itself is still allowed. A name that passed kMaxKeyNameBytes can end up beyond
        // it, since that bound counts only the two copies of the name and not the rest of the
        // masked object.
        if (size <= marshaling::kMaxInsertableMaskedObject) continue;
        // Both halves go even if only one is too large, as neither is of use without the other.
        discard_key_pair(*session, pair.private_key, pair.public_key, kFinalizeKeyTarget);
        return std::unexpected(FinalizeKeyError::numbered(Kind::UnreplicableKey, size));
    }

    // An empty result means that no key file is written, and the whole file part below is skipped.
    const auto write_mode =
        key_file_write_mode(*compatibility, named, has_path, in_progress->overwrite_mode, in_progress->key_file_found);
    // What older objects of the name are matched by and what of them stays: this pair.
    const std::vector<std::uint8_t> name_id =
        named ? std::vector<std::uint8_t>(in_progress->name->begin(), in_progress->name->end()) : std::vector<std::uint8_t>{};
    const std::vector<std::uint64_t> keep = {pair.private_key.handle(), pair.public_key.handle()};
    if (write_mode) {
        // The pair exists: a failure from here on removes it again, so no key stays
        // behind that no key file names.
        auto fail = [&](FinalizeKeyError e) -> std::expected<void, FinalizeKeyError> {
            // Works on pair by reference, so it may be called only while the halves are still in
            // place, that is before they are moved into the finalized record.
            discard_key_pair(*session, pair.private_key, pair.public_key, kFinalizeKeyTarget);
            return std::unexpected(std::move(e));
        };
        // Needs a write mode to be given only for a key that has both a name and a path; neither
        // dereference is checked here.
        const common::KeyData record{*in_progress->name, reference_bytes(pair.private_key), reference_bytes(pair.public_key)};
        // Encoded before the file is touched, so a failure here leaves an existing key file as it
        // was.
        auto content = common::encode_key_file(record);
        if (!content) return fail(finalize_error_from_store(common::KeyStoreError(std::move(content.error()))));
        const auto file = key_file_of(*in_progress->key_file_path);
        // Whether the file found at creation was replaced, so its objects go too.
        bool replaced_recorded = false;
        // Starts out as success; the Replace branch only changes it when replacing fails.
        std::expected<void, common::IoError> written;
        if (*write_mode == common::WriteMode::Replace) {
            const common::KeyHandles recorded{in_progress->recorded_private_handle, in_progress->recorded_public_handle};
            auto replaced = common::replace_recorded_key_file(file, *content, recorded);
            if (replaced) {
                replaced_recorded = *replaced;
            } else {
                written = std::unexpected(std::move(replaced.error()));
            }
        } else {
            written = common::write_key_file(file, *content, *write_mode);
        }
        if (!written) {
            // Another caller wrote the file of this name since the key was created: its
            // key stays, and this pair goes.
            if (written.error().os_error() == EEXIST) return fail(FinalizeKeyError::key_exists("File Storage"));
            return fail(finalize_error_from_store(common::KeyStoreError(common::KeyStoreError::Kind::Io, std::move(written.error()))));
        }
        // Old objects go only after the new file is in place. In the reverse order a failed write
        // would leave the old file naming objects that no longer exist.
        if (replaced_recorded) {
            // Holds up to two handles, because the file found at creation may have recorded only
            // one half.
            std::vector<std::vector<std::uint8_t>> replaced;
            if (in_progress->recorded_private_handle) replaced.push_back(*in_progress->recorded_private_handle);
            if (in_progress->recorded_public_handle) replaced.push_back(*in_progress->recorded_public_handle);
            discard_replaced_objects(*session, replaced, name_id, keep, kFinalizeKeyTarget);
        }
    }
    // The new pair has the same Id as the objects being removed, so only the keep list protects it
    // from this search by name.
    if (replaces_objects_by_id(*compatibility, named, in_progress->overwrite_mode)) {
        // Two pairs under one Id would make the name unusable: the old one goes.
        discard_objects_with_id(*session, name_id, keep, kFinalizeKeyTarget);
    }

    // Filled completely before it replaces the record in progress, so the record never holds a
    // half-built key.
    FinalizedKey finalized;
    finalized.key_file_path = in_progress->key_file_path;
    // Kept so that delete_key can later recognize the file as this key's own. They must be read
    // before the two moves below take the halves out of pair.
    if (write_mode) {
        finalized.key_file_private_handle = reference_bytes(pair.private_key);
        finalized.key_file_public_handle = reference_bytes(pair.public_key);
    }
    finalized.private_key = std::move(pair.private_key);
    finalized.public_key = std::move(pair.public_key);
    finalized.key_type = *key_type;
    // Has to run before the assignment below, which destroys the record in progress and its
    // templates.
    record_signature_lengths(finalized, *key_type, in_progress->public_template);
    (*shared)->key = std::move(finalized);
    return {};
}

}  // namespace velmora::ksp
