// Symmetric key generation up to the HSM's answer, over scripted answers: what each
// firmware refusal and each codec refusal becomes (with or without its ERROR line), the
// command the generator sends, a refusal never repeated, a throttled answer repeated on a
// newly chosen HSM, and a cluster without a usable HSM.

#include "session/keys/symmetric_key_generation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/records/key_operation_errors.hpp"
#include "session/tests/scripted_answers.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace symmetric_key_generation_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using core::Attribute;
using core::AttributeTag;
using core::FirmwareError;
using core::FirmwareErrorKind;
using fixtures::error_lines;
using fixtures::answer;
using fixtures::FixedRetry;
using fixtures::ScriptedIo;
using fixtures::SessionFixture;

constexpr std::uint32_t kThrottledStatus = 187;
constexpr std::uint32_t kTemplateInconsistentStatus = 176;

FirmwareError fw(FirmwareErrorKind kind, std::uint32_t code = 0) { return FirmwareError::with_code(kind, code); }

// A generate answer holding `handle`.
marshaling::HsmResponse generated(std::uint64_t handle) {
    // The handle sits big-endian in bytes 16 to 23, the rest staying zero. For 262158, or
    // 0x0004000E, byte 21 becomes 0x04 and byte 23 becomes 0x0E: the shift is 16 at i = 5 and 0 at
    // i = 7.
    std::vector<std::uint8_t> payload(codec::kKeyHandleResponseSize, 0);
    for (std::size_t i = 0; i < 8; ++i) payload[16 + i] = static_cast<std::uint8_t>(handle >> (8 * (7 - i)));
    return answer(0, std::move(payload));
}

// A template the codec accepts. Key type and size are both needed, as the request-error rows for a
// missing type and a missing size show.
std::vector<Attribute> aes_template(std::uint64_t size = 32) {
    return {Attribute::of<AttributeTag::KeyType>(core::KeyType::Aes), Attribute::of<AttributeTag::Size>(size),
            Attribute::of<AttributeTag::ObjectClass>(core::ObjectClass::SecretKey),
            Attribute::of<AttributeTag::Token>(false)};
}

// InvalidUserType splits by code: 219 reads as nobody logged in, 146 is boxed. The mapping
// receives just the firmware error, so attribute refusals say Unknown where the set-attribute
// mapping can say Label. FunctionFailed is boxed here, although a set-attribute refusal of that
// kind becomes Provider(FunctionFailed).
TEST(SymmetricKeyFirmwareErrors, EachRefusalMapsToItsCreationError) {
    using K = FirmwareErrorKind;
    constexpr const char* kBoxed = "";  // Provider(InternalError(<the firmware error>))
    const struct {
        FirmwareError error;
        std::string debug;
        std::string display;
        // Whether the mapping writes an ERROR line. In these rows the boxed errors and the
        // not-logged-in ones stay silent and the others log.
        bool logged;
    } rows[] = {
        {fw(K::DeviceFailure, 152), "Device(DeviceError)", "A problem has occurred with the device.", true},
        {fw(K::UserNotLoggedIn, 160), "Authentication(UserNotLoggedIn)",
         "The desired action cannot be performed because an appropriate user is not logged in.", false},
        {fw(K::InvalidUserType, 219), "Authentication(UserNotLoggedIn)",
         "The desired action cannot be performed because an appropriate user is not logged in.", false},
        {fw(K::AttributeTypeInvalid, 175), "Attribute(InvalidAttribute(Unknown))", "Attribute (Unknown) is invalid", true},
        {fw(K::AttributeValueInvalid, 170), "Attribute(InvalidAttributeValue(Unknown))",
         "Attribute Value for (Unknown) is invalid", true},
        {fw(K::TemplateInconsistent, 176), "Attribute(InvalidTemplate)", "Invalid template", true},
        {fw(K::AttributeReadOnly, 174), "Attribute(AttributeReadOnly(Unknown))", "Read only attribute (Unknown) cannot be set",
         true},
        {fw(K::InvalidUserType, 146), kBoxed, {}, false},
        {fw(K::HsmResponseProcessing), kBoxed, {}, false},
        {fw(K::Throttled, 187), "Device(Throttled)", "The device has throttled the request.", true},
        {fw(K::FunctionFailed, 192), kBoxed, {}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.error.debug());
        test_support::LogCapture logs;
        const auto e = symmetric_key_error_from_firmware_error(r.error);
        if (r.debug == kBoxed) {
            EXPECT_EQ(e.debug(), "Provider(InternalError(" + r.error.debug() + "))");
            EXPECT_EQ(e.display(), r.error.display());
        } else {
            EXPECT_EQ(e.debug(), r.debug);
            EXPECT_EQ(e.display(), r.display);
        }
        // Comparing the whole list checks that a logged row writes exactly one line, the firmware
        // error's own text, and that a silent row writes none.
        EXPECT_EQ(error_lines(logs), r.logged ? std::vector<std::string>{r.error.display()} : std::vector<std::string>{});
    }
}

// What the codec's error carries decides how exact the result is: UnsupportedAttribute brings the
// attribute and yields Label, while a missing type or size brings none and yields Unknown. A bad
// sub-template is named by its kind, WrapTemplate, and its inner firmware error does not appear in
// the result.
TEST(SymmetricKeyRequestErrors, EachCodecRefusalMapsToItsCreationError) {
    using K = codec::CreateGenerateSymmetricKeyRequestErrorKind;
    using E = codec::GenerateSymmetricKeyRequestError;
    const auto label = Attribute::of<AttributeTag::Label>(std::string("k"));
    const struct {
        E error;
        std::string debug;
        bool logged;
    } rows[] = {
        {E(K::KeyTypeNotSpecified), "Attribute(InvalidAttributeValue(Unknown))", true},
        {E(K::KeySizeNotSpecified), "Attribute(InvalidAttributeValue(Unknown))", true},
        {E(K::KeySizeConversion), "Attribute(InvalidAttributeValue(Unknown))", true},
        {E(K::InvalidKeyType, {core::Field::name(core::KeyTypeId::KEY_TYPE_RSA)}), "Attribute(InvalidAttributeValue(Unknown))", true},
        {E(K::UnsupportedAttribute, {core::Field::attribute(label)}), "Attribute(InvalidAttribute(Label))", true},
        {E(K::InvalidSubTemplate, {core::Field::value(core::InnerErrorBox(fw(FirmwareErrorKind::BadArguments))),
                                   core::Field::name(core::SubTemplateKind::WrapTemplate)}),
         "Attribute(InvalidSubTemplate(WrapTemplate))", false},
        {E(K::FfiUnhandledRc, {core::Field::number(7)}), "", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.error.debug());
        test_support::LogCapture logs;
        const auto e = symmetric_key_error_from_request_error(r.error);
        EXPECT_EQ(e.debug(), r.debug.empty() ? "Provider(InternalError(" + r.error.debug() + "))" : r.debug);
        EXPECT_EQ(error_lines(logs), r.logged ? std::vector<std::string>{r.error.display()} : std::vector<std::string>{});
    }
}

class SymmetricKeyGeneratorTest : public ::testing::Test {
protected:
    // Runs the generator to its end with the scripted exchange in place of a real one, so the
    // answers come from io_ while the HSM is still chosen from the session's connections.
    std::expected<CreatedObject, session::KeyCreationError> generate(std::vector<Attribute> attributes) {
        return fx_.run(generate_symmetric_key_on_hsm(CreationInput{session_, std::nullopt, std::move(attributes), {}},
                                                     io_.io()));
    }
    std::vector<std::string> lines(spdlog::level::level_enum level) const {
        return fx_.fx.messages(kSymmetricKeyGeneratorLogTarget, level);
    }

    // Two HSMs, so that a throttled request has another one to move to. Members are initialised in
    // declaration order and session_ is made from fx_, so fx_ must stay ahead of it.
    SessionFixture fx_{{"hsm-a", "hsm-b"}};
    std::shared_ptr<BreltonSession> session_ = fx_.session_with(std::make_unique<FixedRetry>(2));
    ScriptedIo io_;
};

// Handle and connection belong together: the connection returned must be the one the command went
// to, compared by display text with the script's record of sends.
TEST_F(SymmetricKeyGeneratorTest, TheHandleComesBackWithTheConnectionThatMadeIt) {
    io_.script({ScriptedIo::reply(generated(262158))});
    auto made = generate(aes_template());
    ASSERT_TRUE(made.has_value()) << made.error().display();
    EXPECT_EQ(made->handle, 262158u);
    ASSERT_EQ(io_.sent_to().size(), 1u);
    EXPECT_EQ(made->connection->display(), io_.sent_to().front());
    EXPECT_THAT(lines(spdlog::level::debug), ElementsAre("key handle 262158(0x0004000E)"));
    EXPECT_THAT(lines(spdlog::level::trace),
                ElementsAre("Generating key", "Created generate key request", "Processing generate key response"));
}

// Status 176 ends the generation after one send, even though the same session goes on to a second
// send in the other case. Status 187 is followed by that second send, to the other HSM, which
// answers with handle 0x2000E.
TEST_F(SymmetricKeyGeneratorTest, ARefusalIsNeverRepeatedAndAThrottleIsOnANewChoice) {
    const struct {
        const char* name;
        std::vector<ScriptedIo::Step> script;
        std::string result;  // debug form of the error; empty: the handle
        std::size_t sends;
    } cases[] = {
        {"a template refusal", {ScriptedIo::reply(answer(kTemplateInconsistentStatus))}, "Attribute(InvalidTemplate)", 1},
        {"throttled, then made",
         {ScriptedIo::reply(answer(kThrottledStatus)), ScriptedIo::reply(generated(0x2000E))},
         "",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share io_ and the sends are counted per case, so this call has to start the
        // record of sends afresh.
        io_.script(c.script);
        auto made = generate(aes_template());
        if (c.result.empty()) {
            ASSERT_TRUE(made.has_value()) << made.error().display();
            EXPECT_EQ(made->handle, 0x2000Eu);
        } else {
            ASSERT_FALSE(made.has_value());
            EXPECT_EQ(made.error().debug(), c.result);
        }
        const auto sent = io_.sent_to();
        ASSERT_EQ(sent.size(), c.sends);
        if (c.sends == 2) {
            EXPECT_NE(sent[0], sent[1]) << "the throttled HSM is not chosen again";
        }
    }
}

TEST_F(SymmetricKeyGeneratorTest, ATemplateTheCodecRefusesIsNotSent) {
    // A good answer waits in the script, so a request that was sent after all would return a
    // handle and fail the test.
    io_.script({ScriptedIo::reply(generated(1))});
    // Key type without a size: the codec refuses it and the mapping turns that into
    // InvalidAttributeValue(Unknown).
    auto made = generate({Attribute::of<AttributeTag::KeyType>(core::KeyType::Aes)});
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().debug(), "Attribute(InvalidAttributeValue(Unknown))");
    EXPECT_THAT(io_.sent_to(), IsEmpty());
}

// The retry policy is the same as in the throttling test, but a missing HSM is reported as
// Disconnected; an answer is scripted so that a send would show.
TEST(SymmetricKeyGenerator, NoUsableHsmIsDisconnectedWithoutAFurtherAttempt) {
    SessionFixture fx({"hsm-a"}, [](config::VelmoraCluster&) {});
    auto session = fx.session_with(std::make_unique<FixedRetry>(2));
    // The session is made while hsm-a is connected and loses it before generation starts.
    fx.run(fx.member("hsm-a")->disconnect());
    ScriptedIo io;
    io.script({ScriptedIo::reply(generated(1))});
    auto made = fx.run(generate_symmetric_key_on_hsm(CreationInput{session, std::nullopt, aes_template(), {}}, io.io()));
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().debug(), "Device(Disconnected)");
    EXPECT_THAT(io.sent_to(), IsEmpty());
}

}  // namespace symmetric_key_generation_test
}  // namespace velmora::session
