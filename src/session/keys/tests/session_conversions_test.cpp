// How session operations read the failures below them: each row names the source, the
// result's debug form and every log line the conversion writes; a source without a
// reading of its own must come out boxed with its text and answers kept.

#include "session/keys/session_conversions.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error_payload.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {

using provider::GetHsmConnectionError;
using provider::GetHsmConnectionErrorKind;
namespace session_conversions_test {

using namespace velmora::core;
using test_support::LogCapture;

// What a conversion gave.
struct Outcome {
    std::string debug;
    std::string display;
    bool metric = false;
    bool retryable = false;
};

template <class F>
auto via(F convert) {
    return [convert](auto source) {
        const auto e = convert(std::move(source));
        return Outcome{e.debug(), e.display(), e.should_track_error_metric(), e.is_retryable()};
    };
}

// Debug form of a source kept whole in Provider(InternalError(..)).
constexpr const char* kBoxed = "";

template <class Source>
struct Case {
    std::string name;
    std::function<Outcome(Source)> convert;
    Source source;
    std::string debug;               // of the result; kBoxed: the source boxed whole
    std::vector<std::string> lines;  // every line written, "level|message"
    std::optional<std::string> display = std::nullopt;
};

template <class Source>
void check(const std::vector<Case<Source>>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        const Outcome out = c.convert(c.source);
        EXPECT_EQ(logs.lines(), c.lines);
        if (c.debug == kBoxed) {
            EXPECT_EQ(out.debug, "Provider(InternalError(" + c.source.debug() + "))");
            EXPECT_EQ(out.display, c.source.display());
            EXPECT_EQ(out.metric, c.source.should_track_error_metric());
            EXPECT_EQ(out.retryable, c.source.is_retryable());
        } else {
            EXPECT_EQ(out.debug, c.debug);
        }
        if (c.display) {
            EXPECT_EQ(out.display, *c.display);
        }
    }
}

std::string error_line(const std::string& message) { return "error|" + message; }

FirmwareError fw(FirmwareErrorKind kind, std::uint32_t code = 0) { return FirmwareError::with_code(kind, code); }

// ---------------------------------------------------------------- connection choice
TEST(SessionConversions, ConnectionChoiceFailures) {
    using G = GetHsmConnectionError;
    using GK = GetHsmConnectionErrorKind;
    using CO = CertificateOperation;
    const auto sign = via([](G e) { return cmac_sign_error_from(std::move(e)); });
    const auto certificate = [](CO operation) {
        return via([operation](G e) { return certificate_error_from(std::move(e), operation); });
    };
    const auto modify = via([](G e) { return modify_user_error_from(std::move(e)); });
    const std::string provider_lost = "Underlying connection to provider was lost";
    const std::string hsm_lost = "Underlying connection to HSM was lost";
    const std::string no_match = "No HSM matching the specified criteria was found";
    check<G>({
        {"CMAC sign, provider lost", sign, G(GK::ProviderDisconnected), "Device(Disconnected)", {error_line(provider_lost)}},
        {"CMAC sign, HSM lost", sign, G(GK::HsmDisconnected), "Device(Disconnected)", {error_line(hsm_lost)}},
        {"CMAC sign, no matching HSM", sign, G(GK::NoMatchingHsmFound), "KeyUsage(KeyHandleInvalid)", {error_line(no_match)}},
        {"create certificate, HSM lost", certificate(CO::Create), G(GK::HsmDisconnected), "Device(Disconnected)", {}},
        {"create certificate, no matching HSM", certificate(CO::Create), G(GK::NoMatchingHsmFound), kBoxed, {}},
        {"set certificate attributes, HSM lost", certificate(CO::SetAttributes), G(GK::HsmDisconnected),
         "Device(Disconnected)", {error_line("SetCertificateAttributesError: " + hsm_lost)}},
        {"destroy certificate, no matching HSM", certificate(CO::Destroy), G(GK::NoMatchingHsmFound), kBoxed,
         {error_line("DestroyCertificateError: " + no_match)}},
        {"get certificate attributes, provider lost", certificate(CO::GetAttributes), G(GK::ProviderDisconnected),
         "Device(Disconnected)", {error_line("GetCertificateAttributesError: " + provider_lost)}},
        {"get all certificate attributes, no matching HSM", certificate(CO::GetAllAttributes), G(GK::NoMatchingHsmFound),
         kBoxed, {error_line("GetAllCertificateAttributesError: " + no_match)}},
        {"modify user, provider lost", modify, G(GK::ProviderDisconnected), "Device(Disconnected)", {}},
        {"modify user, HSM lost", modify, G(GK::HsmDisconnected), "Device(Disconnected)", {}},
        {"modify user, no matching HSM", modify, G(GK::NoMatchingHsmFound), kBoxed, {}},
    });
}

// ---------------------------------------------------------------- firmware errors
TEST(SessionConversions, CmacFirmwareErrors) {
    using K = FirmwareErrorKind;
    const auto sign = via([](FirmwareError e) { return cmac_sign_error_from(std::move(e)); });
    const auto verify = via([](FirmwareError e) { return cmac_verify_error_from(std::move(e)); });
    const auto signed_line = [](const FirmwareError& e) {
        return std::vector{error_line("Cmac sign operation received firmware error: " + e.display())};
    };
    const auto verified_line = [](const FirmwareError& e) {
        return std::vector{error_line("Cmac verify operation received firmware error: " + e.display())};
    };
    struct Row {
        FirmwareError error;
        std::string sign;    // result of the signature
        std::string verify;  // result of the verification
    };
    const Row rows[] = {
        {fw(K::FunctionFailed, 0x30000080), "Provider(FunctionFailed)", "Provider(FunctionFailed)"},
        {fw(K::KeyNotPermitted), "KeyUsage(KeyFunctionNotPermitted)", "KeyUsage(KeyFunctionNotPermitted)"},
        {fw(K::DeviceFailure, 152), "Device(DeviceError)", "Device(DeviceError)"},
        {fw(K::InvalidLength, 183), "Data(DataLenRange)", "Data(DataLenRange)"},
        {fw(K::UserNotLoggedIn), "Authentication(UserNotLoggedIn)", "Authentication(UserNotLoggedIn)"},
        {fw(K::InvalidObject, 168), "KeyUsage(KeyHandleInvalid)", "KeyUsage(KeyHandleInvalid)"},
        {fw(K::InvalidKey), "KeyUsage(KeyHandleInvalid)", "KeyUsage(KeyHandleInvalid)"},
        {fw(K::KeyNotFound, 198), "KeyUsage(KeyHandleInvalid)", "KeyUsage(KeyHandleInvalid)"},
        {fw(K::InvalidKeyLength), "KeyUsage(KeySizeRange)", "KeyUsage(KeySizeRange)"},
        {fw(K::KeySize), "KeyUsage(KeySizeRange)", "KeyUsage(KeySizeRange)"},
        {fw(K::KeyTypeInconsistent, 280), "KeyUsage(KeyTypeInconsistent)", "KeyUsage(KeyTypeInconsistent)"},
        {fw(K::InvalidInputData, 129), kBoxed, "Signature(SignatureInvalid)"},
        // Still throttled once the driver's retries are spent: the device's throttling.
        {fw(K::Throttled), "Device(Throttled)", "Device(Throttled)"},
        {fw(K::AuditLogFull), kBoxed, kBoxed},
        {fw(K::BadArguments, 130), kBoxed, kBoxed},
    };
    std::vector<Case<FirmwareError>> cases;
    for (const Row& r : rows) {
        cases.push_back({"sign, " + r.error.debug(), sign, r.error, r.sign, signed_line(r.error)});
        cases.push_back({"verify, " + r.error.debug(), verify, r.error, r.verify, verified_line(r.error)});
    }
    check(cases);
}

TEST(SessionConversions, QuorumAndUserFirmwareErrors) {
    using K = FirmwareErrorKind;
    const auto delete_token = via([](FirmwareError e) { return delete_token_error_from(std::move(e)); });
    const auto insert_user = via([](FirmwareError e) { return insert_masked_user_error_from(std::move(e)); });
    const auto key_hash = via([](FirmwareError e) { return get_single_key_hash_error_from(std::move(e)); });
    check<FirmwareError>({
        {"delete token, officer not logged in", delete_token, fw(K::OfficerNotLoggedIn), "AdminNotLoggedIn", {}},
        {"delete token, function failed", delete_token, fw(K::FunctionFailed, 192), "Provider(FunctionFailed)", {}},
        {"delete token, device failure", delete_token, fw(K::DeviceFailure, 152), "Device(DeviceError)", {}},
        {"delete token, user not logged in", delete_token, fw(K::UserNotLoggedIn), kBoxed, {}},
        {"delete token, throttled", delete_token, fw(K::Throttled), "Device(Throttled)", {}},
        {"insert user, function failed", insert_user, fw(K::FunctionFailed, 192), "Provider(FunctionFailed)", {}},
        {"insert user, device failure", insert_user, fw(K::DeviceFailure, 152), "Device(DeviceError)", {}},
        {"insert user, user not logged in", insert_user, fw(K::UserNotLoggedIn), "Authentication(UserNotLoggedIn)", {}},
        {"insert user, officer not logged in", insert_user, fw(K::OfficerNotLoggedIn), kBoxed, {}},
        {"insert user, throttled", insert_user, fw(K::Throttled), "Device(Throttled)", {}},
        {"key hash, officer not logged in", key_hash, fw(K::OfficerNotLoggedIn), "Authentication(UserNotLoggedIn)", {}},
        {"key hash, user not logged in", key_hash, fw(K::UserNotLoggedIn), "Authentication(UserNotLoggedIn)", {}},
        {"key hash, function failed", key_hash, fw(K::FunctionFailed, 192), "Provider(FunctionFailed)", {}},
        {"key hash, device failure", key_hash, fw(K::DeviceFailure, 152), "Device(DeviceError)", {}},
        {"key hash, invalid object", key_hash, fw(K::InvalidObject, 168), "KeyUsage(KeyNotFound)", {}},
        {"key hash, key not found 198", key_hash, fw(K::KeyNotFound, 198), "KeyUsage(InadequateKeyPermissions)", {}},
        {"key hash, key not found 208", key_hash, fw(K::KeyNotFound, 208), "KeyUsage(KeyNotFound)", {}},
        {"key hash, key not found 200", key_hash, fw(K::KeyNotFound, 200), kBoxed, {}},
        {"key hash, throttled", key_hash, fw(K::Throttled), "Device(Throttled)", {}},
    });
}

TEST(SessionConversions, CreateUserFirmwareErrors) {
    using K = FirmwareErrorKind;
    const auto create = via([](FirmwareError e) { return create_user_error_from(std::move(e)); });
    const auto unexpected = [](const FirmwareError& e) {
        return std::vector{error_line("Received unexpected FirmwareError " + e.display())};
    };
    check<FirmwareError>({
        {"officer not logged in", create, fw(K::OfficerNotLoggedIn), "AdminNotLoggedIn", {}},
        {"user not logged in", create, fw(K::UserNotLoggedIn), "AdminNotLoggedIn", {}},
        {"function failed", create, fw(K::FunctionFailed, 192), "Provider(FunctionFailed)", {}},
        {"device failure", create, fw(K::DeviceFailure, 152), "Device(DeviceError)", {}},
        {"bad arguments 166", create, fw(K::BadArguments, 166), "DuplicateUser", {}},
        {"bad arguments 255", create, fw(K::BadArguments, 255), "Credentials(InvalidPasswordLength)", {},
         "Invalid password length"},
        {"invalid input 129", create, fw(K::InvalidInputData, 129), "Credentials(InvalidPasswordLength)", {}},
        {"bad arguments 1", create, fw(K::BadArguments, 1), kBoxed, unexpected(fw(K::BadArguments, 1))},
        {"invalid input 172", create, fw(K::InvalidInputData, 172), kBoxed, unexpected(fw(K::InvalidInputData, 172))},
        // Throttling is no unexpected answer: no line of its own.
        {"throttled", create, fw(K::Throttled), "Device(Throttled)", {}},
    });
}

// ---------------------------------------------------------------- request builders
TEST(SessionConversions, CmacVerifyRequestErrors) {
    using E = codec::CreateCmacVerifyRequestError;
    using K = codec::CreateCmacVerifyRequestErrorKind;
    const auto verify = via([](E e) { return cmac_verify_error_from(std::move(e)); });
    check<E>({
        {"signature length", verify, E(K::SignatureBufferTooLarge, payload(std::uint64_t{70000})),
         "Signature(SignatureDataLenRange)", {error_line("Could not convert signature length 70000 to u32 type.")}},
        {"message length", verify, E(K::MessageBufferTooLarge, payload(std::uint64_t{5000000000})), "Data(DataLenRange)",
         {error_line("Could not convert message length 5000000000 to u32 type.")}},
        {"request creation", verify, E(K::Internal, payload(fw(FirmwareErrorKind::HsmResponseProcessing))), kBoxed, {}},
        {"unhandled return code", verify, E(K::FfiUnhandledRc, payload(std::uint32_t{0x2A})), kBoxed, {}},
    });
}

TEST(SessionConversions, CreateUserRequestErrors) {
    using E = codec::CreateUserRequestError;
    using K = codec::CreateUserRequestErrorKind;
    const auto create = via([](E e) { return create_user_error_from(std::move(e)); });
    check<E>({
        {"request creation", create, E(K::InternalError, payload(fw(FirmwareErrorKind::HsmResponseProcessing))), kBoxed,
         {}, "Failed to create new user request. Error: Failed to process the response received from HSM."},
        {"password length", create, E(K::InvalidPasswordLength, payload(std::uint64_t{40})),
         "Credentials(InvalidPasswordLength)", {}, "Invalid password length"},
        {"user name", create, E(K::InvalidUsername), "Credentials(ProviderSpecific(\"Invalid username. Allowed characters "
                                                     "are: a-z, A-Z, 0-9, _\"))",
         {}, "Invalid username. Allowed characters are: a-z, A-Z, 0-9, _"},
    });
}

TEST(SessionConversions, AesGcmUnwrapRequestErrors) {
    using E = codec::CreateAesGcmUnwrapRequestError;
    using K = codec::CreateAesGcmUnwrapRequestErrorKind;
    const auto unwrap = via([](E e) { return unwrap_error_from(std::move(e)); });
    const E attribute(K::InvalidAttribute, {Field::rendered("Label", "Label"),
                                            Field::cause(InnerErrorBox(fw(FirmwareErrorKind::AttributeValueInvalid)))});
    const E sub_template(K::InvalidSubTemplate, {Field::rendered("UnwrapTemplate", "UnwrapTemplate"),
                                                 Field::cause(InnerErrorBox(fw(FirmwareErrorKind::TemplateInconsistent)))});
    const E unsupported(K::UnsupportedAttribute, payload("Unsupported attribute for ark1. Attribute: Trusted"));
    const std::string short_key = "Expect wrapped key data to be at least 16 bytes";
    const std::string long_tag = "Expect tag length to be at maximum of 16 bytes, but got 17 bytes";
    check<E>({
        {"invalid attribute", unwrap, attribute, "Attribute(" + attribute.debug() + ")", {error_line(attribute.display())},
         attribute.display()},
        {"invalid sub template", unwrap, sub_template, "Attribute(" + sub_template.debug() + ")",
         {error_line(sub_template.display())}},
        {"unsupported attribute", unwrap, unsupported, "Attribute(" + unsupported.debug() + ")",
         {error_line(unsupported.display())}},
        {"wrapped key length", unwrap, E(K::InvalidWrappedKeyLength, payload(short_key)), "Data(DataLenRange)",
         {error_line("Length of wrapped key for AES GCM Unwrap is invalid. Reason: " + short_key)}},
        {"tag length", unwrap, E(K::InvalidTagLength, payload(long_tag)), "TagLengthInvalid(\"" + long_tag + "\")", {},
         "Invalid tag length: " + long_tag},
        {"unhandled return code", unwrap, E(K::FfiUnhandledRc, payload(std::uint32_t{0x2A})), kBoxed, {}},
        {"request creation", unwrap, E(K::Internal, payload(fw(FirmwareErrorKind::HsmResponseProcessing))), kBoxed, {}},
        {"type conversion", unwrap, E(K::TypeConversion, payload("Failed to convert template length 70000 to u32")),
         kBoxed, {}},
    });
}

TEST(SessionConversions, RsaPkcsRequestErrors) {
    using EE = codec::RsaPkcsEncryptRequestError;
    using EK = codec::RsaPkcsEncryptRequestErrorKind;
    using DE = codec::RsaPkcsDecryptRequestError;
    using DK = codec::RsaPkcsDecryptRequestErrorKind;
    const auto encrypt = via([](EE e) { return rsa_pkcs_encrypt_error_from(std::move(e)); });
    const auto decrypt = via([](DE e) { return rsa_pkcs_decrypt_error_from(std::move(e)); });
    const auto inner = [] { return payload(fw(FirmwareErrorKind::HsmResponseProcessing)); };
    check<EE>({
        {"data too large", encrypt, EE(EK::DataBufferTooLarge), "Data(DataLenRange)",
         {error_line("Failed to create RSA encrypt request: Data buffer too large for Rsa Pkcs encrypt request.")}},
        {"modulus too large", encrypt, EE(EK::ModulusSizeTooLarge, payload(std::uint64_t{8192})), "KeyUsage(KeySizeRange)",
         {error_line("Failed to create RSA encrypt request: Modulus provided 8192 is too larger for Rsa Pkcs encrypt request.")}},
        {"request creation", encrypt, EE(EK::Internal, inner()), kBoxed, {}},
        {"unhandled return code", encrypt, EE(EK::FfiUnhandledRc, payload(std::uint32_t{0x2A})), kBoxed, {}},
    });
    check<DE>({
        {"data too large", decrypt, DE(DK::DataBufferTooLarge), "Data(DataLenRange)",
         {error_line("Failed to create RSA decrypt request: Data buffer too large for Rsa Pkcs decrypt request.")}},
        {"modulus too large", decrypt, DE(DK::ModulusSizeTooLarge, payload(std::uint64_t{8192})), "KeyUsage(KeySizeRange)",
         {error_line("Failed to create RSA decrypt request: Modulus provided 8192 is too large for Rsa Pkcs decrypt request.")}},
        {"request creation", decrypt, DE(DK::Internal, inner()), kBoxed, {}},
        {"unhandled return code", decrypt, DE(DK::FfiUnhandledRc, payload(std::uint32_t{0x2A})), kBoxed, {}},
    });
}

// ---------------------------------------------------------------- cluster activation
TEST(SessionConversions, ActivationLoginErrors) {
    using K = LoginErrorKind;
    const auto activate = via([](LoginError e) { return activate_cluster_error_from(std::move(e)); });
    const FirmwareError held = fw(FirmwareErrorKind::DeviceFailure, 152);
    check<LoginError>({
        {"not implemented", activate, LoginError(K::NotImplemented), "Internal(NotImplemented)", {}},
        {"already logged in", activate, LoginError(K::AlreadyLoggedIn), "Internal(AlreadyLoggedIn)", {}},
        {"another user logged in", activate, LoginError(K::AnotherUserAlreadyLoggedIn),
         "Internal(AnotherUserAlreadyLoggedIn)", {}},
        {"incorrect credentials", activate, LoginError(K::IncorrectAuthenticationCredentials),
         "Internal(IncorrectAuthenticationCredentials)", {}},
        {"credential retrieval", activate, LoginError(K::AuthenticationCredentialRetrievalFailure, payload(held)),
         "Provider(InternalError(DeviceFailure(152)))", {}, held.display()},
        {"internal error", activate, LoginError(K::InternalError, payload(held)),
         "Provider(InternalError(DeviceFailure(152)))", {}, held.display()},
        {"device", activate, to_operation_error<LoginError>(DeviceError(DeviceErrorKind::Throttled)), "Device(Throttled)",
         {}},
        {"provider", activate, to_operation_error<LoginError>(ProviderError(ProviderErrorKind::FunctionFailed)),
         "Provider(FunctionFailed)", {}},
        {"invalid session", activate, LoginError(K::InvalidSession), kBoxed, {}},
        {"user locked", activate, LoginError(K::UserLocked), kBoxed, {}},
        {"officer during read-only session", activate, LoginError(K::CryptoOfficerLoginDuringReadOnlySession), kBoxed, {}},
    });
}

TEST(SessionConversions, ActivationPasswordErrors) {
    using K = ModifyUserErrorKind;
    const auto activate = via([](ModifyUserError e) { return activate_cluster_error_from(std::move(e)); });
    check<ModifyUserError>({
        {"credentials", activate, ModifyUserError(K::Credentials, payload(UserCheckError(UserCheckErrorKind::InvalidPassword))),
         "Credentials(InvalidPassword)", {}, "Invalid password. Invalid character ':'"},
        {"device", activate, to_operation_error<ModifyUserError>(DeviceError(DeviceErrorKind::Disconnected)),
         "Provider(InternalError(Disconnected))", {}},
        {"provider", activate, to_operation_error<ModifyUserError>(ProviderError(ProviderErrorKind::FunctionFailed)),
         "Provider(InternalError(FunctionFailed))", {}},
        {"session", activate, to_operation_error<ModifyUserError>(SessionError(SessionErrorKind::SessionReadOnly)),
         "Provider(InternalError(SessionReadOnly))", {}},
        {"quorum", activate, ModifyUserError(K::Quorum, payload(QuorumError(QuorumErrorKind::InvalidSignature))),
         "Internal(InvalidSignature)", {}, "Invalid Quorum Signature"},
        {"approval", activate, ModifyUserError(K::Approval, payload(ApproveTokenError(ApproveTokenErrorKind::Required))),
         "Internal(Required)", {}},
        {"not logged in", activate, ModifyUserError(K::NotLoggedIn), "Internal(NotLoggedIn)", {}, "User is not logged in"},
        {"user logged in", activate, ModifyUserError(K::UserLoggedIn), "Internal(UserLoggedIn)", {}},
    });
}

}  // namespace session_conversions_test
}  // namespace velmora::session
