/*
 * Holds the message tables of the three errors for starting a raw RSA verify, sign or decrypt,
 * each in its own namespace and returned by that error's table(). The static_asserts check the row
 * order while compiling, so a misplaced row stops the build.
 */
#include "session/core/raw_rsa_probe_errors.hpp"

#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

using core::Row;
using core::rows_in_order;

namespace {

// Unhandled builder codes print as eight hex digits without a prefix.
#define VELMORA_UNHANDLED_RC_ROW VELMORA_ROW(FfiUnhandledRc, "Unhandled return code received from ark1_api. Code: {:08X?}.", Yes, No)

// A macro rather than a shared constant, because each table needs the row for its own Kind.
#define VELMORA_NO_RESPONSE_ROW                                                                                 \
    VELMORA_ROW(UnexpectedNoResponse, "UX000: No response was received for init operation when one was expected.", \
                Yes, No)

namespace no_padding_verify {
using Kind = RsaNoPaddingVerifyInitErrorKind;
// The only one of the three tables with a Provider row.
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Device),        VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Provider),      VELMORA_SHARED_ROW(InternalError),
    VELMORA_ROW(FirmwareError, "{}", Payload, Payload), VELMORA_NO_RESPONSE_ROW,
};
static_assert(rows_in_order(kRows));
}  // namespace no_padding_verify

namespace no_padding_sign {
using Kind = RsaNoPaddingSignInitErrorKind;
// Has neither a KeyUsage nor a Provider row, unlike the verify table.
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(InternalError),
    VELMORA_ROW(FirmwareError, "{}", Payload, Payload),
    VELMORA_NO_RESPONSE_ROW,
};
static_assert(rows_in_order(kRows));
}  // namespace no_padding_sign

namespace no_padding_decrypt {
using Kind = RsaNoPaddingDecryptInitErrorKind;
// Has a KeyUsage row like verify, but none for Provider.
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(InternalError),
    VELMORA_ROW(FirmwareError, "{}", Payload, Payload),
    VELMORA_NO_RESPONSE_ROW,
};
static_assert(rows_in_order(kRows));
}  // namespace no_padding_decrypt

}  // namespace

// The span points at a constexpr array with static storage, so it stays valid for the whole run.
std::span<const Row> RsaNoPaddingVerifyInitError::table() noexcept { return no_padding_verify::kRows; }
std::span<const Row> RsaNoPaddingSignInitError::table() noexcept { return no_padding_sign::kRows; }
std::span<const Row> RsaNoPaddingDecryptInitError::table() noexcept { return no_padding_decrypt::kRows; }

}  // namespace velmora::session
