/*
 * Describes the hash signing errors as data: an enum of kinds and a table whose rows stand in the
 * same order, each with a name, a text, a status and the sort of payload. ExportError takes the
 * struct as its template argument and becomes SignHashError, so a new error is added here as an
 * enumerator and a row, not as a class.
 */
#pragma once
// The errors of hash signing, in variant order, with their texts and statuses. The last
// variant is ours: a named digest whose length the hash does not have.

#include <array>
#include <cstdint>
#include <string_view>

#include "ksp/export_error.hpp"
#include "platform/cng.hpp"

namespace velmora::ksp {

struct SignHashErrorSpec {
    // The values run from 0 to 25 and match the positions in kRows: BufferTooSmall is 10 and so is
    // its row. Inserting or moving an enumerator without its row would pair the later kinds with
    // the wrong text and status.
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
        // Takes two numbers, first the size of the buffer given and then the signature length.
        BufferTooSmall,
        Pkcs1Setup,
        PssSetup,
        EcdsaSetup,
        PssOperation,
        Pkcs1Operation,
        EcdsaOperation,
        SignatureConversion,
        // This kind and the next two have a fixed text and no payload, so they tell at which stage
        // signing stopped but not why.
        SendFailed,
        ReceiveFailed,
        NoSignature,
        DigestInfoEncoding,
        PssPadding,
        SignatureLengthConversion,
        Runtime,
        // Its text takes the hash length first: a 20-byte hash for a 32-byte digest reads "Hash
        // length 20 does not match the digest length 32".
        HashLengthMismatch,
    };
    // The placeholders in a text must agree with the payload: one for Name and Number, two for
    // Sizes and Lengths, none for None. Rows with an empty text are the ones with a Wide or Inner
    // payload, which holds another error. The array size has to grow with the enum.
    static constexpr std::array<ExportErrorRow, 26> kRows{{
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
        {"BufferTooSmall",
         "The provider buffer is too small. Length of buffer provided is: {}, but the signature length is: {}",
         platform::NTE_BUFFER_TOO_SMALL, ExportPayload::Sizes},
        {"Pkcs1Setup", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"PssSetup", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"EcdsaSetup", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"PssOperation", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"Pkcs1Operation", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"EcdsaOperation", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"SignatureConversion", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"SendFailed", "An error occurred while signing", platform::NTE_FAIL, ExportPayload::None},
        {"ReceiveFailed", "There was an error while retrieving the signature", platform::NTE_FAIL, ExportPayload::None},
        {"NoSignature", "There was an error while generating the signature. The sign operation did not complete",
         platform::NTE_FAIL, ExportPayload::None},
        {"DigestInfoEncoding", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"PssPadding", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"SignatureLengthConversion", "Failed to convert signature length into u32", platform::NTE_FAIL,
         ExportPayload::None},
        {"Runtime", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"HashLengthMismatch", "Hash length {} does not match the digest length {}", platform::NTE_INVALID_PARAMETER,
         ExportPayload::Lengths},
    }};
};

using SignHashError = ExportError<SignHashErrorSpec>;
using SignHashErrorKind = SignHashErrorSpec::Kind;

}  // namespace velmora::ksp
