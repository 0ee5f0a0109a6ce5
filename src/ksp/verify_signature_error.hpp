#pragma once
// The errors of signature verification, in variant order, with their texts and statuses.
// The three operation variants answer NTE_BAD_SIGNATURE when the operation's error is its
// verdict on the signature (missing, invalid or of a wrong length), NTE_FAIL otherwise.
// The last two variants are ours: a named digest whose length the hash does not have, and a
// signature length given without the signature.

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "ksp/export_error.hpp"
#include "platform/cng.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"

namespace velmora::ksp {

struct VerifySignatureErrorSpec {
    enum class Kind : std::uint8_t {
        NullArgument,
        ZeroArgument,
        Utf16Error,
        InvalidProviderHandle,
        InvalidKeyHandle,
        KeyNotFinalized,
        InvalidFlags,
        InvalidKeyType,
        Attributes,
        UnsupportedDigest,
        Pkcs1Setup,
        PssSetup,
        EcdsaSetup,
        PssVerifyOperation,
        Pkcs1VerifyOperation,
        EcdsaVerifyOperation,
        VerifySendFailed,
        VerifyReceiveFailed,
        VerifyIncomplete,
        SignatureMismatch,
        DigestInfoEncoding,
        PssPadding,
        Runtime,
        HashLengthMismatch,
    };
    static constexpr std::array<ExportErrorRow, 24> kRows{{
        {"NullArgument", "Argument expected to be non-null: {}", platform::NTE_INVALID_PARAMETER, ExportPayload::Name},
        {"ZeroArgument", "Argument expected to be non-zero: {}", platform::NTE_INVALID_PARAMETER, ExportPayload::Name},
        {"Utf16Error", "", platform::NTE_FAIL, ExportPayload::Wide},
        {"InvalidProviderHandle", "Invalid Provider Handle", platform::NTE_INVALID_HANDLE, ExportPayload::None},
        {"InvalidKeyHandle", "Invalid key handle: {}", platform::NTE_INVALID_HANDLE, ExportPayload::Number},
        {"KeyNotFinalized", "Provider key handle {} has not been finalized", platform::NTE_BAD_KEY_STATE,
         ExportPayload::Number},
        {"InvalidFlags", "Invalid Flags: {}", platform::NTE_BAD_FLAGS, ExportPayload::Number},
        {"InvalidKeyType", "Invalid KeyType", platform::NTE_INTERNAL_ERROR, ExportPayload::None},
        {"Attributes", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"UnsupportedDigest", "Unsupported Digest Mechanism: {}", platform::NTE_INVALID_PARAMETER, ExportPayload::Name},
        {"Pkcs1Setup", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"PssSetup", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"EcdsaSetup", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"PssVerifyOperation", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"Pkcs1VerifyOperation", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"EcdsaVerifyOperation", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"VerifySendFailed", "An error occurred while verifying signature", platform::NTE_FAIL, ExportPayload::None},
        {"VerifyReceiveFailed", "There was an error while retrieving signature verification", platform::NTE_FAIL,
         ExportPayload::None},
        {"VerifyIncomplete", "There was an error while verifying the signature. The verify operation did not complete.",
         platform::NTE_FAIL, ExportPayload::None},
        {"SignatureMismatch", "Signature verification failed", platform::NTE_BAD_SIGNATURE, ExportPayload::None},
        {"DigestInfoEncoding", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"PssPadding", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"Runtime", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"HashLengthMismatch", "Hash length {} does not match the digest length {}", platform::NTE_INVALID_PARAMETER,
         ExportPayload::Lengths},
    }};
};

using VerifySignatureError = ExportError<VerifySignatureErrorSpec>;
using VerifySignatureErrorKind = VerifySignatureErrorSpec::Kind;

// Whether a verify operation's error is its verdict on the signature: missing, invalid or
// of a wrong length.
[[nodiscard]] bool signature_verdict(const session::EcdsaVerifyError& error) noexcept;
[[nodiscard]] bool signature_verdict(const session::RsaPkcsVerifyError& error) noexcept;
[[nodiscard]] bool signature_verdict(const session::RsaPssVerifyError& error) noexcept;

// A verify operation's error wrapped in its variant, a verdict marked as such.
template <class OperationError>
[[nodiscard]] VerifySignatureError verify_operation_error(VerifySignatureErrorKind kind, OperationError error) {
    const bool verdict = signature_verdict(error);
    return VerifySignatureError::inner(kind, core::InnerErrorBox(std::move(error)), verdict);
}

}  // namespace velmora::ksp
