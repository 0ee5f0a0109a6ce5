/*
 * Turns a key name into a handle in the provider's key table. open_key checks the arguments,
 * fetches the provider's session and mode, and find_finalized_key then picks the search: stored
 * handles in compatibility mode, an Id search otherwise. Both searches end in build_finalized_key,
 * which reads the attributes of the halves found and works out the signature lengths of a private
 * half. The coroutines combine session calls; the plain functions run them through
 * block_on_runtime, so results come back nested: the outer error is that of the run, the inner one
 * that of the operation.
 */
#include "ksp/key_opening.hpp"

#include <tuple>
#include <utility>
#include <vector>

#include "async/join.hpp"
#include "common/key_files.hpp"
#include "config/log_safe.hpp"
#include "core/error_payload.hpp"
#include "ksp/key_access.hpp"
#include "ksp/public_key_blob.hpp"
#include "ksp/rsa_modulus.hpp"
#include "platform/log.hpp"
#include "session/keys/key_errors.hpp"
#include "session/records/key_operation_errors.hpp"
#include "utils/utf16.hpp"

namespace velmora::ksp {

using boost::asio::awaitable;
using core::Attribute;
using core::AttributeTag;
using session::HsmKey;
using Attributes = std::vector<Attribute>;
using OpenKind = OpenKeyErrorKind;

namespace {

using KeySearch = std::expected<std::vector<HsmKey>, session::KeyReferenceError>;
using KeyLookup = std::expected<std::optional<HsmKey>, session::KeyReferenceError>;
using AttributeRead = std::expected<Attributes, session::GetAttributesError>;
using OpenLength = std::expected<std::size_t, OpenKeyError>;

// The kind tells which step failed and the boxed session error keeps the cause. The error is moved
// into the box, so callers hand over one they no longer read.
template <class E>
OpenKeyError open_key_wrapped(OpenKind kind, E error) {
    return OpenKeyError(kind, {core::Field::value(core::InnerErrorBox(std::move(error)))});
}

// The payload is the parameter's name. open_key uses this for an empty key name too, so an empty
// string and a null pointer look the same to the caller.
OpenKeyError open_key_null_argument(const char* parameter) { return OpenKeyError(OpenKind::NullArgument, core::payload(std::string(parameter))); }

// The Id is the name's bytes without a terminator: "ab" searches for the two bytes 0x61 0x62.
// Token set to true narrows the match to token objects, so a session object with the same Id does
// not count.
Attributes search_template(const std::string& name, core::ObjectClass object_class) {
    return {Attribute::of<AttributeTag::Id>(std::vector<std::uint8_t>(name.begin(), name.end())),
            Attribute::of<AttributeTag::ObjectClass>(object_class), Attribute::of<AttributeTag::Token>(true)};
}

// The session comes in by value so that the coroutine frame keeps it alive while the searches are
// pending. The results keep the argument order, private first, which the caller's structured
// binding relies on.
awaitable<std::tuple<KeySearch, KeySearch>> search_both_halves(std::shared_ptr<session::ProviderSession> session,
                                                               Attributes private_template, Attributes public_template) {
    co_return co_await async::join(session->find_keys(std::move(private_template)),
                                   session->find_keys(std::move(public_template)));
}

// An absent handle is a success with no key, answered without a call to the session; the same
// empty result stands for a handle that finds no object.
awaitable<KeyLookup> lookup_handle(std::shared_ptr<session::ProviderSession> session,
                                   std::optional<std::vector<std::uint8_t>> handle) {
    if (!handle) co_return std::optional<HsmKey>{};
    co_return co_await session->find_key_by_handle(std::move(*handle));
}

awaitable<std::tuple<KeyLookup, KeyLookup>> lookup_both_handles(std::shared_ptr<session::ProviderSession> session,
                                                                std::vector<std::uint8_t> private_handle,
                                                                std::vector<std::uint8_t> public_handle) {
    co_return co_await async::join(session->find_key_by_handle(std::move(private_handle)),
                                   session->find_key_by_handle(std::move(public_handle)));
}

// Neither call moves `session`: both need it, and C++ does not fix the order in which the two
// arguments are evaluated, so a move in one could leave the other with a null pointer.
awaitable<std::tuple<AttributeRead, AttributeRead>> read_both(std::shared_ptr<session::ProviderSession> session,
                                                               HsmKey private_key, HsmKey public_key) {
    co_return co_await async::join(read_key_attributes(session, std::move(private_key)),
                                   read_key_attributes(session, std::move(public_key)));
}

// The streams are given up without data: the result receiver first, so the operation's
// final step finds nobody waiting and never reaches an HSM.
template <class Out, class Err, class In>
awaitable<std::expected<std::size_t, Err>> final_length_without_data(session::MessageStreams<Out, Err, In> streams) {
    // The length is asked for while both ends of the streams are still held. Each block below
    // moves one end into a local that dies at the closing brace, which fixes the order of release;
    // left to the parameter's destructor, the order would follow the member layout instead.
    auto length = co_await streams.request_expected_length(0, true);
    { auto receiver = std::move(streams.result_receiver); }
    { auto sender = std::move(streams.data_sender); }
    // A failed request takes the same way out, so the streams are released in the same order
    // before the error reaches the caller.
    co_return length;
}

// Sets up a signing operation just to ask how long its signature would be; no data is sent. A
// setup that fails and a length query that fails get different kinds, so the caller can tell them
// apart.
awaitable<OpenLength> ecdsa_signature_length(std::shared_ptr<session::ProviderSession> session, HsmKey private_key) {
    auto streams = co_await session->ecdsa_sign_with_no_digest(std::move(private_key), std::nullopt);
    if (!streams) co_return std::unexpected(open_key_wrapped(OpenKind::EcdsaSignSetup, std::move(streams.error())));
    auto length = co_await final_length_without_data(std::move(*streams));
    if (!length) co_return std::unexpected(open_key_wrapped(OpenKind::EcdsaSignatureLength, std::move(length.error())));
    co_return *length;
}

// The same probe for PKCS#1. An RSA signature is as long as the modulus, 256 bytes for a 2048-bit
// key, and build_finalized_key puts the modulus length in place of this answer when the setup does
// not look at the key.
awaitable<OpenLength> rsa_pkcs1_signature_length(std::shared_ptr<session::ProviderSession> session, HsmKey private_key) {
    auto streams = co_await session->rsa_pkcs_sign(std::move(private_key), std::nullopt, std::nullopt);
    if (!streams) co_return std::unexpected(open_key_wrapped(OpenKind::RsaPkcs1SignSetup, std::move(streams.error())));
    auto length = co_await final_length_without_data(std::move(*streams));
    if (!length) co_return std::unexpected(open_key_wrapped(OpenKind::RsaPkcs1SignatureLength, std::move(length.error())));
    co_return *length;
}

awaitable<OpenLength> rsa_pss_signature_length(std::shared_ptr<session::ProviderSession> session, HsmKey private_key) {
    // The hash and the other parameters only serve to set up the operation: an RSA signature has
    // the length of the modulus whichever of them are used.
    auto streams = co_await session->rsa_pss_sign_no_digest(std::move(private_key), 64, core::HashAlgorithm::Sha512,
                                                            std::nullopt);
    if (!streams) co_return std::unexpected(open_key_wrapped(OpenKind::RsaPssSignSetup, std::move(streams.error())));
    auto length = co_await final_length_without_data(std::move(*streams));
    if (!length) co_return std::unexpected(open_key_wrapped(OpenKind::RsaPssSignatureLength, std::move(length.error())));
    co_return *length;
}

// Each probe takes the key by value and gets its own copy, so the two can run joined without
// sharing it. Both run even if one fails; the caller looks at the PKCS#1 result first.
awaitable<std::tuple<OpenLength, OpenLength>> rsa_signature_lengths(std::shared_ptr<session::ProviderSession> session,
                                                            HsmKey private_key) {
    co_return co_await async::join(rsa_pkcs1_signature_length(session, private_key),
                                   rsa_pss_signature_length(session, private_key));
}

// On success at least one half of the pair is set. One private and no public object gives the
// private half alone; none of either is KeyNotFound; two private and one public is
// MultipleKeysFound.
std::expected<std::pair<std::optional<HsmKey>, std::optional<HsmKey>>, OpenKeyError> find_keys_in_hsm(
    const std::shared_ptr<session::ProviderSession>& session, const std::string& name) {
    platform::log(platform::LogLevel::trace, kOpenKeyTarget, "finding keys in hsm");
    auto found = block_on_runtime<OpenKeyError>(
        kOpenKeyTarget, [&] {
            // Both templates are built from `name` and handed over by value, so the coroutine
            // holds no reference to this function's locals.
            return search_both_halves(session, search_template(name, core::ObjectClass::PrivateKey),
                                      search_template(name, core::ObjectClass::PublicKey));
        });
    if (!found) return std::unexpected(std::move(found.error()));
    auto& [private_found, public_found] = *found;
    // When both searches fail, the private one's error is the one reported.
    if (!private_found) return std::unexpected(open_key_wrapped(OpenKind::FindKey, std::move(private_found.error())));
    if (!public_found) return std::unexpected(open_key_wrapped(OpenKind::FindKey, std::move(public_found.error())));
    if (private_found->empty() && public_found->empty()) return std::unexpected(OpenKeyError(OpenKind::KeyNotFound));
    // An Id shared by two objects of one class gives no ground for choosing between them, so the
    // open fails rather than taking the first. One private and one public object are the normal
    // pair and pass.
    if (private_found->size() > 1 || public_found->size() > 1) return std::unexpected(OpenKeyError(OpenKind::MultipleKeysFound));
    std::optional<HsmKey> private_key;
    std::optional<HsmKey> public_key;
    if (!private_found->empty()) private_key = std::move(private_found->front());
    if (!public_found->empty()) public_key = std::move(public_found->front());
    return std::pair{std::move(private_key), std::move(public_key)};
}

// The steps go from the name to a path, to the file's handles, to the HSM objects behind them, and
// each one returns its own error before the next starts. One handle in the file is enough to go
// on.
std::expected<FinalizedKey, OpenKeyError> find_keys_in_file_storage(
    const std::shared_ptr<session::ProviderSession>& session, const std::string& name) {
    using StoreKind = common::KeyStoreError::Kind;
    platform::log(platform::LogLevel::trace, kOpenKeyTarget, "Finding keys in file storage");
    // A name that is not a plain file name has no file, and no path outside the key
    // directory is ever tried.
    if (!common::is_plain_key_file_name(name)) return std::unexpected(OpenKeyError(OpenKind::InvalidKeyFilePath));
    auto path = common::build_key_file_path(name);
    if (!path) return std::unexpected(key_store_io_error<OpenKeyError>(kOpenKeyTarget, StoreKind::FileStorage, std::move(path.error())));
    auto exists = common::check_for_key_handles_in_file_storage(*path);
    if (!exists) return std::unexpected(key_store_error<OpenKeyError>(kOpenKeyTarget, std::move(exists.error())));
    // A missing file gets the same kind as a name that is no plain file name.
    if (!*exists) return std::unexpected(OpenKeyError(OpenKind::InvalidKeyFilePath));
    auto handles = common::get_key_handles_from_file_storage(*path);
    if (!handles) return std::unexpected(key_store_error<OpenKeyError>(kOpenKeyTarget, std::move(handles.error())));
    // This is a file that lists no handle at all. Handles that are listed but find no object end
    // as KeyNotFound in build_finalized_key instead.
    if (!handles->private_key_handle && !handles->public_key_handle) return std::unexpected(OpenKeyError(OpenKind::NoKeyHandles));

    std::optional<HsmKey> private_key;
    std::optional<HsmKey> public_key;
    // With both handles present the lookups are joined in one run. The handle bytes go in as
    // copies, because the originals are still needed for the record at the end.
    if (handles->private_key_handle && handles->public_key_handle) {
        auto found = block_on_runtime<OpenKeyError>(
            kOpenKeyTarget,
            [&] { return lookup_both_handles(session, *handles->private_key_handle, *handles->public_key_handle); });
        if (!found) return std::unexpected(std::move(found.error()));
        auto& [private_found, public_found] = *found;
        if (!private_found) return std::unexpected(open_key_wrapped(OpenKind::FindKey, std::move(private_found.error())));
        if (!public_found) return std::unexpected(open_key_wrapped(OpenKind::FindKey, std::move(public_found.error())));
        // The value moved here may itself be empty, when the lookup succeeded but found no object.
        // The other half alone still makes a key; if both are empty, build_finalized_key answers
        // KeyNotFound.
        private_key = std::move(*private_found);
        public_key = std::move(*public_found);
    } else {
        // Exactly one slot is set here: none was refused above and both took the other branch. The
        // loop skips the empty one, and comparing the slot's address decides which half the result
        // belongs to.
        for (auto* slot : {&handles->private_key_handle, &handles->public_key_handle}) {
            if (!*slot) continue;
            auto found = block_on_runtime<OpenKeyError>(kOpenKeyTarget, [&] { return lookup_handle(session, *slot); });
            if (!found) return std::unexpected(std::move(found.error()));
            // `found` has three layers: the run, the lookup and the optional key. The first two
            // are errors; an empty optional is stored as it is.
            if (!*found) return std::unexpected(open_key_wrapped(OpenKind::FindKey, std::move(found->error())));
            (slot == &handles->private_key_handle ? private_key : public_key) = std::move(**found);
        }
    }
    std::filesystem::path file = path->directory() / path->name();
    // Passing the file together with the name is what switches on the ownership check in
    // build_finalized_key.
    auto key = build_finalized_key(session, std::move(private_key), std::move(public_key), std::move(file), name);
    // The record gets the handles as the file listed them, even one whose object was not found.
    // They are moved only now, since the lookups above read them.
    if (key) {
        key->key_file_private_handle = std::move(handles->private_key_handle);
        key->key_file_public_handle = std::move(handles->public_key_handle);
    }
    return key;
}

// The key file names this object for this key: its Id is the name and, for the private
// handle, it is a private key.
bool matches_key_file(const Attributes& attributes, const std::string& name, bool private_half) {
    const auto* id = first_attribute<AttributeTag::Id>(attributes);
    // An object without an Id does not match. The whole value is compared, length included: the Id
    // "key1" does not match the name "key".
    if (id == nullptr || std::string(id->begin(), id->end()) != name) return false;
    if (!private_half) return true;
    const auto* object_class = first_attribute<AttributeTag::ObjectClass>(attributes);
    // A missing ObjectClass counts as a mismatch for the private handle, while a public handle has
    // already passed on its Id alone.
    return object_class != nullptr && *object_class == core::ObjectClass::PrivateKey;
}

}  // namespace

// Both searches finish here. The halves are copied into the attribute reads and length probes and
// moved into the record last, so every early return leaves without a half-filled record reaching
// the caller.
std::expected<FinalizedKey, OpenKeyError> build_finalized_key(const std::shared_ptr<session::ProviderSession>& session,
                                                              std::optional<HsmKey> private_key,
                                                              std::optional<HsmKey> public_key,
                                                              std::optional<std::filesystem::path> key_file_path,
                                                              std::optional<std::string> key_name) {
    // Everything below relies on at least one half being set, above all the dereferences that fall
    // back to the public one.
    if (!private_key && !public_key) return std::unexpected(OpenKeyError(OpenKind::KeyNotFound));

    std::optional<Attributes> private_attributes;
    std::optional<Attributes> public_attributes;
    if (private_key && public_key) {
        auto read = block_on_runtime<OpenKeyError>(kOpenKeyTarget,
            [&] { return read_both(session, *private_key, *public_key); });
        if (!read) return std::unexpected(std::move(read.error()));
        auto& [private_read, public_read] = *read;
        if (!private_read) return std::unexpected(open_key_wrapped(OpenKind::GetAttributes, std::move(private_read.error())));
        if (!public_read) return std::unexpected(open_key_wrapped(OpenKind::GetAttributes, std::move(public_read.error())));
        private_attributes = std::move(*private_read);
        public_attributes = std::move(*public_read);
    } else {
        // Just one half is set in this branch, so the fallback to `*public_key` cannot hit an
        // empty optional. The attributes go to the side they were read from, which keeps
        // private_attributes set exactly when private_key is.
        auto read = block_on_runtime<OpenKeyError>(
            kOpenKeyTarget, [&] { return read_key_attributes(session, private_key ? *private_key : *public_key); });
        if (!read) return std::unexpected(std::move(read.error()));
        if (!*read) return std::unexpected(open_key_wrapped(OpenKind::GetAttributes, std::move(read->error())));
        (private_key ? private_attributes : public_attributes) = std::move(**read);
    }

    // The Id search passes neither value and skips this, because its templates already asked for
    // the name and the class. Handles from a file prove neither, so the objects' own attributes
    // have to.
    if (key_file_path && key_name) {
        // An absent half counts as matching. As one half is present, at least one real comparison
        // takes place; a single mismatch rejects the whole key.
        const bool private_ok = !private_attributes || matches_key_file(*private_attributes, *key_name, true);
        const bool public_ok = !public_attributes || matches_key_file(*public_attributes, *key_name, false);
        if (!private_ok || !public_ok) {
            // The caller gets KeyNotFound, as for a key that does not exist, so this line is what
            // tells the two cases apart.
            platform::log(platform::LogLevel::warn, kOpenKeyTarget,
                          "Key file {} names HSM objects that are not the key's own", config::log_safe(*key_name));
            return std::unexpected(OpenKeyError(OpenKind::KeyNotFound));
        }
    }

    // The private half's attributes are preferred when both were read; the key type and the probes
    // below follow them.
    const Attributes& chosen = private_attributes ? *private_attributes : *public_attributes;
    FinalizedKey key;
    // Without a KeyType attribute the field keeps its initial value and no error is raised.
    if (const auto* type = first_attribute<AttributeTag::KeyType>(chosen)) key.key_type = *type;

    // Lengths are worked out only with a private half, since a public key alone cannot sign. A
    // failed probe fails the open.
    if (private_key && key.key_type == core::KeyType::Ec) {
        auto length = block_on_runtime<OpenKeyError>(kOpenKeyTarget,
            [&] { return ecdsa_signature_length(session, *private_key); });
        if (!length) return std::unexpected(std::move(length.error()));
        if (!*length) return std::unexpected(std::move(length->error()));
        key.ecdsa_signature_length = **length;
    } else if (private_key && key.key_type == core::KeyType::Rsa) {
        auto lengths = block_on_runtime<OpenKeyError>(kOpenKeyTarget,
            [&] { return rsa_signature_lengths(session, *private_key); });
        if (!lengths) return std::unexpected(std::move(lengths.error()));
        auto& [pkcs1, pss] = *lengths;
        if (!pkcs1) return std::unexpected(std::move(pkcs1.error()));
        if (!pss) return std::unexpected(std::move(pss.error()));
        key.rsa_pkcs1_signature_length = *pkcs1;
        key.rsa_pss_signature_length = *pss;
        // Unprobed, the calculators answer 512 whatever the key: its modulus is the length.
        if (!rsa_setup_probes_modulus(session)) {
            // private_attributes is set here because private_key is. For a 2048-bit key the
            // modulus has 256 bytes, so both lengths go from 512 to 256; if no modulus length can
            // be read, the probed values stay.
            if (const auto modulus = rsa_modulus_length(*private_attributes)) {
                key.rsa_pkcs1_signature_length = *modulus;
                key.rsa_pss_signature_length = *modulus;
            }
        }
    }
    // The moves come last: the file check reads the name, and the probes read the private key
    // through references to these parameters.
    key.key_file_path = std::move(key_file_path);
    key.key_name = std::move(key_name);
    key.private_key = std::move(private_key);
    key.public_key = std::move(public_key);
    return key;
}

std::expected<FinalizedKey, OpenKeyError> find_finalized_key(const std::shared_ptr<session::ProviderSession>& session,
                                                             bool compatibility_mode, const std::string& name) {
    if (compatibility_mode) return find_keys_in_file_storage(session, name);
    auto halves = find_keys_in_hsm(session, name);
    if (!halves) return std::unexpected(std::move(halves.error()));
    // The two empty values leave the record without a key file and without a name, and so without
    // the file check.
    return build_finalized_key(session, std::move(halves->first), std::move(halves->second), std::nullopt, std::nullopt);
}

std::expected<std::uint64_t, OpenKeyError> open_key(KspContext& context, std::uint64_t provider,
                                                    const char16_t* key_name, bool has_output) {
    // The order of the checks decides which error a call with several bad arguments gets: a bad
    // provider handle hides a null name, and a null name hides a missing output.
    if (!context.validate_provider(provider)) return std::unexpected(OpenKeyError(OpenKind::InvalidHandle));
    platform::log(platform::LogLevel::trace, kOpenKeyTarget, "provider handle validated");
    if (key_name == nullptr) return std::unexpected(open_key_null_argument("pszKeyName"));
    // Checked before any HSM work, so a call that could not receive the handle does not search for
    // the key.
    if (!has_output) return std::unexpected(open_key_null_argument("phKey"));
    auto name = utils::pcwstr_to_string(key_name);
    if (!name) return std::unexpected(OpenKeyError(OpenKind::StringConversion, {wide_string_field(name.error())}));
    if (name->empty()) return std::unexpected(open_key_null_argument("pszKeyName"));

    auto session = context.get_session(provider);
    if (!session) return std::unexpected(open_key_wrapped(OpenKind::OpenProvider, std::move(session.error())));
    auto compatibility_mode = context.compatibility_mode(provider);
    if (!compatibility_mode) return std::unexpected(open_key_wrapped(OpenKind::OpenProvider, std::move(compatibility_mode.error())));

    auto key = find_finalized_key(*session, *compatibility_mode, *name);
    if (!key) return std::unexpected(std::move(key.error()));
    // The record enters the table only once it is complete, so an open that fails earlier adds no
    // entry. The table takes over the key, and the handle it returns is what the caller works
    // with.
    auto handle = context.insert_key(provider, KspKey(std::move(*key)));
    if (!handle) return std::unexpected(open_key_wrapped(OpenKind::OpenProvider, std::move(handle.error())));
    return *handle;
}

}  // namespace velmora::ksp
