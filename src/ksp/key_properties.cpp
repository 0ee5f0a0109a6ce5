/*
 * Reads and changes a key's named properties through its record in the provider's key table. Both
 * functions check their arguments, find the record and take its mutex before asking which state
 * the key is in: deleted, in progress or finalized. A key in progress is read from and changed in
 * its two attribute templates; a finalized one is read from the HSM and takes no changes. Reads
 * share the lock, while a change holds it alone.
 */
#include "ksp/key_properties.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <variant>

#include "config/log_safe.hpp"
#include "core/error_payload.hpp"
#include "ksp/key_access.hpp"
#include "ksp/key_property_values.hpp"
#include "platform/log.hpp"
#include "utils/utf16.hpp"

namespace velmora::ksp {

using namespace platform;
using GK = GetKeyPropertyErrorKind;
using SK = SetKeyPropertyErrorKind;

namespace {

// The limit is inclusive: both functions compare with `>`, so a name of exactly this length
// passes.
constexpr std::size_t kMaxPropertyName = NCRYPT_MAX_PROPERTY_NAME;

// Serves for a handle the table does not know and for a key already marked deleted, so the caller
// sees the same error for both.
GetKeyPropertyError property_invalid_key(std::uint64_t key) {
    return GetKeyPropertyError(GK::InvalidKeyHandle, core::payload(key));
}
SetKeyPropertyError invalid_set_key(std::uint64_t key) {
    return SetKeyPropertyError(SK::InvalidKeyHandle, core::payload(key));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, GetKeyPropertyError> get_key_property(KspContext& context,
                                                                               std::uint64_t provider,
                                                                               std::uint64_t key,
                                                                               const char16_t* property, DWORD flags,
                                                                               bool has_result) {
    if (!has_result) return std::unexpected(GetKeyPropertyError(GK::NullArgument, core::payload(std::string("pcbResult"))));
    if (property == nullptr) {
        return std::unexpected(GetKeyPropertyError(GK::NullArgument, core::payload(std::string("pszProperty"))));
    }
    // The dereference relies on the null check above.
    const std::size_t length = *utils::optional_wide_len(property);
    auto name = utils::pcwstr_to_string(property);
    if (!name) return std::unexpected(GetKeyPropertyError(GK::StringConversion, {wide_string_field(name.error())}));
    auto record = context.get_key(provider, key);
    if (!record) return std::unexpected(GetKeyPropertyError(GK::InvalidProviderHandle));
    // An error from get_key means the provider was not found; a null record means the provider is
    // known but the key is not.
    if (*record == nullptr) return std::unexpected(property_invalid_key(key));
    // The length is checked after the conversion and the key lookup, so a bad key handle is
    // reported before an overlong name. set_key_property checks the length before it converts.
    if (length > kMaxPropertyName) {
        return std::unexpected(GetKeyPropertyError(GK::PropertyNameTooLong, core::payload(std::uint64_t{length}, std::uint64_t{kMaxPropertyName})));
    }
    log(LogLevel::trace, kGetKeyPropertyTarget, "Get property {} for key 0x{:08X}", config::log_safe(*name), key);
    log(LogLevel::trace, kGetKeyPropertyTarget, "Validating flags: 0x{:08X}", flags);
    if (auto checked = check_get_key_property_flags(*name, flags); !checked) return std::unexpected(std::move(checked.error()));

    // Held until the function returns, the HSM read included: `finalized` refers into the record,
    // and a writer must not replace its contents meanwhile.
    std::shared_lock lock((*record)->mutex);
    // The record was fetched before the lock was taken, so the key may have been deleted in
    // between; the state counts only from here on.
    if (std::holds_alternative<Deleted>((*record)->key)) return std::unexpected(property_invalid_key(key));
    if (const auto* pending = std::get_if<InProgressKey>(&(*record)->key)) {
        // A key in progress is answered from its templates alone, without a session or an HSM
        // call, and no key name is passed along.
        return key_property_value(*name, {pending->private_template, pending->public_template, std::nullopt});
    }
    const auto& finalized = std::get<FinalizedKey>((*record)->key);
    auto session = context.get_session(provider);
    if (!session) return std::unexpected(GetKeyPropertyError(GK::InvalidProviderHandle));
    auto half = attribute_half(kGetKeyPropertyTarget, finalized);
    // The lambda moves the session and the half out of this scope, so it can be called only once
    // and neither may be used after it.
    auto read = block_on_runtime<GetKeyPropertyError>(
        kGetKeyPropertyTarget, [&] { return read_half_attributes(std::move(*session), std::move(half)); });
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) {
        return std::unexpected(GetKeyPropertyError(GK::GetAttributes, {core::Field::value(core::InnerErrorBox(std::move(read->error())))}));
    }
    // One half was read, and its attributes fill both the private and the public place, so the
    // lookup finds them whichever side it asks for.
    return key_property_value(*name, {**read, **read, finalized.key_name});
}

std::expected<void, SetKeyPropertyError> set_key_property(KspContext& context, std::uint64_t provider,
                                                        std::uint64_t key, const char16_t* property,
                                                        const std::uint8_t* input, DWORD size) {
    // The key is looked up before the arguments are checked, so a bad handle is reported ahead of
    // a null property name.
    auto record = context.get_key(provider, key);
    if (!record) return std::unexpected(SetKeyPropertyError(SK::InvalidProviderHandle));
    if (*record == nullptr) return std::unexpected(invalid_set_key(key));
    if (property == nullptr) {
        return std::unexpected(SetKeyPropertyError(SK::NullArgument, core::payload(std::string("pszProperty"))));
    }
    const std::size_t length = *utils::optional_wide_len(property);
    if (length > kMaxPropertyName) {
        return std::unexpected(SetKeyPropertyError(SK::PropertyNameTooLong, core::payload(std::uint64_t{length}, std::uint64_t{kMaxPropertyName})));
    }
    auto name = utils::pcwstr_to_string(property);
    if (!name) return std::unexpected(SetKeyPropertyError(SK::StringConversion, {wide_string_field(name.error())}));
    log(LogLevel::trace, kSetKeyPropertyTarget, "Set property {} for key 0x{:08X}", config::log_safe(*name), key);
    // Only the pointer is checked here; a size of 0 with a non-null pointer goes on as an empty
    // span.
    if (input == nullptr) return std::unexpected(SetKeyPropertyError(SK::NullArgument, core::payload(std::string("pbInput"))));

    // Exclusive, because the templates are changed in place below and readers use them under the
    // shared lock.
    std::unique_lock lock((*record)->mutex);
    if (std::holds_alternative<Deleted>((*record)->key)) return std::unexpected(invalid_set_key(key));
    auto* pending = std::get_if<InProgressKey>(&(*record)->key);
    // Not deleted and not in progress leaves a finalized key, for which every property name is
    // refused as unsupported.
    if (pending == nullptr) {
        log(LogLevel::info, kSetKeyPropertyTarget, "Set key property received unimplemented property name: {}", config::log_safe(*name));
        return std::unexpected(SetKeyPropertyError(SK::UnsupportedProperty, core::payload(*name)));
    }
    // The span only borrows the caller's buffer, which has to stay valid for the length of this
    // call. The templates are passed on for changing while the lock is still held.
    return set_key_property_on_templates(*name, std::span<const std::uint8_t>(input, size),
                                         {pending->private_template, pending->public_template});
}

}  // namespace velmora::ksp
