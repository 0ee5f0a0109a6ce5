/*
 * Lists keys one per call. enum_keys checks its arguments, and when the caller's state is null it
 * gathers candidates from the key files (compatibility mode) or straight from the HSMs and hands
 * them to the BufferRegistry under a new state. next_key_name then takes candidates back out of
 * that state, reads their attributes and passes over those without a usable name, type or curve,
 * until one can be returned as a registered record. The registry holds what lasts between calls:
 * remaining keys, owner session, key file names and names already returned. The owner and the file
 * names must be in place before next_key_name sees a new state.
 */
#include "ksp/key_enumeration.hpp"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "common/key_files.hpp"
#include "config/log_safe.hpp"
#include "core/error_payload.hpp"
#include "ksp/buffer_registry.hpp"
#include "ksp/key_access.hpp"
#include "ksp/public_key_blob.hpp"
#include "platform/log.hpp"
#include "session/keys/key_errors.hpp"
#include "utils/utf16.hpp"

namespace velmora::ksp {

using boost::asio::awaitable;
using core::Attribute;
using core::AttributeTag;
using session::HsmKey;
using namespace platform;
using EnumKind = EnumKeysErrorKind;

namespace {

using KeyFileNames = std::map<std::vector<std::uint8_t>, std::string>;

// What a new state starts from. Keys are taken from the back, so the private keys placed first are
// examined after the public ones.
struct Candidates {
    std::vector<HsmKey> keys;
    // Handle bytes to key file name, filled in compatibility mode and left empty when the HSMs are
    // searched directly.
    KeyFileNames key_file_names;
};

// Boxes a lower-layer error as the one field of the given kind, keeping the error object itself
// rather than just its text.
template <class E>
EnumKeysError enum_wrapped(EnumKind kind, E error) {
    return EnumKeysError(kind, {core::Field::value(core::InnerErrorBox(std::move(error)))});
}

// The handle's bytes for log lines, comma-separated in brackets: bytes 1, 2 and 255 give "[1, 2,
// 255]".
std::string reference_text(const HsmKey& key) {
    return fmt::format("[{}]", fmt::join(session::handle_to_bytes(key.handle()), ", "));
}

// The session is taken by value so that the coroutine's frame holds its own reference while it is
// suspended.
awaitable<std::expected<std::vector<HsmKey>, session::KeyReferenceError>> keys_of_class(
    std::shared_ptr<session::ProviderSession> session, core::ObjectClass object_class) {
    std::vector<Attribute> search{Attribute::of<AttributeTag::ObjectClass>(object_class)};
    co_return co_await session->find_keys(std::move(search));
}

// Both arguments are by value, so the frame owns them across suspension. An empty optional in the
// result means that no key was found for the handle, which is not an error.
awaitable<std::expected<std::optional<HsmKey>, session::KeyReferenceError>> key_by_handle(
    std::shared_ptr<session::ProviderSession> session, std::vector<std::uint8_t> handle) {
    co_return co_await session->find_key_by_handle(std::move(handle));
}

// One search per object class; a failure in either discards what was already found and ends the
// call.
std::expected<Candidates, EnumKeysError> keys_on_hsms(const std::shared_ptr<session::ProviderSession>& session) {
    Candidates out;
    for (auto object_class : {core::ObjectClass::PrivateKey, core::ObjectClass::PublicKey}) {
        if (object_class == core::ObjectClass::PrivateKey) {
            log(LogLevel::trace, kEnumKeysTarget, "Finding private keys in HSM");
        } else {
            log(LogLevel::trace, kEnumKeysTarget, "Finding public keys in HSM");
        }
        auto found = block_on_runtime<EnumKeysError>(kEnumKeysTarget,
            [&] { return keys_of_class(session, object_class); });
        // Two layers of result: the outer one is a failure to run the coroutine, already an
        // EnumKeysError; the inner one is the lookup's own error and still has to be wrapped as
        // KeyLookup.
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) return std::unexpected(enum_wrapped(EnumKind::KeyLookup, std::move(found->error())));
        for (auto& key : **found) out.keys.push_back(std::move(key));
    }
    return out;
}

// A key file that cannot be read or decoded is passed over with a WARN: one bad file
// does not hide every other key.
std::expected<Candidates, EnumKeysError> keys_of_key_files(const std::shared_ptr<session::ProviderSession>& session) {
    using StoreKind = common::KeyStoreError::Kind;
    auto names = common::list_key_file_names();
    // A missing directory lists no files; any other failure to list it ends the call.
    if (!names) return std::unexpected(key_store_io_error<EnumKeysError>(kEnumKeysTarget, StoreKind::Io, std::move(names.error())));
    // Kept apart while the files are walked, so that the private keys of all files end up ahead of
    // the public ones, the same order keys_on_hsms gives.
    std::vector<HsmKey> private_keys;
    std::vector<HsmKey> public_keys;
    KeyFileNames key_file_names;
    for (const auto& file : *names) {
        auto path = common::build_key_file_path(file);
        // Unlike a file that cannot be read or decoded, a name no path can be built for ends the
        // whole call.
        if (!path) {
            return std::unexpected(key_store_io_error<EnumKeysError>(kEnumKeysTarget, StoreKind::FileStorage, std::move(path.error())));
        }
        auto handles = common::get_key_handles_from_file_storage(*path);
        if (!handles) {
            log(LogLevel::warn, kEnumKeysTarget, "Skipping key file {}: {}", config::log_safe(file),
                config::log_safe(handles.error().display()));
            continue;
        }
        // Stands in for a missing handle, which the trace line then shows as empty brackets.
        const std::vector<std::uint8_t> none;
        log(LogLevel::trace, kEnumKeysTarget, "keyfile : {} private handle [{}]  public handle [{}]", config::log_safe(file),
            fmt::join(handles->private_key_handle.value_or(none), ", "),
            fmt::join(handles->public_key_handle.value_or(none), ", "));
        // A file may name one half, both or neither; an absent half is skipped without a lookup.
        for (auto* slot : {&handles->private_key_handle, &handles->public_key_handle}) {
            if (!*slot) continue;
            auto found = block_on_runtime<EnumKeysError>(kEnumKeysTarget,
                [&] { return key_by_handle(session, **slot); });
            if (!found) return std::unexpected(std::move(found.error()));
            if (!*found) return std::unexpected(enum_wrapped(EnumKind::KeyLookup, std::move(found->error())));
            // The file names a key the session does not find: that half is passed over and the
            // other is still tried.
            if (!**found) continue;
            // listed_name looks the name up by the found key's own handle bytes, so those must
            // equal the bytes stored here. If files a and b both name handle 7, the key is queued
            // twice but the map keeps b, the later one; both entries resolve to b, and once one is
            // returned the other is skipped as already seen.
            key_file_names.insert_or_assign(**slot, file);
            (slot == &handles->private_key_handle ? private_keys : public_keys).push_back(std::move(***found));
        }
    }
    Candidates out{std::move(private_keys), std::move(key_file_names)};
    for (auto& key : public_keys) out.keys.push_back(std::move(key));
    return out;
}

// The name the key is listed under, or nothing (with the TRACE line saying why).
std::optional<std::string> listed_name(const void* state, const HsmKey& key, const std::vector<Attribute>& attributes,
                                       bool compatibility_mode) {
    std::string name;
    if (compatibility_mode) {
        // The name is the key file's, not the key's Id attribute, which compatibility mode does
        // not consult here.
        const auto bytes = session::handle_to_bytes(key.handle());
        auto file = BufferRegistry::instance().enum_key_file_name(state, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        if (!file) {
            log(LogLevel::trace, kEnumKeysTarget, "Compat Mode: Attribute ID is not set for the key reference {}", reference_text(key));
            return std::nullopt;
        }
        name = std::move(*file);
    } else {
        const auto* id = first_attribute<AttributeTag::Id>(attributes);
        // An empty Id counts as no Id, otherwise the key would be listed under an empty name.
        if (id == nullptr || id->empty()) {
            log(LogLevel::trace, kEnumKeysTarget, "Non Compat Mode: Attribute ID is not set for the key reference {}",
                reference_text(key));
            return std::nullopt;
        }
        name.assign(id->begin(), id->end());
    }
    // Checked before the name is widened to UTF-16 for the record; a binary Id that is not UTF-8
    // costs its own key its place in the list, not the whole enumeration.
    if (!utils::is_valid_utf8(name)) {
        log(LogLevel::trace, kEnumKeysTarget, "Unable to convert to a string from utf-8 {}", reference_text(key));
        return std::nullopt;
    }
    // This just asks. The name is marked by next_key_name once the key is sure to be returned.
    if (BufferRegistry::instance().enum_name_seen(state, name)) {
        log(LogLevel::trace, kEnumKeysTarget, "ID already exists, skipping public key ID (String){} , {}", config::log_safe(name),
            reference_text(key));
        return std::nullopt;
    }
    return name;
}

// The name record handed to the caller, registered so that freeing it frees its name.
NCryptKeyName* key_name_record(const std::string& name, const char16_t* algorithm) {
    // Lengths differ in unit below: allocate and release take bytes, two per UTF-16 unit, while
    // register_wide_buffer takes units. With units.size() at 4, the text buffer is 8 bytes.
    const std::u16string units = utils::str_to_wide_nul(name);
    auto& registry = BufferRegistry::instance();
    void* text = BufferRegistry::allocate(units.size() * 2, 2);
    void* record = BufferRegistry::allocate(sizeof(NCryptKeyName), alignof(NCryptKeyName));
    // Neither block is registered yet, so whichever allocation succeeded has to be released by
    // hand before throwing.
    if (text == nullptr || record == nullptr) {
        if (text != nullptr) BufferRegistry::release(text, units.size() * 2, 2);
        if (record != nullptr) BufferRegistry::release(record, sizeof(NCryptKeyName), alignof(NCryptKeyName));
        throw std::bad_alloc();
    }
    std::memcpy(text, units.data(), units.size() * 2);
    auto* out = static_cast<NCryptKeyName*>(record);
    out->pszName = static_cast<char16_t*>(text);
    // Points at the BCRYPT string constant, which has static storage and is not part of what is
    // allocated here; the cast is there because the field's type is not const.
    out->pszAlgid = const_cast<char16_t*>(algorithm);
    out->dwLegacyKeySpec = 0;
    out->dwFlags = 0;
    registry.register_wide_buffer(text, units.size());
    registry.register_key_name_record(record);
    return out;
}

// Each pass removes a key from the state, so a key whose attributes could not be read is not tried
// again: the next call goes on with the one after it.
std::expected<void, EnumKeysError> next_key_name(const std::shared_ptr<session::ProviderSession>& session,
                                                 const void* state, bool compatibility_mode, NCryptKeyName** key_name) {
    auto& registry = BufferRegistry::instance();
    const std::shared_ptr<const void> owner = session;
    for (;;) {
        // Tested on every pass, since reading attributes blocks between passes. A state created
        // under another session is refused with the same error as an unknown one, and *key_name is
        // not touched.
        if (!registry.enum_state_exists(state) || !registry.enum_state_owned_by(state, owner)) {
            return std::unexpected(EnumKeysError(EnumKind::InvalidParameters));
        }
        log(LogLevel::trace, kEnumKeysTarget, "Valid enum state: continuing iteration");
        *key_name = nullptr;
        // An empty state is the normal end of the listing. The state is not freed here.
        auto key = registry.take_last_enum_key(state);
        if (!key) return std::unexpected(EnumKeysError(EnumKind::NoMoreItems));

        log(LogLevel::trace, kEnumKeysTarget, "Getting key attributes");
        auto read = block_on_runtime<EnumKeysError>(kEnumKeysTarget,
            [&] { return read_key_attributes(session, *key); });
        if (!read) return std::unexpected(std::move(read.error()));
        if (!*read) return std::unexpected(internal_key_error<EnumKeysError>(std::move(read->error())));
        const auto& attributes = **read;
        log(LogLevel::trace, kEnumKeysTarget, "Validating key id for key reference: {}", reference_text(*key));

        // Two halves sharing the Id "abc" give one entry: the first returned marks the name, and
        // the second gets no name here and is passed over.
        auto name = listed_name(state, *key, attributes, compatibility_mode);
        if (!name) continue;
        log(LogLevel::trace, kEnumKeysTarget, "Validating key type");
        const auto* type = first_attribute<AttributeTag::KeyType>(attributes);
        if (type == nullptr) continue;
        log(LogLevel::trace, kEnumKeysTarget, "Getting algorithm id for key type: {}", core::name_of(*type));
        const char16_t* algorithm = enum_algorithm_id(attributes);
        if (algorithm == nullptr) continue;

        // Recorded only now: a half passed over for its type or curve hides nothing.
        registry.mark_enum_name_seen(state, *name);
        *key_name = key_name_record(*name, algorithm);
        return {};
    }
}

}  // namespace

const char16_t* enum_algorithm_id(std::span<const Attribute> attributes) {
    const auto* type = first_attribute<AttributeTag::KeyType>(attributes);
    if (type == nullptr) return nullptr;
    // RSA needs no further attribute; an EC key must also carry parameters that decode to a curve.
    if (*type == core::KeyType::Rsa) return BCRYPT_RSA_ALGORITHM;
    if (*type != core::KeyType::Ec) return nullptr;
    const auto* params = first_attribute<AttributeTag::EcParams>(attributes);
    if (params == nullptr) return nullptr;
    const auto curve = encoding::ec_curve_from_oid_der(*params);
    if (!curve) return nullptr;
    // Every EC key on these curves gets the ECDSA name: its permitted uses are not looked at.
    switch (*curve) {
        case encoding::CurveId::Prime256v1: return BCRYPT_ECDSA_P256_ALGORITHM;
        case encoding::CurveId::Secp384r1: return BCRYPT_ECDSA_P384_ALGORITHM;
        case encoding::CurveId::Secp521r1: return BCRYPT_ECDSA_P521_ALGORITHM;
        default: return nullptr;
    }
}

// The pointers are checked before the provider handle, so a null argument is reported even when
// the handle is bad too.
std::expected<void, EnumKeysError> enum_keys(KspContext& context, std::uint64_t provider, NCryptKeyName** key_name,
                                             void** state) {
    if (key_name == nullptr) return std::unexpected(EnumKeysError(EnumKind::NullArgument, core::payload(std::string("ppKeyName"))));
    if (state == nullptr) return std::unexpected(EnumKeysError(EnumKind::NullArgument, core::payload(std::string("ppEnumState"))));
    auto session = context.get_session(provider);
    if (!session) return std::unexpected(EnumKeysError(EnumKind::InvalidProviderHandle));
    auto compatibility_mode = context.compatibility_mode(provider);
    if (!compatibility_mode) {
        return std::unexpected(EnumKeysError(EnumKind::OpenProvider, {core::Field::value(core::InnerErrorBox(std::move(compatibility_mode.error())))}));
    }

    // A null state starts a listing; any other value is taken as a running one and checked by
    // next_key_name.
    if (*state == nullptr) {
        log(LogLevel::trace, kEnumKeysTarget, "Received null enum state, starting iteration");
        auto candidates = *compatibility_mode ? keys_of_key_files(*session) : keys_on_hsms(*session);
        if (!candidates) return std::unexpected(std::move(candidates.error()));
        auto& registry = BufferRegistry::instance();
        void* created = registry.create_enum_state(std::move(candidates->keys));
        // Without the owner, next_key_name would refuse the state; without the file names,
        // compatibility mode would pass over every key.
        registry.set_enum_state_owner(created, std::shared_ptr<const void>(*session));
        registry.set_enum_key_file_names(created, std::move(candidates->key_file_names));
        *state = created;
    }
    // The starting call returns a name too. With no candidates it answers NoMoreItems, and the
    // caller still holds the new state.
    return next_key_name(*session, *state, *compatibility_mode, key_name);
}

}  // namespace velmora::ksp
