#pragma once
// The building blocks every operation error is made of, the rule by which an
// operation error is composed of them, and the error of opening a session.
//
// An operation error is a table-driven enumeration (core/error_catalog.hpp) whose
// table mixes rows of its own with shared rows written as VELMORA_SHARED_ROW(Device):
// the shared rows fix the name, text and answers of the shared variants, so every
// operation error treats `Device`, `KeyUsage`, `Provider`, ... alike. The building
// blocks convert into any operation error that has the variant of the same name
// through `to_operation_error<Op>(block)`; lower-layer errors travel boxed through
// `internal_error<Op>(box)` or `ProviderError::internal(box)`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/attribute.hpp"
#include "core/error_catalog.hpp"

namespace velmora::core {

// ---------------------------------------------------------------- DeviceError
enum class DeviceErrorKind : std::uint8_t { Disconnected, DeviceMemory, DeviceError, Throttled };

// The device part of operation errors: every value counts against the connection;
// only `Throttled` is worth retrying.
class DeviceError final : public CatalogError<DeviceError, DeviceErrorKind> {
public:
    using CatalogError::CatalogError;
    [[nodiscard]] static std::span<const Row> table() noexcept;
};

// ---------------------------------------------------------------- SessionError
enum class SessionErrorKind : std::uint8_t { SessionHandleInvalid, SessionClosed, SessionReadOnly };

class SessionError final : public CatalogError<SessionError, SessionErrorKind> {
public:
    using CatalogError::CatalogError;
    [[nodiscard]] static std::span<const Row> table() noexcept;
};

// ---------------------------------------------------------------- ProviderError
enum class ProviderErrorKind : std::uint8_t { InternalError, HostMemory, FunctionFailed, OperationNotImplemented };

class ProviderError final : public CatalogError<ProviderError, ProviderErrorKind> {
public:
    using CatalogError::CatalogError;
    // Any inner error, boxed: its text and answers travel with it.
    [[nodiscard]] static ProviderError internal(InnerErrorBox inner) {
        return ProviderError(Kind::InternalError, {Field::value(std::move(inner))});
    }
    [[nodiscard]] static ProviderError operation_not_implemented(std::string operation) {
        return ProviderError(Kind::OperationNotImplemented, {Field::text(std::move(operation))});
    }
    [[nodiscard]] static std::span<const Row> table() noexcept;
};

// ---------------------------------------------------------------- UserRole
enum class UserRoleKind : std::uint8_t { Admin, CryptoUser, UnactivatedAdmin, Internal };

// The role of an HSM user as named in authorisation failures.
class UserRole {
public:
    using Kind = UserRoleKind;
    constexpr UserRole(Kind kind) noexcept : kind_(kind) {}  // NOLINT(google-explicit-constructor)
    [[nodiscard]] static constexpr UserRole internal(std::string_view text) noexcept {
        return UserRole(Kind::Internal, text);
    }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string display() const;
    [[nodiscard]] std::string debug() const;
    friend bool operator==(const UserRole&, const UserRole&) = default;

private:
    constexpr UserRole(Kind kind, std::string_view text) noexcept : kind_(kind), text_(text) {}
    Kind kind_;
    std::string_view text_;
};

// ---------------------------------------------------------------- AuthenticationError
enum class AuthenticationErrorKind : std::uint8_t { PinExpired, UserNotLoggedIn, IncorrectUserRole };

class AuthenticationError final : public CatalogError<AuthenticationError, AuthenticationErrorKind> {
public:
    using CatalogError::CatalogError;
    // `action` names what was refused; `allowed` the roles that may do it.
    [[nodiscard]] static AuthenticationError incorrect_user_role(UserRole role, std::string_view action,
                                                                 std::span<const UserRole> allowed);
    [[nodiscard]] static std::span<const Row> table() noexcept;
};

// ---------------------------------------------------------------- KeyUsageError
enum class KeyUsageErrorKind : std::uint8_t {
    KeyAvailabilityCheckFailed,
    KeyFunctionNotPermitted,
    KeyHandleInvalid,
    KeySizeRange,
    KeyTypeInconsistent,
    UnsupportedKeyType,
    InadequateKeyPermissions,
    KeyNotFound,
    KeyNotSynchronized,
};

// The key part of operation errors. Not an inner error of its own: it never travels
// boxed, and its answers are those of the `KeyUsage` variant that carries it.
class KeyUsageError final : public PlainCatalogError<KeyUsageError, KeyUsageErrorKind> {
public:
    using PlainCatalogError::PlainCatalogError;
    [[nodiscard]] static KeyUsageError availability_check_failed(std::string key, std::uint64_t required_hsms) {
        return KeyUsageError(Kind::KeyAvailabilityCheckFailed, {Field::text(std::move(key)), Field::number(required_hsms)});
    }
    [[nodiscard]] bool should_track_error_metric() const noexcept { return answer(row().metric, fields(), true); }
    [[nodiscard]] bool is_retryable() const noexcept { return answer(row().retryable, fields(), false); }
    [[nodiscard]] static std::span<const Row> table() noexcept;
};

// ---------------------------------------------------------------- Data, mechanism, signature
enum class DataErrorKind : std::uint8_t { DataInvalid, DataLenRange, KeyExhausted };
enum class MechanismErrorKind : std::uint8_t { MechanismInvalid, MechanismParamInvalid };
enum class SignatureErrorKind : std::uint8_t { SignatureMissing, SignatureInvalid, SignatureDataLenRange };

class DataError final : public CatalogError<DataError, DataErrorKind> {
public:
    using CatalogError::CatalogError;
    [[nodiscard]] static std::span<const Row> table() noexcept;
};

class MechanismError final : public CatalogError<MechanismError, MechanismErrorKind> {
public:
    using CatalogError::CatalogError;
    [[nodiscard]] static std::span<const Row> table() noexcept;
};

class SignatureError final : public CatalogError<SignatureError, SignatureErrorKind> {
public:
    using CatalogError::CatalogError;
    [[nodiscard]] static std::span<const Row> table() noexcept;
};

// ---------------------------------------------------------------- AttributeTemplateError
enum class AttributeTemplateErrorKind : std::uint8_t {
    AttributeReadOnly,
    Duplicate,
    DuplicateAttributeSet,
    InvalidAttribute,
    InvalidAttributeValue,
    InvalidAttributeValueSet,
    Unsupported,
    InvalidSubTemplate,
    IncompleteTemplate,
    InvalidTemplate,
};

// The outcome of checking an attribute template. An absent attribute prints "Unknown".
class AttributeTemplateError final : public CatalogError<AttributeTemplateError, AttributeTemplateErrorKind> {
public:
    using CatalogError::CatalogError;
    // For AttributeReadOnly, InvalidAttribute, InvalidAttributeValue and Unsupported.
    [[nodiscard]] static AttributeTemplateError about(Kind kind, std::optional<AttributeKind> attribute) {
        return AttributeTemplateError(kind, {Field::name(attribute.value_or(AttributeKind::Unknown))});
    }
    // For DuplicateAttributeSet and InvalidAttributeValueSet.
    [[nodiscard]] static AttributeTemplateError about_set(Kind kind, std::span<const AttributeKind> attributes) {
        return AttributeTemplateError(kind, {Field::names(attributes)});
    }
    [[nodiscard]] static AttributeTemplateError invalid_sub_template(SubTemplateKind which) {
        return AttributeTemplateError(Kind::InvalidSubTemplate, {Field::name(which)});
    }
    [[nodiscard]] std::optional<AttributeKind> attribute() const noexcept;
    [[nodiscard]] static std::span<const Row> table() noexcept;
};

// ---------------------------------------------------------------- AttributeError
enum class AttributeErrorKind : std::uint8_t {
    AttributeReadOnly,
    UnsupportedAttribute,
    DuplicateAttribute,
    InvalidAttributeValue,
};

// A failure about one attribute of a request.
class AttributeError final : public CatalogError<AttributeError, AttributeErrorKind> {
public:
    using CatalogError::CatalogError;
    [[nodiscard]] static AttributeError read_only(Attribute attribute) {
        return AttributeError(Kind::AttributeReadOnly, {Field::attribute(std::move(attribute))});
    }
    [[nodiscard]] static AttributeError unsupported(Attribute attribute) {
        return AttributeError(Kind::UnsupportedAttribute, {Field::attribute(std::move(attribute))});
    }
    [[nodiscard]] static AttributeError invalid_value(Attribute attribute, std::optional<std::string> reason) {
        return AttributeError(Kind::InvalidAttributeValue,
                              {Field::attribute(std::move(attribute)), Field::optional_text(std::move(reason))});
    }
    [[nodiscard]] const Attribute* attribute() const noexcept {
        return fields().empty() ? nullptr : fields()[0].as_attribute();
    }
    // The template error that operation errors carry; the reason text is dropped.
    [[nodiscard]] AttributeTemplateError to_template_error() const;
    [[nodiscard]] static std::span<const Row> table() noexcept;
};

// ---------------------------------------------------------------- composition
enum class SharedVariant : std::uint8_t {
    ArgumentsBad,
    Authentication,
    Data,
    Device,
    KeyUsage,
    Mechanism,
    Provider,
    Session,
    Signature,
    Attribute,
    InternalError,
    Internal,
};

// The row of a shared variant inside an operation error's table.
[[nodiscard]] constexpr Row shared_row(std::uint8_t kind, SharedVariant v) noexcept {
    constexpr std::string_view kPayload = "{}";
    switch (v) {
        case SharedVariant::ArgumentsBad:
            return {kind, "ArgumentsBad", "The argument(s) supplied to the function were in some way not appropriate.",
                    Answer::No, Answer::No};
        case SharedVariant::Authentication: return {kind, "Authentication", kPayload, Answer::No, Answer::No};
        case SharedVariant::Data: return {kind, "Data", kPayload, Answer::No, Answer::No};
        case SharedVariant::Device: return {kind, "Device", kPayload, Answer::Yes, Answer::Payload};
        case SharedVariant::KeyUsage: return {kind, "KeyUsage", kPayload, Answer::Payload, Answer::Payload};
        case SharedVariant::Mechanism: return {kind, "Mechanism", kPayload, Answer::No, Answer::No};
        case SharedVariant::Provider: return {kind, "Provider", kPayload, Answer::Payload, Answer::Payload};
        case SharedVariant::Session: return {kind, "Session", kPayload, Answer::No, Answer::No};
        case SharedVariant::Signature: return {kind, "Signature", kPayload, Answer::No, Answer::No};
        case SharedVariant::Attribute: return {kind, "Attribute", kPayload, Answer::No, Answer::No};
        case SharedVariant::InternalError: return {kind, "InternalError", kPayload, Answer::Payload, Answer::Payload};
        case SharedVariant::Internal: return {kind, "Internal", kPayload, Answer::Payload, Answer::Payload};
    }
    return {kind, "", "", Answer::No, Answer::No};
}

// Building blocks into the operation error's variant of the same name.
template <class Op>
    requires requires { Op::Kind::ArgumentsBad; }
[[nodiscard]] Op arguments_bad() {
    return Op(Op::Kind::ArgumentsBad);
}

#define VELMORA_BLOCK_INTO(Block, Variant)                                       \
    template <class Op>                                                          \
        requires requires { Op::Kind::Variant; }                                 \
    [[nodiscard]] Op to_operation_error(Block block) {                           \
        return Op(Op::Kind::Variant, {Field::value(std::move(block))});          \
    }
VELMORA_BLOCK_INTO(DeviceError, Device)
VELMORA_BLOCK_INTO(SessionError, Session)
VELMORA_BLOCK_INTO(ProviderError, Provider)
VELMORA_BLOCK_INTO(AuthenticationError, Authentication)
VELMORA_BLOCK_INTO(KeyUsageError, KeyUsage)
VELMORA_BLOCK_INTO(DataError, Data)
VELMORA_BLOCK_INTO(MechanismError, Mechanism)
VELMORA_BLOCK_INTO(SignatureError, Signature)
VELMORA_BLOCK_INTO(AttributeTemplateError, Attribute)
#undef VELMORA_BLOCK_INTO

// A lower-layer error boxed into the operation error's `InternalError` (or `Internal`).
// It is the error's source where the enumeration's source rule says so
// (VELMORA_SOURCE_RULE); the building blocks and most operation errors report none.
template <class Op>
    requires requires { Op::Kind::InternalError; } || requires { Op::Kind::Internal; }
[[nodiscard]] Op internal_error(InnerErrorBox inner) {
    if constexpr (requires { Op::Kind::InternalError; }) {
        return Op(Op::Kind::InternalError, {Field::value(std::move(inner))});
    } else {
        return Op(Op::Kind::Internal, {Field::value(std::move(inner))});
    }
}

// ---------------------------------------------------------------- re-boxing
// Wraps an already boxed inner error so that it can be boxed once more: text and
// answers are those of the error inside; debug form InternalError(<inner debug>).
class ReboxedInnerError final : public VelmoraInnerError {
public:
    explicit ReboxedInnerError(InnerErrorBox inner) : inner_(std::move(inner)) {}

    [[nodiscard]] const VelmoraInnerError& inner() const noexcept { return inner_.get(); }
    [[nodiscard]] std::string display() const override { return inner_->display(); }
    [[nodiscard]] std::string debug() const override { return "InternalError(" + inner_->debug() + ")"; }
    [[nodiscard]] bool should_track_error_metric() const noexcept override {
        return inner_->should_track_error_metric();
    }
    [[nodiscard]] bool is_retryable() const noexcept override { return inner_->is_retryable(); }
    [[nodiscard]] std::unique_ptr<VelmoraInnerError> clone() const override {
        return std::make_unique<ReboxedInnerError>(*this);
    }

private:
    InnerErrorBox inner_;
};

// ---------------------------------------------------------------- OpenSessionError
enum class OpenSessionErrorKind : std::uint8_t {
    MaximumSessionReached,
    ReadOnlySessionOpenDuringCryptoOfficerLogin,
    Disconnected,
    InternalError,
    ReadOnlyConnection,
    UnsupportedSessionType,
};

// The error of opening a session on a cluster connection: a plain error, never boxed
// as an inner error and never asked whether to retry or count it.
class OpenSessionError final : public PlainCatalogError<OpenSessionError, OpenSessionErrorKind> {
public:
    using PlainCatalogError::PlainCatalogError;
    [[nodiscard]] static OpenSessionError internal(InnerErrorBox inner) {
        return OpenSessionError(Kind::InternalError, {Field::value(std::move(inner))});
    }
    [[nodiscard]] static OpenSessionError unsupported_session_type(InnerErrorBox inner) {
        return OpenSessionError(Kind::UnsupportedSessionType, {Field::value(std::move(inner))});
    }
    [[nodiscard]] static std::span<const Row> table() noexcept;
};

}  // namespace velmora::core

// A shared variant's row in an operation error's table, e.g. VELMORA_SHARED_ROW(Device).
#define VELMORA_SHARED_ROW(variant_) \
    ::velmora::core::shared_row(static_cast<std::uint8_t>(Kind::variant_), ::velmora::core::SharedVariant::variant_)
