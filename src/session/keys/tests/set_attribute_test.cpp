// Writing an attribute, up to the point where an HSM would be asked: the HSM's refusals
// and the codec's as attribute errors, who may write and on which session, the holders
// of a persistent key none of which is connected, and the key reference with its
// quorum approval. The writes themselves run against the simulated cluster
// (integration tests).

#include "session/keys/set_attribute.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec/attribute_commands.hpp"
#include "session/keys/key_errors.hpp"
#include "session/keys/persist_key.hpp"
#include "session/tests/scripted_answers.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/error_matchers.hpp"

namespace velmora::session {
namespace set_attribute_test {

using test_support::IsError;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using codec::UserType;
using core::Attribute;
using core::FirmwareError;
using core::FirmwareErrorKind;
using fixtures::persistent_key_on;
using fixtures::SessionFixture;
using T = core::AttributeTag;

// Marks a table row whose expected text is built from the row's own firmware error instead of
// being written out; its display and metric columns are then not read.
constexpr const char* kBoxed = "";  // the error kept whole in Provider(InternalError(..))
constexpr const char* kInvalidHandle = "The specified key handle is not valid.";

FirmwareError fw(FirmwareErrorKind kind, std::uint32_t code = 0) { return FirmwareError::with_code(kind, code); }
Attribute label(std::string text = "renamed") { return Attribute::of<T::Label>(std::move(text)); }

// Kind alone does not settle the mapping. KeyNotFound becomes KeyHandleInvalid with code 208,
// InadequateKeyPermissions with 198 and a boxed provider error with 200; BadArguments is an
// invalid value with 289 but is boxed with 130. A change that switches on the kind alone would
// break these rows.
TEST(SetAttributeFirmwareErrors, EachRefusalMapsToItsWriteError) {
    using K = FirmwareErrorKind;
    const struct {
        FirmwareError error;
        std::string debug;
        std::string display;
        // Whether the mapped error counts towards the error metric. In the rows written out,
        // function failure, device failure and throttling do, while refusals tied to the user, the
        // key or the attribute do not.
        bool metric;
    } rows[] = {
        {fw(K::AttributeReadOnly, 174), "Attribute(AttributeReadOnly(Label))", "Read only attribute (Label) cannot be set",
         false},
        {fw(K::KeySize), "Attribute(InvalidAttribute(Label))", "Attribute (Label) is invalid", false},
        {fw(K::AttributeTypeInvalid), "Attribute(InvalidAttribute(Label))", "Attribute (Label) is invalid", false},
        {fw(K::AttributeValueInvalid, 170), "Attribute(InvalidAttributeValue(Label))",
         "Attribute Value for (Label) is invalid", false},
        {fw(K::InvalidInputData), "Attribute(InvalidAttributeValue(Label))", "Attribute Value for (Label) is invalid",
         false},
        {fw(K::BadArguments, 289), "Attribute(InvalidAttributeValue(Label))", "Attribute Value for (Label) is invalid",
         false},
        {fw(K::FunctionFailed), "Provider(FunctionFailed)", "The requested function could not be performed.", true},
        {fw(K::DeviceFailure), "Device(DeviceError)", "A problem has occurred with the device.", true},
        {fw(K::UserNotLoggedIn), "Authentication(UserNotLoggedIn)",
         "The desired action cannot be performed because an appropriate user is not logged in.", false},
        {fw(K::OfficerNotLoggedIn), "KeyUsage(InadequateKeyPermissions)",
         "The current user does not have adequate key permissions to perform the key operation", false},
        {fw(K::InvalidObject, 168), "KeyUsage(KeyHandleInvalid)", kInvalidHandle, false},
        {fw(K::InvalidKey), "KeyUsage(KeyHandleInvalid)", kInvalidHandle, false},
        {fw(K::KeyNotFound, 208), "KeyUsage(KeyHandleInvalid)", kInvalidHandle, false},
        {fw(K::KeyNotFound, 198), "KeyUsage(InadequateKeyPermissions)",
         "The current user does not have adequate key permissions to perform the key operation", false},
        {fw(K::KeyNotFound, 200), kBoxed, {}, false},
        {fw(K::BadArguments, 130), kBoxed, {}, false},
        {fw(K::Throttled), "Device(Throttled)", "The device has throttled the request.", true},
        {fw(K::KeyNotPermitted), kBoxed, {}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.error.debug());
        test_support::LogCapture logs;
        const auto e = set_attribute_error_from_firmware_error(r.error, label());
        EXPECT_TRUE(logs.lines().empty()) << "the map logs nothing";
        if (r.debug == kBoxed) {
            EXPECT_EQ(e.debug(), "Provider(InternalError(" + r.error.debug() + "))");
            EXPECT_EQ(e.display(), r.error.display());
            // A boxed error answers for metrics as the firmware error inside it does, so the
            // expectation is asked of that error.
            EXPECT_EQ(e.should_track_error_metric(), r.error.should_track_error_metric());
        } else {
            EXPECT_EQ(e.debug(), r.debug);
            EXPECT_EQ(e.display(), r.display);
            EXPECT_EQ(e.should_track_error_metric(), r.metric);
        }
    }
}

// The refusals in the table come from the codec's request builder and then pass through the
// mapping together with the attribute. The label texts are chosen to be recognisable, a run of 128
// s characters and a word split by a zero byte, so that a leaked value would show up in the error
// text.
TEST(SetAttributeRequestErrors, TheCodecsRefusalsNameTheAttributeButNeverItsValue) {
    // Built by hand and mapped after the loop: an internal encoding error is not about the
    // attribute, so it is expected boxed whole under Provider instead of as an attribute error.
    const auto internal = core::AttributeEncodingError(core::AttributeEncodingErrorKind::InternalError,
                                                       {core::Field::cause(fw(FirmwareErrorKind::HsmResponseProcessing))});
    const struct {
        const char* name;
        Attribute attribute;
        std::string debug;
        std::string display;
    } rows[] = {
        {"not writable", Attribute::of<T::MldsaAlgorithm>(core::MldsaAlgorithm::MlDsa44),
         "Attribute(InvalidAttribute(Unknown))", "Attribute (Unknown) is invalid"},
        {"label too long", label(std::string(128, 's')), "Attribute(InvalidAttributeValue(Label))",
         "Attribute Value for (Label) is invalid"},
        {"zero byte in the label", label(std::string("se\0cret", 7)), "Attribute(InvalidAttributeValue(Label))",
         "Attribute Value for (Label) is invalid"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto refused = codec::create_set_attribute_request(5, 9, r.attribute);
        ASSERT_FALSE(refused.has_value());
        const auto e = set_attribute_error_from_request_error(std::move(refused.error()), r.attribute);
        EXPECT_EQ(e.debug(), r.debug);
        EXPECT_EQ(e.display(), r.display);
        // Three s in a row can come from the 128-character label but not from the fixed error
        // words, and cret is the part of the other label after its zero byte. The explicit length
        // 7 in that row keeps those bytes; building the string from the literal alone would stop
        // at se.
        EXPECT_EQ(e.debug().find("sss"), std::string::npos);
        EXPECT_EQ(e.display().find("cret"), std::string::npos);
    }
    const auto boxed = set_attribute_error_from_request_error(internal, label());
    EXPECT_THAT(boxed, IsError(SetAttributeError::Kind::Provider));
    EXPECT_EQ(boxed.debug(), "Provider(InternalError(" + internal.debug() + "))");
}

// The rows also pin the order of the checks. The read-only label case uses a key on one node, as
// the last case does, yet expects SessionReadOnly: the session is judged before the key's
// availability. The last case, on a read-write session, gets as far as KeyAvailabilityCheckFailed,
// which carries the key handle 17 as text.
TEST(SetAttribute, RefusedBeforeAnythingIsSent) {
    const struct {
        const char* name;
        std::optional<UserType> user;
        bool read_write;
        Attribute attribute;
        bool persistent;  // else a session key
        std::string debug;
    } cases[] = {
        {"nobody logged in", std::nullopt, true, label(), false, "Authentication(UserNotLoggedIn)"},
        {"an unactivated administrator persisting", UserType::QX_CRYPTO_PRE_OFFICER, true,
         Attribute::of<T::Token>(true), false, "Authentication(UserNotLoggedIn)"},
        {"an internal role", UserType::QX_APPLIANCE_USER, true, label(), false, "Authentication(UserNotLoggedIn)"},
        {"read-only, persisting", UserType::QX_CRYPTO_USER, false, Attribute::of<T::Token>(true), false,
         "Session(SessionReadOnly)"},
        {"read-only, a label", UserType::QX_CRYPTO_OFFICER, false, label(), true, "Session(SessionReadOnly)"},
        {"a persistent key on one node", UserType::QX_CRYPTO_USER, true, label(), true,
         "KeyUsage(KeyAvailabilityCheckFailed(\"17\", 2))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per case, so neither the login nor the captured log lines of one case
        // reach the next.
        SessionFixture fx;
        fx.log_in(c.user);
        auto s = fx.session(c.read_write);
        HsmKey key = c.persistent ? persistent_key_on(17, {5}) : create_ephemeral_key(0x20005, fx.member("hsm-a"), std::nullopt);
        const std::string before = key.debug();
        auto refused = fx.run(set_attribute(*s, key, c.attribute));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().debug(), c.debug);
        EXPECT_EQ(key.debug(), before) << "the key object is left as it was";
        // Once the checks pass, a write logs the trace "Setting attributes for key handle 17", as
        // the test with unconnected holders below expects; its absence shows that the refusal came
        // earlier.
        EXPECT_THAT(fx.fx.messages(kSetAttributeLogTarget, spdlog::level::trace), IsEmpty());
        EXPECT_THAT(fx.fx.messages(kPersistKeyLogTarget, spdlog::level::debug), IsEmpty());
    }
}

// The key sits on one node, which makes a label write fail its availability check, yet Token(true)
// is answered with PersistKeyError: the request goes down the persisting path and is refused there
// because the key is already persistent.
TEST(SetAttribute, TokenTrueOnAPersistentKeyIsAlreadyPersistent) {
    SessionFixture fx;
    fx.log_in(UserType::QX_CRYPTO_USER);
    auto key = persistent_key_on(17, {5});
    auto refused = fx.run(set_attribute(*fx.session(), key, Attribute::of<T::Token>(true)));
    ASSERT_THAT(refused, IsError(SetAttributeError::Kind::PersistKeyError,
                                 "Key " + key.debug() + " is already a persistent key on the HSM"));
    EXPECT_FALSE(refused.error().should_track_error_metric());
}

// Two holders are named so that the key passes the availability check that stops a key on one
// node; the failure then comes from looking for a connection.
TEST(SetAttribute, APersistentKeyWhoseHoldersAreNotConnectedIsNotWritten) {
    SessionFixture fx({"hsm-a", "hsm-b"}, {}, {5, 7});
    fx.log_in(UserType::QX_CRYPTO_USER);
    // Holders 11 and 12 are outside the 5 and 7 given to the fixture, so no connection matches and
    // the result is Disconnected although neither HSM was disconnected.
    auto key = persistent_key_on(17, {11, 12});
    auto refused = fx.run(set_attribute(*fx.session(), key, label()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().debug(), "Device(Disconnected)");
    EXPECT_THAT(fx.fx.messages(kSetAttributeLogTarget, spdlog::level::err),
                ElementsAre("No HSM connection holds key 17; attribute Label not written"));
    EXPECT_THAT(fx.fx.messages(kSetAttributeLogTarget, spdlog::level::trace),
                ElementsAre("Setting attributes for key handle 17"));
}

// A key reference is accepted at 8 bytes, so 7 and 9 probe both sides of that length and report an
// invalid handle. The two other cases use the right length to reach the later refusals: a
// read-only session and a lost connection.
TEST(SetAttributeByReference, RefusedBeforeAnyApproval) {
    const struct {
        const char* name;
        std::size_t reference_size;
        bool read_write;
        bool connected;
        std::string display;
    } cases[] = {
        {"7 bytes", 7, true, true, kInvalidHandle},
        {"9 bytes", 9, true, true, kInvalidHandle},
        {"a read-only session approves nothing", 8, false, true, "A write operation was attempted on a read-only session"},
        {"no usable HSM", 8, true, false, "Communication with the device was lost during the execution of the function."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture fx;
        fx.log_in(UserType::QX_CRYPTO_USER);
        if (!c.connected) fx.run(fx.member("hsm-a")->disconnect());
        auto s = fx.session(c.read_write);
        // An approval recorded earlier has to survive: a refused write must not use it up, and the
        // lookup after the call checks that it is still there.
        s->internal().approved_quorum_token_tracker.insert(6, core::QuorumApproval{secret_alloc::SecretVec(), {}});
        // Token data no HSM could approve: an approval asked for would fail the case.
        auto refused = fx.run(set_attribute_by_reference(*s, std::vector<std::uint8_t>(c.reference_size, 0), label(),
                                                         core::QuorumApproval{secret_alloc::SecretVec(), {}}));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().display(), c.display);
        EXPECT_TRUE(s->internal().approved_quorum_token_tracker.get(6).has_value()) << "the approval stays";
        EXPECT_THAT(fx.fx.messages(kSetAttributeLogTarget, spdlog::level::trace), IsEmpty());
    }
}

}  // namespace set_attribute_test
}  // namespace velmora::session
