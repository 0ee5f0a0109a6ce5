// The record-only availability check: what passes with and without the cluster's option
// that switches the check off.

#include "session/availability/key_availability_gate.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "session/records/mechanism_errors.hpp"
#include "session/tests/session_fixtures.hpp"

namespace velmora::session {
namespace key_availability_gate_test {

using fixtures::SessionFixture;

// ERROR lines of the session's target that read `text` exactly.
std::size_t lines_reading(const SessionFixture& fx, const std::string& text) {
    const auto lines = fx.fx.messages(kSessionLogTarget, spdlog::level::err);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

HsmKey recorded_on(std::vector<std::uint32_t> nodes) {
    auto key = std::make_shared<PersistentHsmKey>();
    key->hsm_handle = handle_to_bytes(0x1234);
    for (auto n : nodes) key->available_nodes.insert(n);
    return HsmKey(key);
}

HsmKey session_key() {
    auto key = std::make_shared<EphemeralHsmKey>();
    key->hsm_handle = handle_to_bytes(0x21234);
    return HsmKey(key);
}

TEST(KeyRecordCheck, TwoHoldersUnlessTheClusterSwitchedTheCheckOff) {
    const struct {
        const char* what;
        HsmKey key;
        bool check_off;
        std::string outcome;
    } cases[] = {
        {"two holders", recorded_on({5, 7}), false, "ok"},
        {"one holder", recorded_on({5}), false,
         "Key 4660 does not meet the availability requirements - The key must be available on at least 2 HSMs before "
         "being used."},
        {"no holder", recorded_on({}), false,
         "Key 4660 does not meet the availability requirements - The key must be available on at least 2 HSMs before "
         "being used."},
        {"a session key", session_key(), false, "ok"},
        {"one holder, check off", recorded_on({5}), true, "ok"},
        {"no holder, check off", recorded_on({}), true, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SessionFixture fx({"hsm-a", "hsm-b"},
                          [&c](config::VelmoraCluster& cluster) {
                              if (!c.check_off) return;
                              if (!cluster.cluster.options) cluster.cluster.options.emplace();
                              cluster.cluster.options->disable_key_availability_check = true;
                          },
                          {5, 7});
        auto s = fx.session_with(nullptr);
        const auto checked = check_key_record<session::GetAttributeError>(s->internal(), c.key);
        EXPECT_EQ(checked ? std::string("ok") : checked.error().display(), c.outcome);
        if (checked) {
            EXPECT_EQ(*checked, c.key.handle());
        }
    }
}

// A refresh that cannot reach the provider: the failure's text at ERROR, then the standard
// conversion.
TEST(RequireKeyAvailable, AFailedRefreshIsLoggedThenConverted) {
    SessionFixture fx({"hsm-a", "hsm-b"}, {}, {5, 7});
    auto s = fx.session_with(nullptr);
    s->internal().provider_connection.reset();
    fx.fx.logs.clear();
    const auto refused = fx.run(require_key_available<session::GetAttributeError>(s->internal(), recorded_on({5})));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().debug(), "Device(Disconnected)");
    EXPECT_EQ(lines_reading(fx, "Underlying connection to provider was lost"), 1u);
}

}  // namespace key_availability_gate_test
}  // namespace velmora::session
