// Key-pair generation without an HSM: the defaults both templates get (order, a caller's
// value kept, the first refusal ending the walk), and how the HSM's and the request
// maker's refusals become the generation's error.

#include "session/keys/key_pair_generation.hpp"

#include <gtest/gtest.h>

#include "core/error_payload.hpp"
#include "session/keys/key_errors.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace key_pair_generation_test {

using test_support::IsError;

using core::Attribute;
using core::OperationMode;
using T = core::AttributeTag;
using TK = core::AttributeTemplateErrorKind;

// Both operation modes stay EC whatever key_type is, so a test can pass a type that does not fit
// and make the very first default be refused.
ProviderKeyPairBuilder ec_builder(core::KeyType key_type = core::KeyType::Ec) {
    return ProviderKeyPairBuilder(std::nullopt, OperationMode::GenerateEcPublicKey, OperationMode::GenerateEcPrivateKey,
                                  key_type, {});
}

// Gives each stored attribute as text such as Token(false), in the order the store iterates. The
// strings are copies, so they stay valid after the builder changes, and tests can compare by text
// without knowing each value's type.
std::vector<std::string> debug_forms(const ProviderAttributeTemplateBuilder& t) {
    std::vector<std::string> out;
    for (const auto& [tag, attribute] : t.attributes_store) out.push_back(attribute.debug());
    return out;
}

// Expected errors go through the same to_operation_error conversion as a real template refusal.
// Leaving attribute out stands for a refusal that cannot say which attribute was at fault.
KeyPairCreationError attribute_error(TK kind, std::optional<core::AttributeKind> attribute = std::nullopt) {
    return core::to_operation_error<KeyPairCreationError>(core::AttributeTemplateError::about(kind, attribute));
}

TEST(KeyPairGenerationTest, DefaultsGoPrivateFirstAndKeepTheCallersValues) {
    // The capture has to exist before the defaults are set, because the order of the walk is read
    // back from its log lines.
    test_support::LogCapture logs;
    auto builder = ec_builder();
    // Only the public template gets a Token up front. The private one therefore shows the default
    // being filled in, and the public one shows the same default giving way to the caller's true.
    ASSERT_TRUE(builder.public_attributes_template().validate_attribute(Attribute::of<T::Token>(true)));
    ASSERT_TRUE(set_key_pair_default_attributes(builder));

    // Debug lines alone are kept, and substr(6) cuts the six characters of "debug|", so what
    // remains is the bare message and lines of other levels do not disturb the comparison.
    std::vector<std::string> settings;
    for (const auto& line : logs.lines()) {
        if (line.starts_with("debug|")) settings.push_back(line.substr(6));
    }
    // The whole list is compared, so order and count both matter. Type and class are set together
    // for the private template and then for the public one; after that Token and Derive each visit
    // private, then public. The sixth line is the public template turning down Token(false)
    // because Token(true) is already there. Adding, dropping or moving a default means changing
    // this list.
    EXPECT_EQ(settings, (std::vector<std::string>{
                            "Setting KeyType(Ec) since it's not set",
                            "Setting ObjectClass(PrivateKey) since it's not set",
                            "Setting KeyType(Ec) since it's not set",
                            "Setting ObjectClass(PublicKey) since it's not set",
                            "Setting Token(false) since it's not set",
                            "Not setting Token(false) since it's already set",
                            "Setting Derive(false) since it's not set",
                            "Setting Derive(false) since it's not set",
                        }));
    // The log shows what was attempted; the stores show what was kept. Both are checked, since a
    // message alone would not prove that the value reached the right template.
    const auto priv = debug_forms(builder.private_attributes_template());
    const auto pub = debug_forms(builder.public_attributes_template());
    EXPECT_NE(std::find(priv.begin(), priv.end(), "Token(false)"), priv.end());
    EXPECT_NE(std::find(pub.begin(), pub.end(), "Token(true)"), pub.end()) << "the caller's Token stays";
    EXPECT_NE(std::find(priv.begin(), priv.end(), "Derive(false)"), priv.end());
    EXPECT_NE(std::find(pub.begin(), pub.end(), "Derive(false)"), pub.end());
    EXPECT_NE(std::find(pub.begin(), pub.end(), "ObjectClass(PublicKey)"), pub.end());
}

TEST(KeyPairGenerationTest, TheFirstRefusedDefaultEndsTheWalk) {
    // An AES key type has no place in an EC pair's private template: nothing after it is added.
    auto builder = ec_builder(core::KeyType::Aes);
    const auto set = set_key_pair_default_attributes(builder);
    // KeyType is the first default and the private template the first visited, so the refusal
    // arrives before anything has been stored.
    EXPECT_THAT(set, IsError(core::AttributeErrorKind::InvalidAttributeValue));
    EXPECT_TRUE(builder.private_attributes_template().attributes_store.empty());
    // An empty public store shows that the error leaves the whole function, not just the private
    // half of the walk.
    EXPECT_TRUE(builder.public_attributes_template().attributes_store.empty());
}

TEST(KeyPairGenerationTest, FirmwareErrorsBecomeGenerationErrors) {
    using Fw = core::FirmwareErrorKind;
    // Each row pairs a firmware kind with the error a caller should get. The three attribute rows
    // name no attribute because the input is a bare kind that carries none. KeySize is wrapped
    // whole inside an internal provider error, so the original kind can still be read from the
    // result.
    const struct {
        Fw firmware;
        KeyPairCreationError expected;
    } cases[] = {
        {Fw::FunctionFailed,
         core::to_operation_error<KeyPairCreationError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed))},
        {Fw::DeviceFailure,
         core::to_operation_error<KeyPairCreationError>(core::DeviceError(core::DeviceErrorKind::DeviceError))},
        {Fw::UserNotLoggedIn, core::to_operation_error<KeyPairCreationError>(
                                  core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn))},
        {Fw::AttributeValueInvalid, attribute_error(TK::InvalidAttributeValue)},
        {Fw::AttributeTypeInvalid, attribute_error(TK::InvalidAttribute)},
        {Fw::AttributeReadOnly, attribute_error(TK::AttributeReadOnly)},
        {Fw::TemplateInconsistent,
         core::to_operation_error<KeyPairCreationError>(core::AttributeTemplateError(TK::InvalidTemplate))},
        {Fw::Throttled, core::to_operation_error<KeyPairCreationError>(core::DeviceError(core::DeviceErrorKind::Throttled))},
        {Fw::KeySize, core::to_operation_error<KeyPairCreationError>(
                               core::ProviderError::internal(core::InnerErrorBox(core::FirmwareError(Fw::KeySize))))},
    };
    // One capture spans all rows because the expectation is the same for each: translating a
    // firmware error logs nothing. It is checked once, after the loop.
    test_support::LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(core::FirmwareError(c.firmware).debug());
        const auto got = key_pair_error_from_firmware_error(core::FirmwareError(c.firmware));
        // Errors are compared by their rendered text: debug covers the structure, including a
        // wrapped inner error, and display covers the message.
        EXPECT_EQ(got.debug(), c.expected.debug());
        EXPECT_EQ(got.display(), c.expected.display());
    }
    EXPECT_TRUE(logs.records().empty());
}

TEST(KeyPairGenerationTest, RequestErrorsNameTheRefusedAttributeOrAreInternal) {
    using K = codec::GenerateKeyPairRequestErrorKind;
    const std::vector<std::uint8_t> brainpool = {0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07};
    // Label comes before EcParams on purpose: the mapping must find the attribute that was
    // refused, and one that simply took the first of the list would name Label.
    const std::vector<Attribute> sent = {Attribute::of<T::Label>("pair"), Attribute::of<T::EcParams>(brainpool)};

    // The codec's own refusal of an unknown curve, as it comes out of the request maker.
    const auto refused = codec::create_generate_key_pair_request(
        1, core::KeyType::Ec, sent, {}, {Attribute::of<T::ObjectClass>(core::ObjectClass::PrivateKey)}, {}, std::nullopt);
    // This must stop the test on failure, because the table below reads refused.error(), which is
    // valid only when the result holds an error.
    ASSERT_THAT(refused, IsError(K::InvalidAttribute));

    // The rows fall into two groups. A refused attribute or sub-template becomes a template error
    // that names it and is logged; an unsupported key type or failed conversion is boxed whole as
    // an internal error and is not logged here.
    const struct {
        const char* name;
        codec::GenerateKeyPairRequestError error;
        KeyPairCreationError expected;
        bool logged;
    } cases[] = {
        {"unknown curve", refused.error(), attribute_error(TK::InvalidAttribute, core::AttributeKind::EcParams), true},
        {"sub-template",
         codec::GenerateKeyPairRequestError(K::InvalidSubTemplate,
                                            {core::Field::name(core::SubTemplateKind::WrapTemplate),
                                             core::Field::text("bad")}),
         core::to_operation_error<KeyPairCreationError>(
             core::AttributeTemplateError::invalid_sub_template(core::SubTemplateKind::WrapTemplate)),
         true},
        {"symmetric key type", codec::GenerateKeyPairRequestError(K::UnsupportedKeyType, core::payload(core::KeyType::Aes)),
         core::internal_error<KeyPairCreationError>(core::InnerErrorBox(
             codec::GenerateKeyPairRequestError(K::UnsupportedKeyType, core::payload(core::KeyType::Aes)))),
         false},
        {"conversion", codec::GenerateKeyPairRequestError(K::TypeConversion),
         core::internal_error<KeyPairCreationError>(
             core::InnerErrorBox(codec::GenerateKeyPairRequestError(K::TypeConversion))),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row keeps one row's line out of the next row's exact comparison.
        test_support::LogCapture logs;
        // The sent attributes go in beside the error so that the refusal can be traced back to one
        // of them.
        const auto got = key_pair_error_from_request_error(c.error, sent);
        EXPECT_EQ(got.debug(), c.expected.debug());
        // The full list is compared, so a logged row must produce exactly one line, at error level
        // with the request error's own text, and an unlogged row none at all.
        EXPECT_EQ(logs.lines(), c.logged ? std::vector<std::string>{"error|" + c.error.display()} : std::vector<std::string>{});
    }
    // The same refusal with an empty list has nothing to be matched against. It keeps its
    // InvalidAttribute kind and loses just the attribute's name.
    EXPECT_EQ(key_pair_error_from_request_error(refused.error(), {}).debug(), attribute_error(TK::InvalidAttribute).debug())
        << "an attribute it cannot find is Unknown";
    // The key type travels in the error's payload, and the message is built from it.
    EXPECT_EQ(codec::GenerateKeyPairRequestError(K::UnsupportedKeyType, core::payload(core::KeyType::Aes)).display(),
              "Unsupported Key Type Aes");
}

}  // namespace key_pair_generation_test
}  // namespace velmora::session
