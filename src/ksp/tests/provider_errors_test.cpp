// The statuses of the provider table's errors, variant by variant.
#include "ksp/provider_errors.hpp"

#include <utility>

#include <gtest/gtest.h>

#include "common/key_files.hpp"

namespace velmora::ksp {
namespace provider_errors_test {

TEST(ProviderErrors, OpenProviderStatuses) {
    using E = OpenProviderError;
    // 0xD800 is a high surrogate, which is no valid text without a low one after it.
    const auto wide = utils::WideStringError::utf16_error(utils::Utf16DecodeError(0xD800));
    const common::IoError io(5, "Input/output error (os error 5)");
    // Bad arguments and bad handles have statuses of their own. Failures from the layers below all
    // become NTE_FAIL, whatever cause they wrap, so a caller can't tell a failed login from a
    // failed configuration by status alone.
    const std::pair<E, platform::SECURITY_STATUS> cases[] = {
        {E::unknown_provider_name("Nope"), platform::NTE_INVALID_PARAMETER},
        {E::null_argument("phProvider"), platform::NTE_INVALID_PARAMETER},
        {E::utf16_error(wide), platform::NTE_FAIL},
        {E::configuration_init(common::ConfigurationInitError::unexpected()), platform::NTE_FAIL},
        {E::credential_login(common::CredentialLoginError::no_credentials()), platform::NTE_FAIL},
        {E::key_insertion(core::InnerErrorBox(io)), platform::NTE_FAIL},
        {E::provider_creation(core::InnerErrorBox(io)), platform::NTE_FAIL},
        {E::invalid_provider_handle(), platform::NTE_INVALID_HANDLE},
    };
    // The debug text tells which variant failed, as the loop has no other label.
    for (const auto& [error, status] : cases) EXPECT_EQ(error.status(), status) << error.debug();
}

TEST(ProviderErrors, CloseProviderStatuses) {
    using E = CloseProviderError;
    // A closed handle and an invalid one differ as variants but look the same to a caller that
    // sees only the status.
    EXPECT_EQ(E::already_closed(3).status(), platform::NTE_INVALID_HANDLE);
    EXPECT_EQ(E::invalid_handle(4).status(), platform::NTE_INVALID_HANDLE);
    EXPECT_EQ(E::logout(common::CredentialLoginError::runtime_error()).status(), platform::NTE_FAIL);
}

}  // namespace provider_errors_test
}  // namespace velmora::ksp
