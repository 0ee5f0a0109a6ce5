// Key builders: the pair builders' two templates and their purposes, what a template
// accepts and how it refuses, and the weak hold on the session.

#include "session/records/key_builders.hpp"

#include <gtest/gtest.h>

#include "session/tests/session_fixtures.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace key_builders_test {

using core::Attribute;
using core::OperationMode;
using T = core::AttributeTag;

// "ok", the check's refusal kind, or the template error's kind.
std::string outcome(const std::expected<void, TemplateAttributeError>& added) {
    if (added) return "ok";
    // The error is a variant of two types. A refusal by the mode check gives its bare kind name,
    // while the template's own error gets a prefix, so the expected text also tells which of the
    // two answered.
    if (const auto* mode = std::get_if<core::OperationModeError>(&added.error())) return std::string(mode->name());
    return "template " + std::string(std::get<core::AttributeTemplateError>(added.error()).name());
}

TEST(KeyBuildersTest, PairBuildersCarryTheFamilysPurposes) {
    fixtures::SessionFixture f;
    // Function pointers let one loop drive the three factories. The public and private modes are
    // listed separately because each template checks attributes against its own mode.
    const struct {
        ProviderKeyPairBuilder (*make)(std::shared_ptr<SessionState>, std::optional<std::vector<std::string>>);
        OperationMode public_mode;
        OperationMode private_mode;
        core::KeyType key_type;
    } cases[] = {
        {rsa_key_pair_builder, OperationMode::GenerateRsaPublicKey, OperationMode::GenerateRsaPrivateKey,
         core::KeyType::Rsa},
        {ec_key_pair_builder, OperationMode::GenerateEcPublicKey, OperationMode::GenerateEcPrivateKey, core::KeyType::Ec},
        {mldsa_key_pair_builder, OperationMode::GenerateMlDsaPublicKey, OperationMode::GenerateMlDsaPrivateKey,
         core::KeyType::MlDsa},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(core::name_of(c.key_type));
        // The session passed in is a temporary and is released when this statement ends. The last
        // check in the loop relies on that: the builder's weak pointer must have expired by then.
        auto builder = c.make(f.session(), std::vector<std::string>{"alice"});
        EXPECT_EQ(builder.public_attributes_template().operation_mode, c.public_mode);
        EXPECT_EQ(builder.private_attributes_template().operation_mode, c.private_mode);
        EXPECT_EQ(builder.key_type(), c.key_type);
        EXPECT_EQ(builder.share_users(), std::optional<std::vector<std::string>>(std::vector<std::string>{"alice"}));
        EXPECT_TRUE(builder.public_attributes_template().attributes_store.empty());
        EXPECT_TRUE(builder.private_attributes_template().sub_template_builders.empty());
        EXPECT_TRUE(builder.provider_session().expired()) << "the builder never holds the session";
    }
}

TEST(KeyBuildersTest, TheTwoTemplatesOfAnEcPairAreSeparate) {
    fixtures::SessionFixture f;
    // Held in a local variable so that the session stays alive next to the builder until the reset
    // below.
    auto session = f.session();
    auto builder = ec_key_pair_builder(session, std::nullopt);
    EXPECT_FALSE(builder.provider_session().expired());
    // An EC public key can verify but not sign, so the same attribute is refused by one template
    // and taken by the other.
    EXPECT_EQ(outcome(builder.public_attributes_template().add_attribute(Attribute::of<T::Sign>(true))),
              "InvalidAttributeValue");
    EXPECT_EQ(outcome(builder.private_attributes_template().add_attribute(Attribute::of<T::Sign>(true))), "ok");
    EXPECT_EQ(outcome(builder.public_attributes_template().add_attribute(Attribute::of<T::Verify>(true))), "ok");
    // One entry in each: the refused Sign left nothing behind in the public template, and what one
    // template took did not appear in the other.
    EXPECT_EQ(builder.private_attributes_template().attributes_store.size(), 1u);
    EXPECT_TRUE(builder.private_attributes_template().attributes_store.contains(T::Sign));
    EXPECT_EQ(builder.public_attributes_template().attributes_store.size(), 1u);
    EXPECT_TRUE(builder.public_attributes_template().attributes_store.contains(T::Verify));
    session.reset();
    EXPECT_TRUE(builder.provider_session().expired()) << "the builder does not delay the session's release";
    // The templates belong to the builder, so what was already collected survives the end of the
    // session.
    EXPECT_EQ(builder.private_attributes_template().attributes_store.size(), 1u);
}

TEST(KeyBuildersTest, ATemplateRefusesDuplicatesAndUnsupportedAttributes) {
    test_support::LogCapture logs;
    auto builder = new_attribute_template_builder({}, OperationMode::GenerateEcPublicKey, std::nullopt);
    // The rows go to one builder in this order, and the order counts. The second Label is a
    // duplicate only because the first was taken; Private(false) is refused and not stored, which
    // is why Private(true) is then accepted and not called a duplicate.
    const struct {
        Attribute attribute;
        std::string outcome;
    } cases[] = {
        {Attribute::of<T::Label>("first"), "ok"},
        {Attribute::of<T::Label>("second"), "DuplicateAttribute"},
        {Attribute::of<T::Sensitive>(true), "template Unsupported"},
        {Attribute::of<T::CheckValue>({1}), "AttributeReadOnly"},
        {Attribute::of<T::Private>(false), "InvalidAttributeValue"},
        {Attribute::of<T::Private>(true), "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attribute.debug());
        EXPECT_EQ(outcome(builder.attribute_template_builder.add_attribute(c.attribute)), c.outcome);
    }
    const auto& store = builder.attribute_template_builder.attributes_store;
    EXPECT_EQ(store.size(), 2u);
    // The first label is still there: a refused duplicate must not overwrite the value already
    // stored.
    EXPECT_EQ(store.at(T::Label), Attribute::of<T::Label>("first"));
    EXPECT_EQ(store.at(T::Private), Attribute::of<T::Private>(true));
    // Of the four refusals above, only the unsupported attribute writes a log line.
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"error|Attribute Sensitive is unsupported."});
    auto duplicate = builder.attribute_template_builder.add_attribute(Attribute::of<T::Label>("again"));
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(std::get<core::OperationModeError>(duplicate.error()).display(), "Duplicate Attribute Label is found.");
}

// A template takes an attribute exactly when the mode's own check does, for every mode: a
// key-creating mode never takes what its table refuses.
TEST(KeyBuildersTest, ATemplateTakesWhatItsModeTakes) {
    const Attribute attributes[] = {
        Attribute::of<T::Label>("x"),        Attribute::of<T::Sensitive>(true), Attribute::of<T::CheckValue>({1}),
        Attribute::of<T::Private>(false),    Attribute::of<T::Sign>(true),      Attribute::of<T::Encrypt>(true),
        Attribute::of<T::Extractable>(true), Attribute::of<T::Verify>(true),    Attribute::of<T::Token>(true),
    };
    std::size_t refused = 0;
    // Walks the modes by number from 0 to UnwrapTripleDesKey inclusive, so a new mode is covered
    // only if it is placed before that one. The counter has eight bits, so the last value must
    // stay below 255 or the loop would never end.
    for (std::uint8_t m = 0; m <= static_cast<std::uint8_t>(OperationMode::UnwrapTripleDesKey); ++m) {
        const auto mode = static_cast<OperationMode>(m);
        for (const auto& attribute : attributes) {
            SCOPED_TRACE(std::string(core::name_of(mode)) + " " + attribute.debug());
            test_support::LogCapture logs;
            // A new builder for each pair, so that nothing stored earlier can influence the answer
            // and both sides judge the attribute by itself.
            auto builder = new_attribute_template_builder({}, mode, std::nullopt);
            const bool taken = builder.attribute_template_builder.add_attribute(attribute).has_value();
            const bool allowed = core::check_attribute_for_operation_mode(mode, attribute, {}).has_value();
            EXPECT_EQ(taken, allowed);
            if (!allowed) ++refused;
        }
    }
    // If every attribute were allowed in every mode, the comparison above would hold without a
    // single refusal having been tested.
    EXPECT_GT(refused, 0u);
}

TEST(KeyBuildersTest, ANewBuilderKeepsModeAndUsersAsGiven) {
    for (std::uint8_t m = 0; m <= static_cast<std::uint8_t>(OperationMode::UnwrapTripleDesKey); ++m) {
        const auto mode = static_cast<OperationMode>(m);
        auto builder = new_attribute_template_builder({}, mode, std::nullopt);
        EXPECT_EQ(builder.attribute_template_builder.operation_mode, mode) << core::name_of(mode);
        EXPECT_TRUE(builder.attribute_template_builder.attributes_store.empty());
        EXPECT_TRUE(builder.attribute_template_builder.sub_template_builders.empty());
        EXPECT_FALSE(builder.share_users.has_value());
    }
    // An empty list of users and no list at all are different values, and the builder must keep
    // them apart and not turn the empty list into none.
    auto empty_list = new_attribute_template_builder({}, OperationMode::QueryObject, std::vector<std::string>{});
    ASSERT_TRUE(empty_list.share_users.has_value());
    EXPECT_TRUE(empty_list.share_users->empty());
}

}  // namespace key_builders_test
}  // namespace velmora::session
