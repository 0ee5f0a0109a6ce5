// A key's nested template read through a session against two simulated HSMs, where the
// template the HSM holds carries a private component: the value reaches the caller's
// attribute without a copy left in a freed block.
#include "secret_probe/freed_block_probe.hpp"
#include "secret_probe/paused_sim.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "integration/sim_session_fixture.hpp"
#include "session/keys/get_attributes.hpp"
#include "session/lifecycle/session_keys.hpp"
#include "sim/object_store.hpp"

namespace velmora::integration {
namespace attribute_read_probe_test {

namespace probe = test::probe;
using Bytes = std::vector<std::uint8_t>;

// Plants a known 24-byte exponent inside a key's unwrap template on one simulated HSM, reads it
// back through the session, and counts the copies the probe finds in freed blocks. The order
// matters: the key is set up before the probe is armed, the result is destroyed before the hits
// are taken, and the control runs after that but before disarming. The outcome string shows that
// the read really delivered the exponent, without which zero hits would prove nothing.
constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
constexpr std::uint32_t kPrivateExponentType = 0x123;

constexpr std::array<std::uint8_t, 24> kExponent = {0xb3, 0x5e, 0x09, 0xd4, 0x71, 0xaf, 0x2c, 0xe6,
                                                    0x18, 0x93, 0x4d, 0xfa, 0x67, 0x0b, 0xc5, 0x3a,
                                                    0x8e, 0xd1, 0x24, 0x7f, 0x96, 0x52, 0xe9, 0x0c};

// Appends the most significant byte first: 0x123 becomes 00 00 01 23.
void add_be32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A nested template as the HSM keeps it: the list header, then one record.
Bytes template_with_exponent() {
    // Five 32-bit words and the value make 20 + 24 = 44 bytes. The last word is the value's
    // length, so it has to match the bytes appended after it.
    Bytes out;
    add_be32(out, 0);
    add_be32(out, 1);
    add_be32(out, 0);
    add_be32(out, kPrivateExponentType);
    add_be32(out, static_cast<std::uint32_t>(kExponent.size()));
    out.insert(out.end(), kExponent.begin(), kExponent.end());
    return out;
}

class AttributeReadProbe : public sim::testing::SimSessionSuite {
protected:
    void SetUp() override {
        SimSessionSuite::SetUp();
        // A fatal failure inside start_session returns only from that function. The macro ends
        // SetUp as well, so the next line does not go on to use a cluster that failed to start.
        ASSERT_NO_FATAL_FAILURE(start_session(sim::SimCluster::Options{.nodes = 2}));
        probe::pause_simulated_hsms(*cluster_);
    }
};

TEST_F(AttributeReadProbe, ANestedTemplatesPrivateComponentLeavesNoCopy) {
    constexpr std::uint64_t kHandle = 0x20401;
    // Built in a lambda so that the pause covers the template's temporary copies and ends before
    // the probe is armed. The object goes into the first node's store alone, and the key is tied
    // to the first member to match.
    session::HsmKey key = [&] {
        const probe::Pause pause;
        sim::SimObject object{.handle = kHandle,
                              .object_class = sim::kClassSecretKey,
                              .key_type = sim::kKeyTypeAes,
                              .attributes = {{sim::attr::kUnwrapTemplate, template_with_exponent()}}};
        (void)cluster_->store(0).restore(std::move(object), nullptr, Bytes(16, 0x42));
        auto made = *session::create_ephemeral_key(kHandle, members_[0], std::nullopt).ephemeral();
        rt_.run(session::track_session_key(session_->internal(), made));
        return made;
    }();
    std::string outcome;
    probe::arm({kExponent});
    {
        auto read = rt_.run(session::run_get_attributes(session_->internal(), key, {},
                                                        {session::SubTemplateRequest{core::SubTemplateKind::UnwrapTemplate, {}}}),
                            kLongWait);
        // Declared after the read result, so it is destroyed first: the checks here run paused,
        // but the result itself is freed with the pause over, and a copy its destructor leaves
        // behind can still be counted.
        const probe::Pause pause;
        if (!read) {
            // The outcome is only recorded here and checked after disarming.
            outcome = read.error().display();
        } else if (read->size() != 1 || !read->front().result) {
            outcome = "another answer";
        } else {
            const auto* exponent = read->front().result->get<core::AttributeTag::PrivateExponent>();
            outcome = exponent != nullptr && std::ranges::equal(exponent->bytes(), kExponent) ? "the exponent"
                                                                                               : "another value";
        }
    }
    // Taken before the control below, which leaves a copy behind on purpose and could otherwise
    // add to the count.
    const std::size_t seen = probe::hits();
    const std::string stacks = probe::hit_stacks();
    // Shows that the probe can notice this pattern at all; if it could not, a count of zero would
    // mean nothing.
    EXPECT_TRUE(probe::seen_when_left_behind(kExponent)) << "control: the exponent as read, left behind";
    probe::disarm();
    EXPECT_EQ(outcome, "the exponent");
    EXPECT_EQ(seen, 0U) << stacks;
}

}  // namespace attribute_read_probe_test
}  // namespace velmora::integration
