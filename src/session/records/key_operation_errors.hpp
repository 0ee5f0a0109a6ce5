#pragma once
// Errors of key operations several folders raise: reading all attributes, key search,
// key building, templates and sub-templates, symmetric key creation and key information.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

// Reading all attributes of an object. UnexpectedError: the reason. Reports its Internal
// variant's boxed error as its source, however it was built (internal_error, carry_over,
// payload).
VELMORA_CATALOG_ERROR(GetAttributesError, Internal, InvalidObject, UserNotLoggedIn, Disconnected, Device, KeyUsage,
                      Session, Provider, UnexpectedError);
VELMORA_SOURCE_RULE(GetAttributesError, Internal);

// Generating a symmetric key. KeyCreation: a KeyAvailabilityError.
VELMORA_CATALOG_ERROR(KeyCreationError, Attribute, Authentication, Device, Provider, Session, KeyCreation, Internal,
                      ReadOnlyConnection);

// A key's owner and sharing information.
VELMORA_CATALOG_ERROR(GetKeyInfoError, NotImplemented, NotLoggedIn, CryptoUserNotLoggedIn, NoKeyFound, NoKeyOwnerFound,
                      SharedUserUnknown, KeyUsage, Device, Provider, Session);

// The attribute steps of creating a key. Attribute: a core::AttributeError, shown by its
// own text; MissingAttribute: the AttributeKind of a required attribute the template lacks.
VELMORA_CATALOG_ERROR(KeyTemplateError, Attribute, MissingAttribute);
[[nodiscard]] KeyTemplateError missing_attribute(core::AttributeTag tag);
[[nodiscard]] KeyTemplateError key_template_error(core::AttributeError error);
[[nodiscard]] const core::AttributeError* attribute_error_of(const KeyTemplateError& error) noexcept;
[[nodiscard]] std::optional<core::AttributeKind> missing_attribute_of(const KeyTemplateError& error) noexcept;

// How a creating operation reports a template failure: logged at error level (a read-only
// attribute excepted) and turned into the attribute block its Attribute variant carries.
[[nodiscard]] core::AttributeTemplateError key_template_error_block(const KeyTemplateError& error,
                                                                    std::string_view log_target);
template <class Op>
[[nodiscard]] Op key_template_error_into(const KeyTemplateError& error, std::string_view log_target) {
    return core::to_operation_error<Op>(key_template_error_block(error, log_target));
}

// Opening a nested template: both name the kind (core::SubTemplateKind).
VELMORA_CATALOG_ERROR(SubTemplateError, SubTemplateNotAllowed, DuplicateSubTemplate);
[[nodiscard]] SubTemplateError sub_template_error(SubTemplateErrorKind kind, core::SubTemplateKind which);

// Key search by attributes, by handle and of all keys.
VELMORA_CATALOG_ERROR(FindKeyError, Device /* DeviceError */, Provider /* ProviderError */, KeyNotFound,
                      Internal /* inner */, TooManyKeysFound /* count */, UnsupportedAttribute /* attribute */,
                      InvalidAttribute /* attribute, inner */, InvalidSubTemplate /* sub-template kind, inner */);

// Turning a connection, a key handle and an operation mode into a key object.
VELMORA_CATALOG_ERROR(KeyBuilderError, HsmConnectionRequired, HsmConnectionDisconnected /* inner */,
                      KeyHandleRequired, InvalidOperationMode, InternalError /* inner */);

}  // namespace velmora::session
