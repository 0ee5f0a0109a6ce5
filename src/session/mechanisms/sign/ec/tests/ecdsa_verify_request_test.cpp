// The ECDSA verify command over scripted answers: what each answer of the HSM becomes,
// what is logged and booked against the connection, and a digest refused before sending.

#include "session/mechanisms/sign/ec/ecdsa_verify_request.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/error_shape.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace ecdsa_verify_request_test {

using test_support::LogCapture;

// Turns a result into text such as "ok" or "Signature/SignatureInvalid", so a table row can hold
// its expected outcome as a plain string. The template arguments are the error families these
// tests tell apart.
template <class R>
std::string shape(const R& r) {
    return test_support::error_shape<core::ProviderError, core::DeviceError, core::KeyUsageError, core::DataError,
                                     core::SignatureError>(r);
}

class EcdsaVerifyRequestTest : public ::testing::Test {
protected:
    // The key is listed on nodes 5 and 7, the same two numbers the fixture below is built with.
    // Keep the two in step.
    static HsmKey key() {
        auto k = std::make_shared<PersistentHsmKey>();
        k->hsm_handle = handle_to_bytes(0x4321);
        k->available_nodes.insert(5);
        k->available_nodes.insert(7);
        return HsmKey(k);
    }
    // Both halves and the length argument stay at 32, so a test varies the digest alone: the
    // default fits, while 33 is one byte too long.
    std::expected<void, EcdsaVerifyError> verify(std::size_t digest_length = 32) {
        encoding::SignatureHalves halves{StreamBytes(32, 0x11), StreamBytes(32, 0x22)};
        return fx_.run(ecdsa_verify_request_body(StreamBytes(digest_length, 0x33), halves, key(), session_->internal(), 32, io_.io()));
    }
    // Sums both hosts, so a check does not depend on which of them the session used.
    std::size_t errors() { return fx_.errors_on("hsm-a") + fx_.errors_on("hsm-b"); }

    // Must stay declared before session_, whose initializer calls fx_.session_with: members are
    // initialized in declaration order.
    fixtures::SessionFixture fx_{{"hsm-a", "hsm-b"}, {}, {5, 7}};
    fixtures::ScriptedIo io_;
    std::shared_ptr<BreltonSession> session_ = fx_.session_with(nullptr);
};

TEST_F(EcdsaVerifyRequestTest, TheAnswersOfTheHsm) {
    const struct {
        const char* what;
        std::uint32_t status;
        std::string outcome;
        std::string line;  // "level|message" that must be there
        std::size_t errors_booked;
    } cases[] = {
        {"verified", 0, "ok", "trace|Successfully processed ECDSA Verify response from HSM", 0},
        // Not the signature's fault nor the connection's: nothing booked.
        {"refused by policy", 178, "Provider/OperationNotImplemented", "error|HSM does not support ECDSA verify. Inner code: 178",
         0},
        {"signature rejected", 129, "Signature/SignatureInvalid",
         "error|ECDSA Verify operation received firmware error: ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // Each pass scripts a single reply. The count of one request below holds on every pass
        // only if scripting also starts a new request list.
        io_.script({fixtures::ScriptedIo::reply(fixtures::answer(c.status))});
        // The fixture lives through the whole table, so errors are compared with the count before
        // this pass, not with zero.
        const std::size_t before = errors();
        const auto outcome = verify();
        EXPECT_EQ(shape(outcome), c.outcome);
        // Splits the row at its first bar: "error|HSM does not..." gives the level "error" and the
        // message after it. A level other than "error" is looked up as trace.
        const auto level = c.line.substr(0, c.line.find('|'));
        EXPECT_TRUE(log.contains(level == "error" ? spdlog::level::err : spdlog::level::trace,
                                 c.line.substr(c.line.find('|') + 1)));
        EXPECT_EQ(io_.requests().size(), 1u) << "never repeated";
        EXPECT_EQ(errors(), before + c.errors_booked);
    }
    io_.script({fixtures::ScriptedIo::reply(fixtures::answer(178))});
    const auto refused = verify();
    // Stops the test here if the call succeeded, since reading error() from an expected that holds
    // a value is undefined.
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(is_operation_not_implemented(refused.error()));
    EXPECT_NE(refused.error().display().find("Ecdsa verify on HSM."), std::string::npos) << refused.error().display();
}

TEST_F(EcdsaVerifyRequestTest, ADigestTheCommandCannotCarryIsRefusedBeforeSending) {
    LogCapture log;
    // The scripted answer is a success, so the refusal expected below can only come from the check
    // made before sending.
    io_.script({fixtures::ScriptedIo::reply(fixtures::answer(0))});
    EXPECT_EQ(shape(verify(33)), "Data/DataLenRange");
    EXPECT_TRUE(io_.requests().empty());
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to create ECDSA Verify request. Internal error: "));
}

}  // namespace ecdsa_verify_request_test
}  // namespace velmora::session
