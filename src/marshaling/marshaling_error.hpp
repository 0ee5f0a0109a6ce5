#pragma once
// The one error type of the framing layer. Each kind keeps the name and text its
// callers (codec, dispatcher, session layer) log and match on; the family aliases
// below name the groups those callers deal with.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/inner_error.hpp"

namespace velmora::marshaling {

enum class MarshalingErrorKind : std::uint8_t {
    // Request length (a = extended header length or total, b = payload length).
    PayloadLengthCalculation,
    PayloadLengthConversion,
    // Request construction failure wrapping a length error (text and source are the inner's).
    Internal,
    // Packet operations for the dispatcher.
    InvalidRequestPayloadLen,  // text
    SliceToStructFailed,
    // Length-prefixed inner payload of a response (a = actual, b = expected).
    PayloadLengthInvalid,
    UnexpectedLengthConversionError,
    // Per-command wrapper.
    FfiUnhandledRc,  // code
    CApiMallocFailed,
    CApiInvalidParameters,
    SliceGenerationFailed,
    InvalidRequestFormat,
    PointerConversionFailed,  // inner
    RequestHeaderPointerHandling,
    // User names and credentials.
    InvalidRole,            // text = role
    InvalidUsernameLength,  // a = length, b = maximum
    NullInUsername,
    InvalidPasswordLength,  // a = actual, b = expected
    InvalidPassword,
    ProviderSpecific,  // inner
    // Key template encoders.
    InvalidAttribute,      // text = attribute, inner = cause
    UnsupportedAttribute,  // text
    InvalidAccessAttributeValue,
    InvalidShareUserValue,
    // Key-derivation parameter records (a = the value that failed).
    ContextLengthToU32,
    EncInfoLengthToU32,
    LabelLengthToU32,
    CounterWidthError,
    DKMWidthError,
    UnsupportedKdfType,  // text = the function
    EmptyPublicKey,
    TypeConversionToU32,
    DataLengthTooLarge,
};

class MarshalingError final : public core::VelmoraInnerError {
public:
    explicit MarshalingError(MarshalingErrorKind k) : kind_(k) {}

    static MarshalingError with_values(MarshalingErrorKind k, std::uint64_t a, std::uint64_t b = 0);
    static MarshalingError with_code(MarshalingErrorKind k, std::uint32_t code);
    static MarshalingError with_text(MarshalingErrorKind k, std::string text);
    static MarshalingError with_inner(MarshalingErrorKind k, core::InnerErrorBox inner, std::string text = {});

    [[nodiscard]] MarshalingErrorKind kind() const noexcept { return kind_; }
    // Return code carried by `FfiUnhandledRc`.
    [[nodiscard]] std::uint32_t code() const noexcept { return code_; }
    [[nodiscard]] std::uint64_t first() const noexcept { return a_; }
    [[nodiscard]] std::uint64_t second() const noexcept { return b_; }
    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    [[nodiscard]] const core::VelmoraInnerError* inner() const noexcept { return inner_ ? &inner_->get() : nullptr; }

    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] const core::Error* source() const noexcept override;
    [[nodiscard]] bool should_track_error_metric() const noexcept override;
    [[nodiscard]] bool is_retryable() const noexcept override;
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override;

private:
    MarshalingErrorKind kind_;
    std::uint32_t code_ = 0;
    std::uint64_t a_ = 0;
    std::uint64_t b_ = 0;
    std::string text_;
    std::optional<core::InnerErrorBox> inner_;
};

// Family names used by the layers above.
using PayloadLengthError = MarshalingError;
using FfiApiCallError = MarshalingError;
using InnerPayloadLengthError = MarshalingError;
using CredentialError = MarshalingError;
using KeyTemplateError = MarshalingError;
using KdfParamError = MarshalingError;
using EcdhKdfParamError = MarshalingError;

// Request-length error boxed the way request construction reports it: debug "Internal(..)",
// text and source those of the length error.
[[nodiscard]] MarshalingError internal_error(MarshalingError inner);

}  // namespace velmora::marshaling
