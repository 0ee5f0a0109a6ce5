/*
 * Supplies the texts and answers for failures to update an HSM connection after a login.
 */
#include "core/management_errors.hpp"

#include "core/error_catalog.hpp"
#include "core/error_payload.hpp"

namespace velmora::core {

namespace {

namespace update_hsm_connection {
using Kind = UpdateHsmConnectionErrorKind;
// Login embeds the LoginError's text, but its answers stay No, No even where the wrapped error
// would answer otherwise.
constexpr Row kRows[] = {
    VELMORA_ROW(Login, "Failed to update the HsmConnection. Error: {}", No, No),
    VELMORA_ROW(MfaCredentials, "Cannot update HSM connection when MFA credentials are present.", No, No),
};
static_assert(rows_complete<Kind::MfaCredentials>(kRows));
}  // namespace update_hsm_connection

}  // namespace

std::span<const Row> UpdateHsmConnectionError::table() noexcept { return update_hsm_connection::kRows; }

}  // namespace velmora::core
