#pragma once
// The firmware error an HSM return code maps to: its texts, its two answers (counts
// against the connection; transient) and the mapping of every 32-bit code.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error_catalog.hpp"

namespace velmora::core {

enum class FirmwareErrorKind : std::uint8_t {
    UnMappedErrorCode,
    InternalError,
    OfficerNotLoggedIn,
    FunctionFailed,
    KeyNotPermitted,
    DeviceFailure,
    BadArguments,
    InvalidLength,
    InvalidSession,
    InvalidUserType,
    AnotherUserAlreadyLoggedIn,
    UserAlreadyLoggedIn,
    LoginPending,
    UserNotLoggedIn,
    LoginFailure,
    UserLocked,
    InvalidObject,
    InvalidKey,
    InvalidKeyLength,
    KeyTypeInconsistent,
    KeyNotFound,
    UnextractableKey,
    MaxObjects,
    KeySize,
    InProgress,
    AttributeValueInvalid,
    AttributeTypeInvalid,
    AttributeReadOnly,
    PinIncorrect,
    PinNotSet,
    TemplateInconsistent,
    ReadWriteSoAlreadyExists,
    TokenNotPresent,
    HsmResponseProcessing,
    UseDifferentNode,
    ObjectNotSynced,
    ObjectNotInAllServers,
    Certificate,
    Policy,
    InvalidQuorumUser,
    InvalidQuorumMValue,
    InvalidQuorumService,
    QuorumFailed,
    DuplicateQuorumUser,
    UnwrappingKeyInvalid,
    UnwrappingKeyInconsistent,
    WrappingKeyInvalid,
    WrappingKeyInconsistent,
    TooManyRecords,
    InvalidInputData,
    Throttled,
    SessionNotAllowed,
    PolicyAlreadyEnabled,
    AuditLogFull,
};

enum class TrustAnchorState : std::uint8_t { PartitionTaNotInstalled, PartitionTaInstalled };
[[nodiscard]] std::string_view name_of(TrustAnchorState v) noexcept;

// The certificate failure an HSM reports, carried by `FirmwareError::Certificate`.
class FirmwareCertificateError {
public:
    enum class Kind : std::uint8_t { Internal, VerificationFailed, HsmTrustAnchor };

    [[nodiscard]] static constexpr FirmwareCertificateError internal(std::uint32_t code) noexcept {
        return {Kind::Internal, code, TrustAnchorState::PartitionTaNotInstalled};
    }
    [[nodiscard]] static constexpr FirmwareCertificateError verification_failed() noexcept {
        return {Kind::VerificationFailed, 0, TrustAnchorState::PartitionTaNotInstalled};
    }
    [[nodiscard]] static constexpr FirmwareCertificateError hsm_trust_anchor(TrustAnchorState state) noexcept {
        return {Kind::HsmTrustAnchor, 0, state};
    }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::uint32_t code() const noexcept { return code_; }
    [[nodiscard]] TrustAnchorState state() const noexcept { return state_; }
    [[nodiscard]] std::string display() const;
    [[nodiscard]] std::string debug() const;
    // Internal and VerificationFailed count against the connection; trust-anchor states do not.
    [[nodiscard]] bool should_track_error_metric() const noexcept { return kind_ != Kind::HsmTrustAnchor; }

    friend bool operator==(const FirmwareCertificateError&, const FirmwareCertificateError&) = default;

private:
    constexpr FirmwareCertificateError(Kind kind, std::uint32_t code, TrustAnchorState state) noexcept
        : kind_(kind), code_(code), state_(state) {}

    Kind kind_;
    std::uint32_t code_;
    TrustAnchorState state_;
};

// A small value: a kind plus at most one return code or one certificate error.
class FirmwareError final : public VelmoraInnerError {
public:
    using Kind = FirmwareErrorKind;

    // A kind without payload (for a kind that carries a code, the code is 0).
    explicit constexpr FirmwareError(Kind kind) noexcept : kind_(kind) {}
    [[nodiscard]] static constexpr FirmwareError with_code(Kind kind, std::uint32_t code) noexcept {
        FirmwareError e(kind);
        e.code_ = code;
        return e;
    }
    [[nodiscard]] static constexpr FirmwareError certificate(FirmwareCertificateError cert) noexcept {
        FirmwareError e(Kind::Certificate);
        e.cert_ = cert;
        return e;
    }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // Whether this kind carries the return code that produced it.
    [[nodiscard]] bool carries_code() const noexcept;
    [[nodiscard]] std::uint32_t code() const noexcept { return code_; }
    [[nodiscard]] const FirmwareCertificateError& certificate_error() const noexcept { return cert_; }

    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] bool should_track_error_metric() const noexcept override;
    [[nodiscard]] bool is_retryable() const noexcept override { return is_transient_error(); }
    [[nodiscard]] bool is_transient_error() const noexcept;
    [[nodiscard]] std::unique_ptr<VelmoraInnerError> clone() const override {
        return std::make_unique<FirmwareError>(*this);
    }

    friend bool operator==(const FirmwareError& a, const FirmwareError& b) noexcept {
        return a.kind_ == b.kind_ && a.code_ == b.code_ && a.cert_ == b.cert_;
    }

private:
    Kind kind_;
    std::uint32_t code_ = 0;
    FirmwareCertificateError cert_ = FirmwareCertificateError::verification_failed();
};

// Success (no value) or the firmware error of a return code. Total: every code has an
// answer. Logs the mapping at trace level; an unknown code at error level.
[[nodiscard]] std::expected<void, FirmwareError> map_firmware_error(std::uint32_t code);

// The code itself when it maps to success, else its firmware error.
[[nodiscard]] std::expected<std::uint32_t, FirmwareError> map_firmware_error_or_code(std::uint32_t code);

// A response that could not be decoded: logs "Error in deserialization of data: {}"
// with the decoding error's text and yields HsmResponseProcessing.
[[nodiscard]] FirmwareError firmware_error_from_decoding(const Error& decoding_error);

// "Failed to map response code firmware error. Internal error code: 0x........"
[[nodiscard]] std::string firmware_mapping_failure_text(std::uint32_t code);

// Log target of the firmware error events.
inline constexpr std::string_view kFirmwareErrorLogTarget = "velmora_marshaling_common::errors::firmware_error";

}  // namespace velmora::core
