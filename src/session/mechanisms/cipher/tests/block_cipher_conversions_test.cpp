// How the block-cipher mechanisms read an HSM status and a command builder's refusal: one
// row per status, one column per mechanism and direction, and the lines each writes.

#include "session/mechanisms/cipher/block_cipher_conversions.hpp"

#include <array>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace velmora::session {
namespace block_cipher_conversions_test {

using core::FirmwareError;
using FK = core::FirmwareErrorKind;
using test_support::LogCapture;

// What one conversion came to: the resulting error as text, and how many log lines were captured
// while it ran.
struct Converted {
    std::string debug;
    std::size_t lines;
};

// The converters return different error types, so each is wrapped to give the same Converted. That
// lets all eight sit in one array and be checked by one loop.
template <class F>
std::function<Converted(FirmwareError)> column(F convert) {
    // The status is taken by value, so moving it into the converter leaves the row's own copy
    // intact for the next column.
    return [convert](FirmwareError e) {
        // A fresh capture per call, in place before the conversion starts, so the count covers
        // this one conversion.
        LogCapture logs;
        const auto out = convert(std::move(e));
        return Converted{out.debug(), logs.lines().size()};
    };
}

// Columns: AES-CBC encrypt, AES-CBC decrypt, AES-ECB encrypt, AES-ECB decrypt, Triple-DES
// CBC encrypt, CBC decrypt, ECB encrypt, ECB decrypt. "" is the status boxed as it came.
constexpr std::size_t kColumns = 8;
constexpr const char* kBoxed = "";

// Runs 12 statuses through 8 converters. The first seven rows read the same in each column. Of the
// rest, BadArguments is mapped by the CBC converters only, InvalidInputData by the decrypting
// ones, KeySize by AES-ECB decryption alone and TooManyRecords by Triple-DES alone.
TEST(BlockCipherConversions, EveryStatusByMechanismAndDirection) {
    // The position in this array is the key to the whole table: cbc_logs and each row's expected
    // list use the same order, so a converter moved here must be moved there too.
    const std::function<Converted(FirmwareError)> columns[kColumns] = {
        column(aes_cbc_encrypt_error_from_firmware_error), column(aes_cbc_decrypt_error_from_firmware_error),
        column(aes_ecb_encrypt_error_from_firmware_error), column(aes_ecb_decrypt_error_from_firmware_error),
        column(des3_cbc_encrypt_error_from_firmware_error), column(des3_cbc_decrypt_error_from_firmware_error),
        column(des3_ecb_encrypt_error_from_firmware_error), column(des3_ecb_decrypt_error_from_firmware_error),
    };
    // CBC-style tables log the status first and the unmapped ones once more; ECB-style
    // tables log the mapped ones only.
    const bool cbc_logs[kColumns] = {true, true, false, false, true, true, false, false};
    const struct {
        FK status;
        // Entry i is the debug text expected from columns[i].
        std::array<std::string, kColumns> expected;
    } rows[] = {
        {FK::FunctionFailed, {"Provider(FunctionFailed)", "Provider(FunctionFailed)", "Provider(FunctionFailed)",
                              "Provider(FunctionFailed)", "Provider(FunctionFailed)", "Provider(FunctionFailed)",
                              "Provider(FunctionFailed)", "Provider(FunctionFailed)"}},
        {FK::KeyNotPermitted,
         {"KeyUsage(KeyFunctionNotPermitted)", "KeyUsage(KeyFunctionNotPermitted)", "KeyUsage(KeyFunctionNotPermitted)",
          "KeyUsage(KeyFunctionNotPermitted)", "KeyUsage(KeyFunctionNotPermitted)", "KeyUsage(KeyFunctionNotPermitted)",
          "KeyUsage(KeyFunctionNotPermitted)", "KeyUsage(KeyFunctionNotPermitted)"}},
        {FK::DeviceFailure, {"Device(DeviceError)", "Device(DeviceError)", "Device(DeviceError)", "Device(DeviceError)",
                             "Device(DeviceError)", "Device(DeviceError)", "Device(DeviceError)", "Device(DeviceError)"}},
        // A throttled answer is the device's, on every path.
        {FK::Throttled, {"Device(Throttled)", "Device(Throttled)", "Device(Throttled)", "Device(Throttled)",
                         "Device(Throttled)", "Device(Throttled)", "Device(Throttled)", "Device(Throttled)"}},
        {FK::UserNotLoggedIn,
         {"Authentication(UserNotLoggedIn)", "Authentication(UserNotLoggedIn)", "Authentication(UserNotLoggedIn)",
          "Authentication(UserNotLoggedIn)", "Authentication(UserNotLoggedIn)", "Authentication(UserNotLoggedIn)",
          "Authentication(UserNotLoggedIn)", "Authentication(UserNotLoggedIn)"}},
        {FK::KeyNotFound, {"KeyUsage(KeyHandleInvalid)", "KeyUsage(KeyHandleInvalid)", "KeyUsage(KeyHandleInvalid)",
                           "KeyUsage(KeyHandleInvalid)", "KeyUsage(KeyHandleInvalid)", "KeyUsage(KeyHandleInvalid)",
                           "KeyUsage(KeyHandleInvalid)", "KeyUsage(KeyHandleInvalid)"}},
        {FK::KeyTypeInconsistent,
         {"KeyUsage(KeyTypeInconsistent)", "KeyUsage(KeyTypeInconsistent)", "KeyUsage(KeyTypeInconsistent)",
          "KeyUsage(KeyTypeInconsistent)", "KeyUsage(KeyTypeInconsistent)", "KeyUsage(KeyTypeInconsistent)",
          "KeyUsage(KeyTypeInconsistent)", "KeyUsage(KeyTypeInconsistent)"}},
        {FK::BadArguments,
         {"ArgumentsBad", "ArgumentsBad", kBoxed, kBoxed, "ArgumentsBad", "ArgumentsBad", kBoxed, kBoxed}},
        {FK::InvalidInputData,
         {kBoxed, "Data(DataInvalid)", kBoxed, "Data(DataInvalid)", kBoxed, "Data(DataInvalid)", kBoxed, "Data(DataInvalid)"}},
        {FK::KeySize, {kBoxed, kBoxed, kBoxed, "KeyUsage(KeySizeRange)", kBoxed, kBoxed, kBoxed, kBoxed}},
        // A key used too often is exhausted in every Triple-DES mode and direction.
        {FK::TooManyRecords,
         {kBoxed, kBoxed, kBoxed, kBoxed, "Data(KeyExhausted)", "Data(KeyExhausted)", "Data(KeyExhausted)",
          "Data(KeyExhausted)"}},
        {FK::HsmResponseProcessing, {kBoxed, kBoxed, kBoxed, kBoxed, kBoxed, kBoxed, kBoxed, kBoxed}},
    };
    for (const auto& row : rows) {
        // The same code goes into each status. The boxed text below is built from status.debug(),
        // so the table does not depend on how a status prints its code.
        const FirmwareError status = FirmwareError::with_code(row.status, 7);
        for (std::size_t i = 0; i < kColumns; ++i) {
            SCOPED_TRACE(status.debug() + " in column " + std::to_string(i));
            const Converted out = columns[i](status);
            const bool boxed = row.expected[i] == kBoxed;
            EXPECT_EQ(out.debug, boxed ? "Provider(InternalError(" + status.debug() + "))" : row.expected[i]);
            // InvalidInputData shows all four outcomes in the first four columns: boxed by CBC
            // encryption, 2 lines; mapped by CBC decryption, 1; boxed by ECB encryption, 0; mapped
            // by ECB decryption, 1.
            const std::size_t lines = cbc_logs[i] ? (boxed ? 2 : 1) : (boxed ? 0 : 1);
            EXPECT_EQ(out.lines, lines);
        }
    }
}

// Both builders report the same kind, TypeConversion, yet the two mechanisms answer differently.
// Code that shares one conversion between them would change what callers of one mechanism see.
TEST(BlockCipherConversions, ABuilderRefusingTheLengthIsTheMechanismsOwnError) {
    using CbcE = codec::CreateEncryptAesCbcRequestError;
    using EcbE = codec::CreateEncryptAesEcbRequestError;
    // CBC reports a data length out of range.
    EXPECT_EQ(aes_cbc_error_from_create_encrypt_request_error(CbcE(CbcE::Kind::TypeConversion)).debug(),
              "Data(DataLenRange)");
    // ECB reports bad arguments for the same refusal, with no mention of the length.
    EXPECT_EQ(aes_ecb_error_from_create_encrypt_request_error(EcbE(EcbE::Kind::TypeConversion)).debug(), "ArgumentsBad");
}

}  // namespace block_cipher_conversions_test
}  // namespace velmora::session
