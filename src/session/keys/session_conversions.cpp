#include "session/keys/session_conversions.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/keys/key_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

using provider::GetHsmConnectionError;
using provider::GetHsmConnectionErrorKind;

namespace {

using core::AuthenticationError;
using core::AuthenticationErrorKind;
using core::DataError;
using core::DataErrorKind;
using core::DeviceError;
using core::DeviceErrorKind;
using core::FirmwareError;
using core::FirmwareErrorKind;
using core::InnerErrorBox;
using core::KeyUsageError;
using core::KeyUsageErrorKind;
using core::ProviderError;
using core::ProviderErrorKind;
using core::SignatureError;
using core::SignatureErrorKind;
using core::to_operation_error;
using platform::LogLevel;

void log_conversion_error(std::string_view target, const std::string& line) { platform::log(LogLevel::err, target, "{}", line); }

// The source boxed whole into Provider(InternalError(..)).
template <class Op>
Op boxed_into(InnerErrorBox source) {
    return to_operation_error<Op>(ProviderError::internal(std::move(source)));
}

template <class Op>
Op key_usage_error_of(KeyUsageErrorKind kind) {
    return to_operation_error<Op>(KeyUsageError(kind));
}
template <class Op>
Op device_error_of(DeviceErrorKind kind) {
    return to_operation_error<Op>(DeviceError(kind));
}
template <class Op>
Op function_failed_of() {
    return to_operation_error<Op>(ProviderError(ProviderErrorKind::FunctionFailed));
}
template <class Op>
Op not_logged_in_of() {
    return to_operation_error<Op>(AuthenticationError(AuthenticationErrorKind::UserNotLoggedIn));
}
template <class Op>
Op data_len_range_of() {
    return to_operation_error<Op>(DataError(DataErrorKind::DataLenRange));
}

bool choice_lost_connection(const GetHsmConnectionError& error) {
    return error.kind() == GetHsmConnectionErrorKind::ProviderDisconnected ||
           error.kind() == GetHsmConnectionErrorKind::HsmDisconnected;
}

// Both CMAC requests read the HSM's answer alike; only a verification has a signature
// to find invalid.
template <class Op>
Op cmac_error_from(FirmwareError error, bool verification) {
    switch (error.kind()) {
        case FirmwareErrorKind::FunctionFailed: return function_failed_of<Op>();
        case FirmwareErrorKind::KeyNotPermitted: return key_usage_error_of<Op>(KeyUsageErrorKind::KeyFunctionNotPermitted);
        case FirmwareErrorKind::DeviceFailure: return device_error_of<Op>(DeviceErrorKind::DeviceError);
        case FirmwareErrorKind::InvalidLength: return data_len_range_of<Op>();
        case FirmwareErrorKind::UserNotLoggedIn: return not_logged_in_of<Op>();
        case FirmwareErrorKind::InvalidObject:
        case FirmwareErrorKind::InvalidKey:
        case FirmwareErrorKind::KeyNotFound: return key_usage_error_of<Op>(KeyUsageErrorKind::KeyHandleInvalid);
        case FirmwareErrorKind::InvalidKeyLength:
        case FirmwareErrorKind::KeySize: return key_usage_error_of<Op>(KeyUsageErrorKind::KeySizeRange);
        case FirmwareErrorKind::KeyTypeInconsistent: return key_usage_error_of<Op>(KeyUsageErrorKind::KeyTypeInconsistent);
        case FirmwareErrorKind::InvalidInputData:
            if constexpr (requires { Op::Kind::Signature; }) {
                if (verification) return to_operation_error<Op>(SignatureError(SignatureErrorKind::SignatureInvalid));
            }
            break;
        default: break;
    }
    return to_operation_error<Op>(std::move(error));
}

std::string_view certificate_line_prefix(CertificateOperation operation) {
    switch (operation) {
        case CertificateOperation::SetAttributes: return "SetCertificateAttributesError: ";
        case CertificateOperation::Destroy: return "DestroyCertificateError: ";
        case CertificateOperation::GetAttributes: return "GetCertificateAttributesError: ";
        case CertificateOperation::GetAllAttributes: return "GetAllCertificateAttributesError: ";
        case CertificateOperation::Create: break;
    }
    return {};
}

// A builder that could not fit the RSA data or modulus into its request.
template <class Builder>
RsaPkcsEncryptDecryptError rsa_pkcs_error_from(Builder error, std::string_view direction) {
    using K = typename Builder::Kind;
    using Op = RsaPkcsEncryptDecryptError;
    if (error.kind() != K::DataBufferTooLarge && error.kind() != K::ModulusSizeTooLarge) {
        return boxed_into<Op>(std::move(error));
    }
    platform::log(LogLevel::err, kRsaPkcsConversionLogTarget, "Failed to create RSA {} request: {}", direction,
                  error.display());
    if (error.kind() == K::DataBufferTooLarge) return data_len_range_of<Op>();
    return key_usage_error_of<Op>(KeyUsageErrorKind::KeySizeRange);
}

// The error a variant holds as its payload, boxed again; the whole error when it holds none.
template <class Source>
InnerErrorBox held_payload_box(const Source& source) {
    if (const core::VelmoraInnerError* inner = source.payload_error()) return InnerErrorBox(inner->clone());
    return InnerErrorBox(source);
}

}  // namespace

// ---------------------------------------------------------------- connection choice
MacStreamError cmac_sign_error_from(GetHsmConnectionError error) {
    log_conversion_error(kSessionConversionLogTarget, error.display());
    if (choice_lost_connection(error)) return device_error_of<MacStreamError>(DeviceErrorKind::Disconnected);
    return key_usage_error_of<MacStreamError>(KeyUsageErrorKind::KeyHandleInvalid);
}

CertificateError certificate_error_from(GetHsmConnectionError error, CertificateOperation operation) {
    if (const auto prefix = certificate_line_prefix(operation); !prefix.empty()) {
        log_conversion_error(kSessionConversionLogTarget, std::string(prefix) + error.display());
    }
    if (choice_lost_connection(error)) return device_error_of<CertificateError>(DeviceErrorKind::Disconnected);
    return boxed_into<CertificateError>(std::move(error));
}

ModifyUserError modify_user_error_from(GetHsmConnectionError error) {
    if (choice_lost_connection(error)) return device_error_of<ModifyUserError>(DeviceErrorKind::Disconnected);
    return boxed_into<ModifyUserError>(std::move(error));
}

// ---------------------------------------------------------------- firmware errors
MacStreamError cmac_sign_error_from(FirmwareError error) {
    platform::log(LogLevel::err, kSessionConversionLogTarget, "Cmac sign operation received firmware error: {}",
                  error.display());
    return cmac_error_from<MacStreamError>(std::move(error), false);
}

CmacVerifyError cmac_verify_error_from(FirmwareError error) {
    platform::log(LogLevel::err, kSessionConversionLogTarget, "Cmac verify operation received firmware error: {}",
                  error.display());
    return cmac_error_from<CmacVerifyError>(std::move(error), true);
}

DeleteTokenError delete_token_error_from(FirmwareError error) {
    switch (error.kind()) {
        case FirmwareErrorKind::OfficerNotLoggedIn: return DeleteTokenError(DeleteTokenErrorKind::AdminNotLoggedIn);
        case FirmwareErrorKind::FunctionFailed: return function_failed_of<DeleteTokenError>();
        case FirmwareErrorKind::DeviceFailure: return device_error_of<DeleteTokenError>(DeviceErrorKind::DeviceError);
        default: return to_operation_error<DeleteTokenError>(std::move(error));
    }
}

InsertMaskedUserError insert_masked_user_error_from(FirmwareError error) {
    switch (error.kind()) {
        case FirmwareErrorKind::FunctionFailed: return function_failed_of<InsertMaskedUserError>();
        case FirmwareErrorKind::DeviceFailure: return device_error_of<InsertMaskedUserError>(DeviceErrorKind::DeviceError);
        case FirmwareErrorKind::UserNotLoggedIn: return not_logged_in_of<InsertMaskedUserError>();
        default: return to_operation_error<InsertMaskedUserError>(std::move(error));
    }
}

GetSingleKeyHashError get_single_key_hash_error_from(FirmwareError error) {
    using Op = GetSingleKeyHashError;
    // The two codes behind KeyNotFound: the key exists but is not ours, or it is missing.
    constexpr std::uint32_t kKeyNotPermitted = 198;
    constexpr std::uint32_t kKeyMissing = 208;
    switch (error.kind()) {
        case FirmwareErrorKind::OfficerNotLoggedIn:
        case FirmwareErrorKind::UserNotLoggedIn: return not_logged_in_of<Op>();
        case FirmwareErrorKind::FunctionFailed: return function_failed_of<Op>();
        case FirmwareErrorKind::DeviceFailure: return device_error_of<Op>(DeviceErrorKind::DeviceError);
        case FirmwareErrorKind::InvalidObject: return key_usage_error_of<Op>(KeyUsageErrorKind::KeyNotFound);
        case FirmwareErrorKind::KeyNotFound:
            if (error.code() == kKeyNotPermitted) return key_usage_error_of<Op>(KeyUsageErrorKind::InadequateKeyPermissions);
            if (error.code() == kKeyMissing) return key_usage_error_of<Op>(KeyUsageErrorKind::KeyNotFound);
            break;
        default: break;
    }
    return to_operation_error<Op>(std::move(error));
}

CreateUserError create_user_error_from(FirmwareError error) {
    using Op = CreateUserError;
    constexpr std::uint32_t kUserExists = 166;
    constexpr std::uint32_t kBadPasswordLength = 255;
    constexpr std::uint32_t kBadPasswordInput = 129;
    const auto credentials = [] {
        return Op(Op::Kind::Credentials, core::payload(UserCheckError(UserCheckErrorKind::InvalidPasswordLength)));
    };
    switch (error.kind()) {
        case FirmwareErrorKind::OfficerNotLoggedIn:
        case FirmwareErrorKind::UserNotLoggedIn: return Op(Op::Kind::AdminNotLoggedIn);
        case FirmwareErrorKind::FunctionFailed: return function_failed_of<Op>();
        case FirmwareErrorKind::DeviceFailure: return device_error_of<Op>(DeviceErrorKind::DeviceError);
        case FirmwareErrorKind::BadArguments:
            if (error.code() == kUserExists) return Op(Op::Kind::DuplicateUser);
            if (error.code() == kBadPasswordLength) return credentials();
            break;
        case FirmwareErrorKind::InvalidInputData:
            if (error.code() == kBadPasswordInput) return credentials();
            break;
        default: break;
    }
    if (error.kind() != FirmwareErrorKind::Throttled) {
        platform::log(LogLevel::err, kSessionConversionLogTarget, "Received unexpected FirmwareError {}", error.display());
    }
    return to_operation_error<Op>(std::move(error));
}

// ---------------------------------------------------------------- request builders
CmacVerifyError cmac_verify_error_from(codec::CreateCmacVerifyRequestError error) {
    using K = codec::CreateCmacVerifyRequestErrorKind;
    switch (error.kind()) {
        case K::SignatureBufferTooLarge:
            log_conversion_error(kSessionConversionLogTarget, error.display());
            return to_operation_error<CmacVerifyError>(SignatureError(SignatureErrorKind::SignatureDataLenRange));
        case K::MessageBufferTooLarge:
            log_conversion_error(kSessionConversionLogTarget, error.display());
            return data_len_range_of<CmacVerifyError>();
        default: return boxed_into<CmacVerifyError>(std::move(error));
    }
}

CreateUserError create_user_error_from(codec::CreateUserRequestError error) {
    using K = codec::CreateUserRequestErrorKind;
    using Op = CreateUserError;
    switch (error.kind()) {
        case K::InvalidPasswordLength:
            return Op(Op::Kind::Credentials, core::payload(UserCheckError(UserCheckErrorKind::InvalidPasswordLength)));
        case K::InvalidUsername:
            return Op(Op::Kind::Credentials,
                      core::payload(UserCheckError(UserCheckErrorKind::ProviderSpecific, core::payload(error.display()))));
        case K::InternalError: break;
    }
    return boxed_into<Op>(std::move(error));
}

UnwrapError unwrap_error_from(codec::CreateAesGcmUnwrapRequestError error) {
    using K = codec::CreateAesGcmUnwrapRequestErrorKind;
    const auto reason = [&error]() -> std::string {
        const std::string* text = error.fields().empty() ? nullptr : error.fields()[0].as_text();
        return text != nullptr ? *text : std::string();
    };
    switch (error.kind()) {
        case K::InvalidAttribute:
        case K::UnsupportedAttribute:
        case K::InvalidSubTemplate:
            log_conversion_error(kSessionConversionLogTarget, error.display());
            return UnwrapError(UnwrapErrorKind::Attribute, core::payload(std::move(error)));
        case K::InvalidWrappedKeyLength:
            platform::log(LogLevel::err, kSessionConversionLogTarget,
                          "Length of wrapped key for AES GCM Unwrap is invalid. Reason: {}", reason());
            return data_len_range_of<UnwrapError>();
        case K::InvalidTagLength: return UnwrapError(UnwrapErrorKind::TagLengthInvalid, core::payload(reason()));
        default: return boxed_into<UnwrapError>(std::move(error));
    }
}

RsaPkcsEncryptDecryptError rsa_pkcs_encrypt_error_from(codec::RsaPkcsEncryptRequestError error) {
    return rsa_pkcs_error_from(std::move(error), "encrypt");
}

RsaPkcsEncryptDecryptError rsa_pkcs_decrypt_error_from(codec::RsaPkcsDecryptRequestError error) {
    return rsa_pkcs_error_from(std::move(error), "decrypt");
}

// ---------------------------------------------------------------- cluster activation
ActivateClusterError activate_cluster_error_from(core::LoginError error) {
    using K = core::LoginErrorKind;
    using Op = ActivateClusterError;
    switch (error.kind()) {
        case K::NotImplemented:
        case K::AlreadyLoggedIn:
        case K::AnotherUserAlreadyLoggedIn:
        case K::IncorrectAuthenticationCredentials: return core::internal_error<Op>(InnerErrorBox(std::move(error)));
        case K::AuthenticationCredentialRetrievalFailure:
        case K::InternalError: return to_operation_error<Op>(ProviderError::internal(held_payload_box(error)));
        case K::Device:
        case K::Provider: return core::carry_over<Op>(error, {"Device", "Provider"});
        default: return boxed_into<Op>(std::move(error));
    }
}

ActivateClusterError activate_cluster_error_from(ModifyUserError error) {
    using K = ModifyUserErrorKind;
    using Op = ActivateClusterError;
    switch (error.kind()) {
        case K::Credentials: return Op(Op::Kind::Credentials, error.fields());
        case K::Device:
        case K::Provider:
        case K::Session: return to_operation_error<Op>(ProviderError::internal(held_payload_box(error)));
        case K::Mfa:
        case K::Quorum:
        case K::Approval: return core::internal_error<Op>(held_payload_box(error));
        default: return core::internal_error<Op>(InnerErrorBox(std::move(error)));
    }
}

}  // namespace velmora::session
