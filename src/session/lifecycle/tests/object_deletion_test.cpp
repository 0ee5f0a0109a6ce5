// Deleting a key, up to the point where an HSM would be asked: the firmware answers a
// deletion maps, the read-only refusal, and the session keys whose HSM cannot be found.
// The sends themselves run against the simulated cluster (integration tests).

#include "session/lifecycle/object_deletion.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/tests/session_fixtures.hpp"

namespace velmora::session {
namespace object_deletion_test {

using ::testing::ElementsAre;
using core::FirmwareError;
using core::FirmwareErrorKind;
using fixtures::SessionFixture;

constexpr const char* kBoxed = "";  // the firmware error kept whole in Provider(InternalError(..))

// Without a code the error is built with code 0, which suits the rows whose kind alone decides.
FirmwareError fw(FirmwareErrorKind kind, std::uint32_t code = 0) { return FirmwareError::with_code(kind, code); }

// For KeyNotFound the code picks the error: 198 means inadequate permissions, 208 a key not found
// and 200 an invalid handle. InvalidObject and InvalidKey also end as KeyHandleInvalid. An answer
// with no deletion error of its own, such as BadArguments, is kept whole inside
// Provider(InternalError(..)).
TEST(DeleteObjectFirmwareErrors, EachAnswerMapsToItsDeletionError) {
    using K = FirmwareErrorKind;
    const struct {
        FirmwareError error;
        std::string debug;
        std::string display;
    } rows[] = {
        {fw(K::FunctionFailed, 0x30000080), "Provider(FunctionFailed)", "The requested function could not be performed."},
        {fw(K::KeyNotPermitted), "KeyUsage(KeyFunctionNotPermitted)",
         "An attempt has been made to use a key for a cryptographic purpose that the key's attributes are not set to "
         "allow it to do."},
        {fw(K::DeviceFailure, 152), "Device(DeviceError)", "A problem has occurred with the device."},
        {fw(K::TokenNotPresent), "Device(Disconnected)",
         "Communication with the device was lost during the execution of the function."},
        {fw(K::UserNotLoggedIn), "Authentication(UserNotLoggedIn)",
         "The desired action cannot be performed because an appropriate user is not logged in."},
        {fw(K::InvalidObject, 168), "KeyUsage(KeyHandleInvalid)", "The specified key handle is not valid."},
        {fw(K::InvalidKey), "KeyUsage(KeyHandleInvalid)", "The specified key handle is not valid."},
        {fw(K::KeyNotFound, 198), "KeyUsage(InadequateKeyPermissions)",
         "The current user does not have adequate key permissions to perform the key operation"},
        {fw(K::KeyNotFound, 208), "KeyUsage(KeyNotFound)", "Key with matching criteria not found"},
        {fw(K::KeyNotFound, 200), "KeyUsage(KeyHandleInvalid)", "The specified key handle is not valid."},
        {fw(K::Throttled), "Device(Throttled)", "The device has throttled the request."},
        {fw(K::BadArguments, 130), kBoxed, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.error.debug());
        // A fresh capture for each row, so a stray line is blamed on the error that caused it.
        test_support::LogCapture logs;
        const auto e = delete_object_error_from_firmware_error(r.error);
        EXPECT_TRUE(logs.lines().empty()) << "the map logs nothing";
        // The expected texts of a boxed answer are derived from the firmware error itself, which
        // is why its row leaves the display blank.
        if (r.debug == kBoxed) {
            EXPECT_EQ(e.debug(), "Provider(InternalError(" + r.error.debug() + "))");
            EXPECT_EQ(e.display(), r.error.display());
        } else {
            EXPECT_EQ(e.debug(), r.debug);
            EXPECT_EQ(e.display(), r.display);
        }
    }
}

// The key is bound to a member of the session's own cluster, so the mode is the one thing left to
// refuse. No trace line and a key that is still bound show that the refusal came before the
// deletion changed anything.
TEST(DeleteObject, AReadOnlySessionIsRefusedBeforeAnyLookup) {
    SessionFixture fx;
    auto s = fx.session(false);
    auto key = create_ephemeral_key(0x20001, fx.member("hsm-a"), std::nullopt);
    auto refused = fx.run(delete_object(s->internal(), s->mode(), key));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().debug(), "Session(SessionReadOnly)");
    EXPECT_TRUE(fx.fx.messages(kDeleteObjectLogTarget, spdlog::level::trace).empty());
    EXPECT_NE(fx.run((*key.ephemeral())->connection()), nullptr) << "the key stays bound";
}

// Three ways to lose the key's HSM, each with its own reason in the log. The caller sees less: an
// unusable HSM and a missing provider both come back as Device(Disconnected), and only the logged
// text separates them. A detached key is reported as an invalid handle instead.
TEST(DeleteObject, ASessionKeyWhoseHsmCannotBeFound) {
    enum class Setup { HsmNotUsable, AlreadyDetached, ProviderGone };
    const struct {
        const char* name;
        Setup setup;
        std::string debug;
        std::string lookup_error;  // the text after "DeleteObjectError: "
        bool logs_no_connection;   // ERROR "No Hsm Connections found" first
    } cases[] = {
        {"the key's HSM is not among the usable connections", Setup::HsmNotUsable, "Device(Disconnected)",
         "Underlying connection to HSM was lost", true},
        {"the key was detached already", Setup::AlreadyDetached, "KeyUsage(KeyHandleInvalid)",
         "No HSM matching the specified criteria was found", false},
        {"the provider is gone", Setup::ProviderGone, "Device(Disconnected)",
         "Underlying connection to provider was lost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture fx;
        auto s = fx.session();
        // Created apart from the fixture's cluster, so the session's provider does not list it.
        // The local pointer keeps it alive through the deletion, so the row tests a connection
        // that exists but is not usable, not one that is gone.
        auto elsewhere = connection::HsmConnection::create(nullptr, connection::HsmInfo("hsm-z", 1792), nullptr,
                                                           std::chrono::seconds(1), false);
        auto key = create_ephemeral_key(0x20001, c.setup == Setup::HsmNotUsable ? elsewhere : fx.member("hsm-a"),
                                        std::nullopt);
        auto& ephemeral = **key.ephemeral();
        // Clears the key's link by hand while the key object and its handle stay, the state of a
        // key that was detached earlier.
        if (c.setup == Setup::AlreadyDetached) ephemeral.hsm_connection.reset();
        // A session record with no provider behind it. The last row deletes through it, the other
        // two through the fixture's real session.
        BreltonSessionInternal orphan({}, core::ProviderSessionId{99}, nullptr);
        const BreltonSessionInternal& record = c.setup == Setup::ProviderGone ? orphan : s->internal();

        // The mode is passed apart from the record, and ReadWrite keeps the read-only refusal from
        // answering before the HSM lookup.
        auto failed = fx.run(delete_object(record, core::SessionKind::ReadWrite, key));
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().debug(), c.debug);
        EXPECT_THAT(fx.fx.messages(kDeleteObjectLogTarget, spdlog::level::err),
                    ElementsAre("DeleteObjectError: " + c.lookup_error));
        // This line belongs to the session's log target and not to the deletion's, and it appears
        // only when the key names an HSM that the provider cannot offer.
        EXPECT_EQ(fx.fx.count(kSessionLogTarget, spdlog::level::err, "No Hsm Connections found"),
                  c.logs_no_connection ? 1u : 0u);
        EXPECT_TRUE(fx.fx.messages(kDeleteObjectLogTarget, spdlog::level::info).empty()) << "no success line";
    }
}

// A persistent key is not bound to one HSM as a session key is, so its deletion has to go through
// the provider. Without one it ends as Device(Disconnected) before any trace line is written.
TEST(DeleteObject, APersistentKeyWithoutItsProviderIsDisconnected) {
    SessionFixture fx;
    BreltonSessionInternal orphan({}, core::ProviderSessionId{99}, nullptr);
    auto key = fx.run(create_persistent_key(262163, std::nullopt, std::nullopt));
    auto failed = fx.run(delete_object(orphan, core::SessionKind::ReadWrite, key));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().debug(), "Device(Disconnected)");
    EXPECT_TRUE(fx.fx.messages(kDeleteObjectLogTarget, spdlog::level::trace).empty()) << "nothing tombstoned";
}

}  // namespace object_deletion_test
}  // namespace velmora::session
