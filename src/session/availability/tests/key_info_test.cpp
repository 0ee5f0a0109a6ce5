// Key information without an HSM: what each HSM return code of the answer becomes, the
// lookup failures, who may ask, and the availability every key must show before any HSM
// is asked.

#include "session/availability/key_info.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/records/key_operation_errors.hpp"
#include "session/tests/scripted_answers.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/error_matchers.hpp"

namespace velmora::session {
namespace key_info_test {

using test_support::IsError;

using fixtures::persistent_key_on;
using fixtures::SessionFixture;
using provider::GetHsmConnectionError;
using provider::GetHsmConnectionErrorKind;

std::string shape(const GetKeyInfoError& e) {
    std::string out(e.name());
    if (const auto* p = e.payload_as<core::ProviderError>()) out += "/" + std::string(p->name());
    if (const auto* d = e.payload_as<core::DeviceError>()) out += "/" + std::string(d->name());
    return out;
}

HsmKey session_key(std::uint64_t handle) {
    return create_ephemeral_key(handle, std::weak_ptr<connection::HsmConnection>{}, std::nullopt);
}

TEST(KeyInfoTest, FirmwareAnswers) {
    const struct {
        std::uint32_t code;
        std::string shape;
    } cases[] = {
        {192, "Provider/FunctionFailed"}, {152, "Device/DeviceError"}, {168, "NoKeyFound"},
        {208, "NoKeyFound"},              {198, "NoKeyFound"},         {160, "Provider/InternalError"},
        {187, "Device/Throttled"},
    };
    for (const auto& c : cases) {
        auto firmware = core::map_firmware_error(c.code);
        ASSERT_FALSE(firmware.has_value());
        EXPECT_EQ(shape(key_info_error_from_firmware_error(firmware.error())), c.shape) << c.code;
    }
    EXPECT_EQ(key_info_error_from_firmware_error(core::map_firmware_error(168).error()).display(), "No matching key found.");
}

TEST(KeyInfoTest, LookupFailures) {
    const struct {
        GetHsmConnectionErrorKind kind;
        std::string shape;
    } cases[] = {
        {GetHsmConnectionErrorKind::ProviderDisconnected, "Device/Disconnected"},
        {GetHsmConnectionErrorKind::HsmDisconnected, "Device/Disconnected"},
        {GetHsmConnectionErrorKind::NoMatchingHsmFound, "Provider/InternalError"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shape(key_info_error_from_lookup(GetHsmConnectionError(c.kind))), c.shape) << static_cast<int>(c.kind);
    }
}

class KeyInfoSessionTest : public ::testing::Test {
protected:
    std::expected<std::vector<KeyInfo>, GetKeyInfoError> key_info(std::vector<HsmKey> keys, KeyAvailabilityCheck check = {}) {
        return fx_.run(get_key_info(session_->internal(), false, std::move(keys), std::move(check)));
    }
    std::size_t hsm_requests() const { return fx_.fx.messages(kKeyInfoLogTarget, spdlog::level::debug).size(); }

    SessionFixture fx_{{"hsm-a", "hsm-b"}, {}, {1, 2}};
    std::shared_ptr<BreltonSession> session_ = fx_.session();
};

TEST_F(KeyInfoSessionTest, OnlyACryptoUserMayAsk) {
    const struct {
        std::optional<codec::UserType> user;
        GetKeyInfoErrorKind error;
        std::string text;
    } cases[] = {
        {std::nullopt, GetKeyInfoErrorKind::NotLoggedIn, "User is not logged in"},
        {codec::UserType::QX_CRYPTO_OFFICER, GetKeyInfoErrorKind::CryptoUserNotLoggedIn,
         "A Crypto User must be logged in to get key information."},
        {codec::UserType::QX_2FA_CRYPTO_USER, GetKeyInfoErrorKind::CryptoUserNotLoggedIn,
         "A Crypto User must be logged in to get key information."},
    };
    for (const auto& c : cases) {
        fx_.log_in(c.user);
        auto result = key_info({persistent_key_on(0x100, {1, 2})});
        EXPECT_THAT(result, IsError(c.error, c.text));
    }
    EXPECT_EQ(hsm_requests(), 0u);
}

TEST_F(KeyInfoSessionTest, EveryKeyMustBeOnEnoughHsmsBeforeAnyIsAsked) {
    fx_.log_in(codec::UserType::QX_CRYPTO_USER);
    auto too_few = key_info({persistent_key_on(0x100, {1, 2}), persistent_key_on(262163, {1})});
    ASSERT_FALSE(too_few.has_value());
    EXPECT_EQ(too_few.error().display(),
              "Key 262163 does not meet the availability requirements - The key must be available on at least 2 HSMs "
              "before being used.");

    KeyAvailabilityCheck lost = [](const BreltonSessionInternal&, const HsmKey&, bool)
        -> boost::asio::awaitable<std::expected<bool, GetHsmConnectionError>> {
        co_return std::unexpected(GetHsmConnectionError(GetHsmConnectionErrorKind::HsmDisconnected));
    };
    auto refreshed = key_info({persistent_key_on(0x100, {1, 2})}, lost);
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(shape(refreshed.error()), "Device/Disconnected");
    EXPECT_EQ(hsm_requests(), 0u);
}

TEST_F(KeyInfoSessionTest, DefaultAvailability) {
    const struct {
        const char* name;
        HsmKey key;
        bool available;
    } cases[] = {
        {"session key", session_key(0x20001), true},
        {"persistent on none", persistent_key_on(0x100, {}), false},
        {"persistent on one", persistent_key_on(0x100, {1}), false},
        {"persistent on two", persistent_key_on(0x100, {1, 2}), true},
    };
    for (const auto& c : cases) {
        auto available = fx_.run(is_key_available_on_enough_hsms(session_->internal(), c.key, false));
        ASSERT_TRUE(available.has_value());
        EXPECT_EQ(*available, c.available) << c.name;
    }
}

}  // namespace key_info_test
}  // namespace velmora::session
