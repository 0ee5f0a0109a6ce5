/*
 * Turns two kinds of failure into the error type of the calling mechanism: a firmware status and a
 * command builder's refusal. Each firmware function pairs its error type with a constant rule
 * table and hands both to one shared template, which logs, looks the status up and boxes whatever
 * has no row. Each builder function passes its own length variant, and the error to use for it, to
 * a second shared template. Nothing here keeps state, so the choice of table or argument is all
 * that separates the mechanisms and directions.
 */
#include "session/mechanisms/cipher/block_cipher_conversions.hpp"

#include <optional>
#include <utility>

#include "platform/log.hpp"
#include "session/mechanisms/cipher/cipher_errors.hpp"

namespace velmora::session {

using provider::Des3CbcError;

namespace {

using core::FirmwareError;
using FK = core::FirmwareErrorKind;
using platform::LogLevel;

// Which rows a mechanism's table has, and how it logs.
struct BlockFirmwareRules {
    // A view, not a copy: the tables below point it at constants that live as long as the program.
    std::string_view target;
    bool cbc_logs = false;  // "Received FirmwareError ..." first, "Unexpected ..." for the rest
    // On in the four CBC tables and off in the four ECB ones.
    bool bad_arguments = false;
    // On in the four decryption tables only.
    bool invalid_input = false;
    // Governs two statuses, InvalidKeyLength and KeySize; only AES-ECB decryption turns it on.
    bool key_size = false;
    // Separates Triple-DES from AES: on in its four tables, off in the others.
    bool too_many_records = false;
};

// Looks one status up without logging or consuming it. An empty result means that this mechanism
// has no row for the status, which the caller turns into an internal error.
template <class Err>
std::optional<Err> block_firmware_row(const FirmwareError& e, const BlockFirmwareRules& rules) {
    using core::to_operation_error;
    switch (e.kind()) {
        case FK::FunctionFailed:
            return to_operation_error<Err>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case FK::KeyNotPermitted:
            return to_operation_error<Err>(core::KeyUsageError(core::KeyUsageErrorKind::KeyFunctionNotPermitted));
        case FK::DeviceFailure: return to_operation_error<Err>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case FK::Throttled: return to_operation_error<Err>(core::DeviceError(core::DeviceErrorKind::Throttled));
        case FK::UserNotLoggedIn:
            return to_operation_error<Err>(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        // Two statuses share one result, so the returned error no longer tells them apart; the
        // caller's log line is written from the firmware error itself.
        case FK::InvalidKey:
        case FK::KeyNotFound: return to_operation_error<Err>(core::KeyUsageError(core::KeyUsageErrorKind::KeyHandleInvalid));
        case FK::KeyTypeInconsistent:
            return to_operation_error<Err>(core::KeyUsageError(core::KeyUsageErrorKind::KeyTypeInconsistent));
        // From here on a row counts only if its flag is set. With the flag off, the break leads to
        // the empty result below, just as for an unknown status: BadArguments under kAesEcbEncrypt
        // ends up boxed, under kAesCbcEncrypt it becomes ArgumentsBad.
        case FK::BadArguments:
            if (rules.bad_arguments) return core::arguments_bad<Err>();
            break;
        case FK::InvalidInputData:
            if (rules.invalid_input) return to_operation_error<Err>(core::DataError(core::DataErrorKind::DataInvalid));
            break;
        case FK::InvalidKeyLength:
        case FK::KeySize:
            if (rules.key_size) return to_operation_error<Err>(core::KeyUsageError(core::KeyUsageErrorKind::KeySizeRange));
            break;
        case FK::TooManyRecords:
            if (rules.too_many_records) return to_operation_error<Err>(core::DataError(core::DataErrorKind::KeyExhausted));
            break;
        // Because of this default, a kind newly added to the enum compiles without a row and is
        // boxed until it gets a case above.
        default: break;
    }
    return std::nullopt;
}

// For example, TooManyRecords under kDes3EcbEncrypt logs one line and returns Data(KeyExhausted);
// under kAesCbcEncrypt it logs two lines and returns the internal error.
template <class Err>
Err block_firmware_error(FirmwareError e, const BlockFirmwareRules& rules) {
    if (rules.cbc_logs) platform::log(LogLevel::err, rules.target, "Received FirmwareError error. Error: {}", e.debug());
    // The lookup takes the error by const reference, so it is still whole for the log lines and
    // the move that follow.
    if (auto mapped = block_firmware_row<Err>(e, rules)) {
        // CBC has already written its line by now. An ECB status without a row skips this branch
        // and gets no log line here.
        if (!rules.cbc_logs) platform::log(LogLevel::err, rules.target, "{}", e.display());
        return std::move(*mapped);
    }
    if (rules.cbc_logs) platform::log(LogLevel::err, rules.target, "Unexpected FirmwareError, {} received.", e.debug());
    // The move must stay last, since the log line above still reads the error.
    return core::to_operation_error<Err>(core::ProviderError::internal(std::move(e)));
}

// A builder's refusal: the length variant as given, anything else boxed. CBC logs it
// (`logged`: {} is the refusal's variant name).
template <class Err, class CodecError>
Err block_request_error(CodecError e, typename CodecError::Kind length_kind, Err too_long, std::string_view target,
                        std::string_view logged) {
    // The text is a runtime value, so its placeholders are not checked at compile time: it must
    // fit the single argument. The ECB callers pass an empty one and log nothing.
    if (!logged.empty()) platform::log(LogLevel::err, target, fmt::runtime(logged), e.debug());
    // The caller builds this result on every call, and it is dropped when the kind differs. The
    // kind has to be read before the move below.
    if (e.kind() == length_kind) return too_long;
    return core::to_operation_error<Err>(core::ProviderError::internal(std::move(e)));
}

template <class Err>
Err block_len_range() {
    return core::to_operation_error<Err>(core::DataError(core::DataErrorKind::DataLenRange));
}

// A flag that is not named stays false, so each table lists only its additions to the
// unconditional rows. Designated initializers must keep the order of the members.
constexpr BlockFirmwareRules kAesCbcEncrypt{.target = kAesCbcLogTarget, .cbc_logs = true, .bad_arguments = true};
constexpr BlockFirmwareRules kAesCbcDecrypt{
    .target = kAesCbcLogTarget, .cbc_logs = true, .bad_arguments = true, .invalid_input = true};
// With every flag off, only the eight statuses handled unconditionally in the switch are mapped.
constexpr BlockFirmwareRules kAesEcbEncrypt{.target = kAesEcbLogTarget};
// KeySize becomes KeySizeRange here, while the same status under kAesCbcDecrypt is boxed as
// internal.
constexpr BlockFirmwareRules kAesEcbDecrypt{.target = kAesEcbLogTarget, .invalid_input = true, .key_size = true};
constexpr BlockFirmwareRules kDes3CbcEncrypt{
    .target = kDes3CbcLogTarget, .cbc_logs = true, .bad_arguments = true, .too_many_records = true};
constexpr BlockFirmwareRules kDes3CbcDecrypt{.target = kDes3CbcLogTarget,
                                             .cbc_logs = true,
                                             .bad_arguments = true,
                                             .invalid_input = true,
                                             .too_many_records = true};
constexpr BlockFirmwareRules kDes3EcbEncrypt{.target = kDes3EcbLogTarget, .too_many_records = true};
constexpr BlockFirmwareRules kDes3EcbDecrypt{
    .target = kDes3EcbLogTarget, .invalid_input = true, .too_many_records = true};

}  // namespace

AesCbcError aes_cbc_encrypt_error_from_firmware_error(FirmwareError e) {
    return block_firmware_error<AesCbcError>(std::move(e), kAesCbcEncrypt);
}
// The direction matters: InvalidInputData is Data(DataInvalid) through this function but an
// internal error through the encryption one.
AesCbcError aes_cbc_decrypt_error_from_firmware_error(FirmwareError e) {
    return block_firmware_error<AesCbcError>(std::move(e), kAesCbcDecrypt);
}
EcbError aes_ecb_encrypt_error_from_firmware_error(FirmwareError e) {
    return block_firmware_error<EcbError>(std::move(e), kAesEcbEncrypt);
}
EcbError aes_ecb_decrypt_error_from_firmware_error(FirmwareError e) {
    return block_firmware_error<EcbError>(std::move(e), kAesEcbDecrypt);
}
Des3CbcError des3_cbc_encrypt_error_from_firmware_error(FirmwareError e) {
    return block_firmware_error<Des3CbcError>(std::move(e), kDes3CbcEncrypt);
}
Des3CbcError des3_cbc_decrypt_error_from_firmware_error(FirmwareError e) {
    return block_firmware_error<Des3CbcError>(std::move(e), kDes3CbcDecrypt);
}
EcbError des3_ecb_encrypt_error_from_firmware_error(FirmwareError e) {
    return block_firmware_error<EcbError>(std::move(e), kDes3EcbEncrypt);
}
EcbError des3_ecb_decrypt_error_from_firmware_error(FirmwareError e) {
    return block_firmware_error<EcbError>(std::move(e), kDes3EcbDecrypt);
}

AesCbcError aes_cbc_error_from_create_encrypt_request_error(codec::CreateEncryptAesCbcRequestError e) {
    return block_request_error<AesCbcError>(std::move(e), codec::CreateEncryptAesCbcRequestError::Kind::TypeConversion,
                                            block_len_range<AesCbcError>(), kAesCbcLogTarget,
                                            "Received CreateEncryptAesCbcRequestError error. Error: {}");
}
AesCbcError aes_cbc_error_from_create_decrypt_request_error(codec::CreateDecryptAesCbcRequestError e) {
    return block_request_error<AesCbcError>(std::move(e), codec::CreateDecryptAesCbcRequestError::Kind::TypeConversion,
                                            block_len_range<AesCbcError>(), kAesCbcLogTarget,
                                            "Received CreateDecryptAesCbcRequestError error. Error: {}");
}
// ECB differs from CBC in two arguments: the length refusal becomes ArgumentsBad, and the empty
// text keeps the helper silent.
EcbError aes_ecb_error_from_create_encrypt_request_error(codec::CreateEncryptAesEcbRequestError e) {
    return block_request_error<EcbError>(std::move(e), codec::CreateEncryptAesEcbRequestError::Kind::TypeConversion,
                                         core::arguments_bad<EcbError>(), kAesEcbLogTarget, {});
}
EcbError aes_ecb_error_from_create_decrypt_request_error(codec::CreateDecryptAesEcbRequestError e) {
    return block_request_error<EcbError>(std::move(e), codec::CreateDecryptAesEcbRequestError::Kind::TypeConversion,
                                         core::arguments_bad<EcbError>(), kAesEcbLogTarget, {});
}
// The Triple-DES CBC builders name their length variant LengthTypeConversion, not TypeConversion;
// this is why the variant is passed in and not fixed in the helper.
Des3CbcError des3_cbc_error_from_create_encrypt_request_error(codec::CreateEncryptDes3CbcRequestError e) {
    return block_request_error<Des3CbcError>(std::move(e),
                                             codec::CreateEncryptDes3CbcRequestError::Kind::LengthTypeConversion,
                                             block_len_range<Des3CbcError>(), kDes3CbcLogTarget,
                                             "Received CreateEncryptDes3CbcRequestError error. Error: {}");
}
Des3CbcError des3_cbc_error_from_create_decrypt_request_error(codec::CreateDecryptDes3CbcRequestError e) {
    return block_request_error<Des3CbcError>(std::move(e),
                                             codec::CreateDecryptDes3CbcRequestError::Kind::LengthTypeConversion,
                                             block_len_range<Des3CbcError>(), kDes3CbcLogTarget,
                                             "Received CreateDecryptDes3CbcRequestError error. Error: {}");
}
EcbError des3_ecb_error_from_create_encrypt_request_error(codec::CreateEncryptDes3EcbRequestError e) {
    return block_request_error<EcbError>(std::move(e), codec::CreateEncryptDes3EcbRequestError::Kind::TypeConversion,
                                         core::arguments_bad<EcbError>(), kDes3EcbLogTarget, {});
}
EcbError des3_ecb_error_from_create_decrypt_request_error(codec::CreateDecryptDes3EcbRequestError e) {
    return block_request_error<EcbError>(std::move(e), codec::CreateDecryptDes3EcbRequestError::Kind::TypeConversion,
                                         core::arguments_bad<EcbError>(), kDes3EcbLogTarget, {});
}

}  // namespace velmora::session
