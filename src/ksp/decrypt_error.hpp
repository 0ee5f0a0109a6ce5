/*
 * Feeds the shared ExportError template with what is particular to decryption: a list of kinds
 * and, for each, a row with its name, message, NTE status and payload shape. Rows and kinds are
 * matched by position alone. The decryption code builds its errors through factories such as of,
 * number, named and inner, choosing the one that suits the payload in the row.
 */
#pragma once
// The errors of decryption, in variant order, with their texts and statuses. The last
// variant is ours: an OAEP label, which the HSM's command cannot carry.

#include <array>
#include <cstdint>
#include <string_view>

#include "ksp/export_error.hpp"
#include "platform/cng.hpp"

namespace velmora::ksp {

// Holds no data of its own and serves only as a template argument. A new kind needs an enumerator,
// a row at the same position and a higher row count.
struct DecryptErrorSpec {
    // The values are implicit and start at 0, so BufferTooSmall is 17 and the last kind is 21.
    // Inserting one in the middle shifts all that follow, and the rows must shift with them.
    enum class Kind : std::uint8_t {
        NullArgument,
        ZeroInputLength,
        InvalidFlags,
        InvalidProviderHandle,
        InvalidKeyHandle,
        KeyNotFinalized,
        InvalidKeyType,
        Runtime,
        SendFailed,
        ReceiveFailed,
        NoPaddingSetup,
        NoPaddingOperation,
        Pkcs1Setup,
        Pkcs1Operation,
        OaepSetup,
        OaepOperation,
        NoDecryptionOutput,
        BufferTooSmall,
        Utf16Error,
        UnsupportedHashAlgorithm,
        OutputLengthConversion,
        OaepLabelUnsupported,
    };
    // Rows with an empty text carry an Inner or Wide payload. In the row with Sizes, the first
    // placeholder takes the caller's buffer size and the second the length needed, the order in
    // which decrypt_with_key passes them.
    static constexpr std::array<ExportErrorRow, 22> kRows{{
        {"NullArgument", "Argument expected to be non-null: {}", platform::NTE_INVALID_PARAMETER, ExportPayload::Name},
        {"ZeroInputLength", "Argument cbInput expected to be non-zero", platform::NTE_INVALID_PARAMETER,
         ExportPayload::None},
        {"InvalidFlags", "Invalid Flags: {}", platform::NTE_BAD_FLAGS, ExportPayload::Number},
        {"InvalidProviderHandle", "Invalid Provider Handle", platform::NTE_INVALID_HANDLE, ExportPayload::None},
        {"InvalidKeyHandle", "Invalid key handle: {}", platform::NTE_INVALID_HANDLE, ExportPayload::Number},
        {"KeyNotFinalized", "Provider key handle {} has not been finalized", platform::NTE_BAD_KEY_STATE,
         ExportPayload::Number},
        {"InvalidKeyType", "Invalid KeyType", platform::NTE_INTERNAL_ERROR, ExportPayload::None},
        {"Runtime", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"SendFailed", "An error occurred while sending the ciphertext", platform::NTE_FAIL, ExportPayload::None},
        {"ReceiveFailed", "An error occurred while receiving the decryption result", platform::NTE_FAIL,
         ExportPayload::None},
        {"NoPaddingSetup", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"NoPaddingOperation", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"Pkcs1Setup", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"Pkcs1Operation", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"OaepSetup", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"OaepOperation", "", platform::NTE_FAIL, ExportPayload::Inner},
        {"NoDecryptionOutput", "No decryption output", platform::NTE_FAIL, ExportPayload::None},
        {"BufferTooSmall",
         "The provider buffer is too small. Length of buffer provided is: {}, but the signature length is: {}",
         platform::NTE_BUFFER_TOO_SMALL, ExportPayload::Sizes},
        {"Utf16Error", "", platform::NTE_FAIL, ExportPayload::Wide},
        {"UnsupportedHashAlgorithm", "Unsupported hash algorithm: {}", platform::NTE_INVALID_PARAMETER,
         ExportPayload::Name},
        {"OutputLengthConversion", "Failed to convert decryption output length to u32", platform::NTE_FAIL,
         ExportPayload::None},
        {"OaepLabelUnsupported", "An OAEP label is not supported", platform::NTE_NOT_SUPPORTED, ExportPayload::None},
    }};
};

using DecryptError = ExportError<DecryptErrorSpec>;
using DecryptErrorKind = DecryptErrorSpec::Kind;

}  // namespace velmora::ksp
