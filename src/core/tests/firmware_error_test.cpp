#include "core/firmware_error.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/return_codes.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::core {
namespace {

using test_support::IsError;

using test_support::LogCapture;
using K = FirmwareErrorKind;

std::string outcome(const std::expected<void, FirmwareError>& r) {
    return r ? std::string("Ok") : r.error().debug();
}

// The trace lines name the code from each of its tables; below trace nothing is written.
TEST(MapFirmwareError, TraceLinesNameTheCode) {
    const struct {
        std::uint32_t code;
        std::string received;
        std::string mapped;
    } cases[] = {
        {183, "Mapped error 183 received from HSM to FirmwareError HSM Error: Response buffer size is small, allocate more",
         "Mapped RET_RESULT_SIZE to Err(InvalidLength(183))"},
        {0x30000080, "Mapped error 805306496 received from HSM to FirmwareError HSM CLUSTER ERROR: Cluster operation failed",
         "Mapped RET_CLUSTER_OPERATION_FAIL to Err(FunctionFailed(805306496))"},
        {0x40000040,
         "Mapped error 1073741888 received from HSM to FirmwareError QUENFIELD: Daemon socket connection error\n",
         "Mapped QUENFIELD_SOCKET_CONNECT to Err(TokenNotPresent)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        LogCapture logs;
        (void)map_firmware_error(c.code);
        EXPECT_EQ(logs.lines(), (std::vector<std::string>{"trace|" + c.received, "trace|" + c.mapped}));
        logs.clear();
        spdlog::default_logger()->set_level(spdlog::level::debug);
        (void)map_firmware_error(c.code);
        EXPECT_TRUE(logs.lines().empty());
    }
}

TEST(MapFirmwareError, RangeBoundaries) {
    const struct {
        std::uint32_t code;
        std::string expected;
        bool unknown_logged;  // the error-level "Failed to map" record
    } cases[] = {
        {0, "Ok", false},
        {127, "UnMappedErrorCode(127)", true},
        {128, "UnMappedErrorCode(128)", false},
        {129, "InvalidInputData(129)", false},
        {149, "Ok", false},
        {156, "UserAlreadyLoggedIn", false},
        {183, "InvalidLength(183)", false},
        {187, "Throttled", false},
        {248, "Certificate(HsmTrustAnchor(PartitionTaNotInstalled))", false},
        {249, "Certificate(HsmTrustAnchor(PartitionTaInstalled))", false},
        {251, "AttributeValueInvalid", false},
        {252, "UnMappedErrorCode(252)", true},
        {255, "BadArguments(255)", false},
        {256, "UnMappedErrorCode(256)", true},
        {261, "AuditLogFull", false},
        {540, "UnMappedErrorCode(540)", true},
        {1511, "UnMappedErrorCode(1511)", true},
        {1515, "UnMappedErrorCode(1515)", false},
        {1516, "UnMappedErrorCode(1516)", true},
        {16, "InvalidKeyLength", false},
        {0x30000080, "FunctionFailed(805306496)", false},
        {0x30000086, "ObjectNotSynced", false},
        {0x3000008B, "FunctionFailed(805306507)", false},
        {0x3000008C, "UnMappedErrorCode(805306508)", true},
        {0x4000003F, "UnMappedErrorCode(1073741887)", true},
        {0x40000040, "TokenNotPresent", false},
        {0x4000004A, "DeviceFailure(1073741898)", false},
        {0x40000055, "UseDifferentNode", false},
        {0x4000005F, "InternalError(1073741919)", false},
        {0x40000060, "UnMappedErrorCode(1073741920)", true},
        {0x40000105, "UnMappedErrorCode(1073742085)", false},
        {0x40000188, "InvalidLength(1073742216)", false},
        {0xFFFF0000, "UnMappedErrorCode(4294901760)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        LogCapture logs;
        EXPECT_EQ(outcome(map_firmware_error(c.code)), c.expected);
        EXPECT_EQ(logs.contains("error|Failed to map return value " + std::to_string(c.code) + " to any known error enum."),
                  c.unknown_logged);
        if (c.code == 0) {
            EXPECT_TRUE(logs.lines().empty());
        }
    }
}

TEST(MapFirmwareError, AuditLogFullIsItsOwnErrorWithoutWarning) {
    {
        LogCapture logs;
        (void)map_firmware_error(261);
        EXPECT_FALSE(logs.any_at("warning"));
        EXPECT_TRUE(logs.contains("trace|Mapped RET_LOG_FULL to Err(AuditLogFull)"));
    }
    LogCapture logs;
    (void)map_firmware_error(187);
    EXPECT_FALSE(logs.any_at("warning"));
    EXPECT_TRUE(logs.contains("trace|Mapped RET_HSM_BUSY to Err(Throttled)"));
}

TEST(MapFirmwareError, EveryNamedCodeHasAMapping) {
    LogCapture logs;
    for (std::uint32_t c = 0; c < 2000; ++c) {
        if (ret_code_from_u32(c) || err_code_from_u32(c)) (void)map_firmware_error(c);
    }
    for (std::uint32_t c = 0x40000100; c < 0x40000190; ++c) {
        if (err_code_from_u32(c)) (void)map_firmware_error(c);
    }
    EXPECT_FALSE(logs.any_at("error"));
}

// Membership and names of the firmware's codes at the table's ends, in its gaps and past it.
TEST(ReturnCodeLookup, MembersAndNames) {
    const struct {
        std::uint32_t code;
        std::string_view name;  // empty: no firmware return code
    } cases[] = {
        {0, "RET_OK"},
        {1, ""},
        {127, ""},
        {128, "RET_ERROR"},
        {183, "RET_RESULT_SIZE"},
        {261, "RET_LOG_FULL"},
        {1510, "RET_PARTN_SERVICE_RUNNING"},
        {1511, ""},
        {1515, "RET_HPS_FIRMARE_NOT_FOUND"},
        {1516, ""},
        {65536 + 183, ""},
        {0x40000040, ""},
        {0xFFFFFFFF, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto rc = ret_code_from_u32(c.code);
        ASSERT_EQ(rc.has_value(), !c.name.empty());
        if (rc) {
            EXPECT_EQ(static_cast<std::uint32_t>(*rc), c.code);
            EXPECT_EQ(name_of(*rc), c.name);
        }
    }
    EXPECT_EQ(name_of(static_cast<RetCode>(1511)), "RET_UNKNOWN");
    EXPECT_EQ(name_of(static_cast<RetCode>(0xFFFFFFFF)), "RET_UNKNOWN");
}

TEST(MapFirmwareError, OrCodeGivesTheCodeOnSuccess) {
    EXPECT_EQ(map_firmware_error_or_code(149).value(), 149u);
    EXPECT_EQ(map_firmware_error_or_code(0).value(), 0u);
    EXPECT_THAT(map_firmware_error_or_code(187).error(), IsError(K::Throttled));
}

TEST(FirmwareErrorText, CodesPrintAsTenCharacterHex) {
    const struct {
        FirmwareError error;
        std::string text;
    } cases[] = {
        {FirmwareError::with_code(K::UnMappedErrorCode, 0x40000041),
         "An unmapped error code, 0x40000041, was returned while processing the request."},
        {FirmwareError::with_code(K::InternalError, 5),
         "An unexpected error has occurred while processing the request. Internal error code: 0x00000005"},
        {FirmwareError::with_code(K::InvalidLength, 183),
         "Response buffer size is too small or length argument is too large. Internal error code: 0x000000B7"},
        {FirmwareError::with_code(K::UnMappedErrorCode, 0xFFFF0000),
         "An unmapped error code, 0xFFFF0000, was returned while processing the request."},
        {FirmwareError::certificate(FirmwareCertificateError::hsm_trust_anchor(TrustAnchorState::PartitionTaInstalled)),
         "Certificate error received from Hsm. Trust anchor is already installed in Hsm."},
        {FirmwareError::certificate(FirmwareCertificateError::internal(233)),
         "Certificate error received from Hsm. Internal error code: 0x000000E9"},
        {FirmwareError(K::AuditLogFull), "HSM ERROR: Firmware log buffer is full. Retrieve logs to free up buffer"},
        {FirmwareError(K::UserAlreadyLoggedIn), "This type of user has already logged in."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(FirmwareErrorAnswers, MetricAndTransientColumns) {
    const struct {
        FirmwareError error;
        bool metric;
        bool transient;
    } cases[] = {
        {FirmwareError(K::Throttled), true, true},
        {FirmwareError(K::AuditLogFull), true, false},
        {FirmwareError(K::LoginPending), false, true},
        {FirmwareError(K::UseDifferentNode), true, false},
        {FirmwareError(K::HsmResponseProcessing), true, false},
        {FirmwareError(K::ObjectNotInAllServers), true, true},
        {FirmwareError::with_code(K::BadArguments, 130), false, false},
        {FirmwareError::certificate(FirmwareCertificateError::verification_failed()), true, false},
        {FirmwareError::certificate(FirmwareCertificateError::hsm_trust_anchor(TrustAnchorState::PartitionTaInstalled)),
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.debug());
        EXPECT_EQ(c.error.should_track_error_metric(), c.metric);
        EXPECT_EQ(c.error.is_transient_error(), c.transient);
        EXPECT_EQ(c.error.is_retryable(), c.transient);
    }
}

TEST(FirmwareErrorConversion, DecodingFailureBecomesResponseProcessing) {
    struct Short final : Error {
        std::string display() const override { return "Slice too short for given variable length type"; }
        std::string debug() const override { return "UndersizedSlice"; }
    };
    LogCapture logs;
    EXPECT_THAT(firmware_error_from_decoding(Short{}), IsError(K::HsmResponseProcessing));
    EXPECT_TRUE(logs.contains("error|Error in deserialization of data: Slice too short for given variable length type"));
    EXPECT_EQ(firmware_mapping_failure_text(0x8000000F),
              "Failed to map response code firmware error. Internal error code: 0x8000000F");
}

TEST(ReturnCodeText, TableLookupAndDefault) {
    const std::string unknown = "Error: new error from underlying FW/SW, might need to upgrade to new SW to decode";
    const struct {
        std::uint32_t code;
        std::string text;
    } cases[] = {
        {0, "HSM Return: SUCCESS"},
        {1, "CSP Error: ERR_BAD_OPCODE"},
        {18, "CSP Error: ERR_SIGNATURE_MISMATCH"},
        {64, "CSP Error: ERR_SIGNATURE_MISMATCH"},
        {4, unknown},
        {67, unknown},
        {127, unknown},
        {0xFFFFFF76, "-ETIMEDOUT"},
        {0xFFFFFFFF, unknown},
        {0x40000052, unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(return_code_text(c.code), c.text) << c.code;
    EXPECT_TRUE(return_code_text(187).ends_with('\n'));
}

}  // namespace
}  // namespace velmora::core
