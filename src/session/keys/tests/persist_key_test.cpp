// Making a key persistent, up to the point where an HSM would be asked: the HSM's
// refusals of the Token write with whether they count against it, the handle text of
// the log lines, and the keys and sessions refused before anything is sent. Persisting
// itself, with its replication, runs against the simulated cluster (integration tests).

#include "session/keys/persist_key.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/availability/key_replication.hpp"
#include "session/tests/session_fixtures.hpp"

namespace velmora::session {
namespace persist_key_test {

using ::testing::IsEmpty;
using core::FirmwareError;
using core::FirmwareErrorKind;
using fixtures::SessionFixture;

FirmwareError fw(FirmwareErrorKind kind, std::uint32_t code = 0) { return FirmwareError::with_code(kind, code); }

TEST(PersistKeyFirmwareErrors, EachRefusalMapsToItsErrorAndMetric) {
    using K = FirmwareErrorKind;
    const struct {
        FirmwareError error;
        std::string debug;  // empty: boxed whole in Provider(InternalError(..))
        bool metric;
    } rows[] = {
        {fw(K::FunctionFailed), "Provider(FunctionFailed)", true},
        {fw(K::KeyNotPermitted), "KeyUsage(KeyFunctionNotPermitted)", false},
        {fw(K::DeviceFailure, 152), "Device(DeviceError)", true},
        {fw(K::UserNotLoggedIn), "Authentication(UserNotLoggedIn)", false},
        {fw(K::InvalidObject, 168), "KeyUsage(KeyHandleInvalid)", false},
        {fw(K::InvalidKey), "KeyUsage(KeyHandleInvalid)", false},
        {fw(K::KeyNotFound, 208), "KeyUsage(KeyHandleInvalid)", false},
        {fw(K::KeyNotFound, 198), "KeyUsage(KeyHandleInvalid)", false},
        {fw(K::AttributeReadOnly, 174), "", false},
        {fw(K::Throttled), "Device(Throttled)", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.error.debug());
        const auto e = persist_key_error_from_firmware_error(r.error);
        if (r.debug.empty()) {
            EXPECT_EQ(e.debug(), "Provider(InternalError(" + r.error.debug() + "))");
            EXPECT_EQ(e.should_track_error_metric(), r.error.should_track_error_metric());
        } else {
            EXPECT_EQ(e.debug(), r.debug);
            EXPECT_EQ(e.should_track_error_metric(), r.metric);
        }
    }
}

TEST(PersistKeyHandleText, DecimalThenZeroPaddedUpperCaseHexWithALowerCasePrefix) {
    const struct {
        std::uint64_t handle;
        const char* text;
    } rows[] = {
        {0x20005, "131077(0x00020005)"},
        {5, "5(0x00000005)"},
        {0xABCDEF, "11259375(0x00ABCDEF)"},
        {0x1'0000'0000, "4294967296(0x100000000)"},
    };
    for (const auto& r : rows) EXPECT_EQ(handle_text(r.handle), r.text);
}

TEST(PersistKey, RefusedBeforeAnythingIsSent) {
    SessionFixture fx;
    auto persistent = std::make_shared<PersistentHsmKey>();
    persistent->hsm_handle = handle_to_bytes(5);
    persistent->available_nodes.insert(1);
    const struct {
        const char* name;
        bool read_write;
        HsmKey key;
        std::string display;
    } cases[] = {
        {"a read-only session", false, create_ephemeral_key(0x20005, fx.member("hsm-a"), std::nullopt),
         "A write operation was attempted on a read-only session"},
        {"a persistent key", true, HsmKey(persistent),
         "Key Persistent(PersistentHsmKey { hsm_handle: [0, 0, 0, 0, 0, 0, 0, 5], available_nodes: {1: ()} }) is "
         "already a persistent key on the HSM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HsmKey key = c.key;
        const std::string before = key.debug();
        auto refused = fx.run(persist_key(*fx.session(c.read_write), key));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().display(), c.display);
        EXPECT_EQ(key.debug(), before);
        EXPECT_THAT(fx.fx.messages(kPersistKeyLogTarget, spdlog::level::debug), IsEmpty());
    }
}

HsmKey persistent_key(std::vector<std::uint32_t> nodes, bool masked) {
    auto key = std::make_shared<PersistentHsmKey>();
    key->hsm_handle = handle_to_bytes(0x105);
    for (auto n : nodes) key->available_nodes.insert(n);
    if (masked) key->masked_object = secret_alloc::SecretVec::copy_of(std::vector<std::uint8_t>(24, 0x5A));
    return HsmKey(key);
}

TEST(SynchronizeCluster, WithoutItsSessionOrItsConnectionsNothingIsReplicated) {
    const struct {
        const char* name;
        bool session_gone;
        bool masked;
        std::vector<std::string> warnings;
        std::vector<std::string> traces;
    } cases[] = {
        {"the session gone", true, true,
         {"UX000: Expected to find session. No session found. Key has not been synced."},
         {}},
        {"the provider gone, with a masked object", false, true,
         {"KS002: Cannot replicate new key 261 because there was a problem retrieving the HSM connections: "
          "Underlying connection to provider was lost"},
         {"Replicating to 0 connections", "Available in 0 connections"}},
        {"the provider gone, without a masked object", false, false,
         {"KS002: Cannot replicate new key 261 because there was a problem retrieving the HSM connections: "
          "Underlying connection to provider was lost"},
         {"Available in 0 connections"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture fx;
        auto key = persistent_key({3}, c.masked);
        auto s = fx.session();
        std::weak_ptr<BreltonSession> weak = s;
        if (c.session_gone) s.reset();
        else s->internal().provider_connection.reset();
        fx.run(synchronize_cluster(weak, key, codec::KeyCacheOperation::SetAttribute));
        EXPECT_EQ(fx.fx.messages(kKeyReplicationLogTarget, spdlog::level::warn), c.warnings);
        EXPECT_EQ(fx.fx.messages(kKeyReplicationLogTarget, spdlog::level::trace), c.traces);
        EXPECT_EQ((*key.persistent())->available_nodes.snapshot(), std::vector<std::uint32_t>{3}) << "unchanged";
    }
}

}  // namespace persist_key_test
}  // namespace velmora::session
