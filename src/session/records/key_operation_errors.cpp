#include "session/records/key_operation_errors.hpp"

#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"

namespace velmora::session {

using core::Row;
using core::rows_complete;
using core::rows_in_order;

namespace {

// A lost connection or an unexplained failure is the connection's fault.
namespace get_attributes_rows {
using Kind = GetAttributesErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Internal),
    VELMORA_ROW(InvalidObject, "The provided object is not valid for this HSM", No, No),
    VELMORA_ROW(UserNotLoggedIn, "A user must be logged in to get object attributes.", No, No),
    VELMORA_ROW(Disconnected, "Underlying connection to provider was lost", Yes, No),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_ROW(UnexpectedError, "Unexpected error has caused failure to retrieve all attributes. Reason: {}", Yes, No),
};
static_assert(rows_complete<Kind::UnexpectedError>(kRows));
}  // namespace get_attributes_rows

namespace key_creation_rows {
using Kind = KeyCreationErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Attribute),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_ROW(KeyCreation, "{}", Yes, Yes),
    VELMORA_SHARED_ROW(Internal),
    VELMORA_ROW(ReadOnlyConnection,
                "The requested action could not be performed because connection is in ReadOnly mode", No, No),
};
static_assert(rows_complete<Kind::ReadOnlyConnection>(kRows));
}  // namespace key_creation_rows

namespace get_key_info_rows {
using Kind = GetKeyInfoErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(NotImplemented, "Get Key Info is not implemented", Yes, No),
    VELMORA_ROW(NotLoggedIn, "User is not logged in", No, No),
    VELMORA_ROW(CryptoUserNotLoggedIn, "A Crypto User must be logged in to get key information.", No, No),
    VELMORA_ROW(NoKeyFound, "No matching key found.", Yes, No),
    VELMORA_ROW(NoKeyOwnerFound, "No key owner found.", Yes, No),
    VELMORA_ROW(SharedUserUnknown, "Key shared with unknown user.", Yes, No),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
};
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace get_key_info_rows

namespace key_template {
using Kind = KeyTemplateErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(Attribute, "{}", No, No),
    VELMORA_ROW(MissingAttribute, "Attribute {} is missing for this operation.", No, No),
};
static_assert(rows_complete<Kind::MissingAttribute>(kRows));
}  // namespace key_template

namespace sub_template_op {
using Kind = SubTemplateErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(SubTemplateNotAllowed, "Sub template {} is not allowed for this operation.", No, No),
    VELMORA_ROW(DuplicateSubTemplate, "Duplicate sub template {} is found.", No, No),
};
static_assert(rows_complete<Kind::DuplicateSubTemplate>(kRows));
}  // namespace sub_template_op

namespace find_key {
using Kind = FindKeyErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(Device, "{}", Yes, Payload),
    VELMORA_ROW(Provider, "{}", Payload, Payload),
    VELMORA_ROW(KeyNotFound, "Key not found", No, Yes),
    VELMORA_ROW(Internal, "{}", Payload, Payload),
    VELMORA_ROW(TooManyKeysFound, "UX000: Expected to find utmost 1 key. Found {} keys", Yes, No),
    VELMORA_ROW(UnsupportedAttribute, "Unsupported attribute provided to FindObjects. Attribute: {}.", No, No),
    VELMORA_ROW(InvalidAttribute, "Invalid attribute for Ark1. Attribute: {}, Error: {}", Payload, Payload),
    VELMORA_ROW(InvalidSubTemplate, "Invalid sub template {} for Ark1. Error: {}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace find_key

namespace key_builder_rows {
using Kind = KeyBuilderErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(HsmConnectionRequired, "HsmConnection is needed to build the key", No, No),
    VELMORA_ROW(HsmConnectionDisconnected, "HsmConnection has disconnected. Reason: {}", Payload, Payload),
    VELMORA_ROW(KeyHandleRequired, "KeyHandle is needed to build the key", No, No),
    VELMORA_ROW(InvalidOperationMode, "Invalid OperationMode for key creation.", No, No),
    VELMORA_ROW(InternalError, "{}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace key_builder_rows

}  // namespace

std::span<const Row> GetAttributesError::table() noexcept { return get_attributes_rows::kRows; }
std::span<const Row> KeyCreationError::table() noexcept { return key_creation_rows::kRows; }
std::span<const Row> GetKeyInfoError::table() noexcept { return get_key_info_rows::kRows; }
std::span<const Row> KeyTemplateError::table() noexcept { return key_template::kRows; }
std::span<const Row> SubTemplateError::table() noexcept { return sub_template_op::kRows; }
std::span<const Row> FindKeyError::table() noexcept { return find_key::kRows; }
std::span<const Row> KeyBuilderError::table() noexcept { return key_builder_rows::kRows; }

KeyTemplateError missing_attribute(core::AttributeTag tag) {
    return KeyTemplateError(KeyTemplateError::Kind::MissingAttribute, {core::Field::name(core::kind_of(tag))});
}

KeyTemplateError key_template_error(core::AttributeError error) {
    return KeyTemplateError(KeyTemplateError::Kind::Attribute,
                            {core::Field::value(core::InnerErrorBox(std::move(error)))});
}

const core::AttributeError* attribute_error_of(const KeyTemplateError& error) noexcept {
    return error.payload_as<core::AttributeError>();
}

std::optional<core::AttributeKind> missing_attribute_of(const KeyTemplateError& error) noexcept {
    if (error.kind() != KeyTemplateError::Kind::MissingAttribute || error.fields().empty()) return std::nullopt;
    return error.fields()[0].as_name<core::AttributeKind>();
}

core::AttributeTemplateError key_template_error_block(const KeyTemplateError& error, std::string_view log_target) {
    using Block = core::AttributeTemplateError;
    using BlockKind = core::AttributeTemplateErrorKind;
    const auto* attribute_error = attribute_error_of(error);
    if (attribute_error == nullptr) {
        platform::log(platform::LogLevel::err, log_target, "{}", error.display());
        return Block(BlockKind::IncompleteTemplate);
    }
    const auto* attribute = attribute_error->attribute();
    const std::optional<core::AttributeKind> kind =
        attribute == nullptr ? std::nullopt : std::optional(attribute->kind());
    switch (attribute_error->kind()) {
        case core::AttributeErrorKind::AttributeReadOnly: return Block::about(BlockKind::AttributeReadOnly, kind);
        case core::AttributeErrorKind::UnsupportedAttribute:
            platform::log(platform::LogLevel::err, log_target, "{}", attribute_error->display());
            return Block::about(BlockKind::InvalidAttribute, kind);
        case core::AttributeErrorKind::DuplicateAttribute:
            platform::log(platform::LogLevel::err, log_target, "{}", attribute_error->display());
            return Block(BlockKind::InvalidTemplate);
        case core::AttributeErrorKind::InvalidAttributeValue: break;
    }
    platform::log(platform::LogLevel::err, log_target, "{}", attribute_error->display());
    return Block::about(BlockKind::InvalidAttributeValue, kind);
}

SubTemplateError sub_template_error(SubTemplateErrorKind kind, core::SubTemplateKind which) {
    return SubTemplateError(kind, {core::Field::name(which)});
}

}  // namespace velmora::session
