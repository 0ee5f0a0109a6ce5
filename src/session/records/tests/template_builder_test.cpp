// The template builder of the creating operations: how it validates, defaults and opens
// nested templates, what it logs, the template error's texts and how a creating
// operation reports it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/keys/key_errors.hpp"
#include "session/records/key_builders.hpp"
#include "session/records/key_operation_errors.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace template_builder_test {

using test_support::IsError;

using core::Attribute;
using core::OperationMode;
using M = core::OperationMode;
using T = core::AttributeTag;
using test_support::LogRecord;
using Level = spdlog::level::level_enum;

// Drives the template builder and the template error conversions directly, comparing whole texts
// instead of single fields. Results are turned into strings by small helpers, so one table can
// hold accepted and refused input side by side. Most tests feed attributes to a builder, let it
// add defaults or open nested templates, and then compare what its store holds. Several tables run
// all their rows against one builder, so the order of rows is part of the test. Log captures are
// opened right before the steps whose records matter, because the exact lists would otherwise pick
// up earlier ones.
ProviderAttributeTemplateBuilder template_for(OperationMode mode) { return {mode, {}, {}}; }

// "ok", or the error's name and text.
std::string outcome(const std::expected<void, core::AttributeError>& added) {
    // An expected with a void value converts to true on success, so there is nothing more to print
    // than a fixed word.
    if (added) return "ok";
    return std::string(added.error().name()) + ": " + added.error().display();
}

// The map iterates in tag order, not in the order of insertion, so expected strings must follow
// the order of the tags. Setting Token and then Derive, for example, gives "Derive(false),
// Token(true)". An empty store gives an empty string.
std::string stored(const std::map<T, Attribute>& store) {
    std::string out;
    for (const auto& [tag, attribute] : store) out += (out.empty() ? "" : ", ") + attribute.debug();
    return out;
}

// One check logs under two targets: the start and the success of a validation come from the
// builder's target, the duplicate check from that of the rule check. The expected records need
// both to tell who wrote a line.
const std::string kAdd(kAddAttributeLogTarget);
const std::string kCheck(core::kValidateAttributeLogTarget);

// The second row is refused only because the first one has put Size(32) into the store. Moving or
// removing the first row would turn Size(16) into an accepted value, so new rows for a tag that is
// already stored will meet the duplicate error first.
TEST(TemplateBuilderTest, ValidateAttributeReportsEachRefusal) {
    const struct {
        Attribute attribute;
        std::string outcome;
        bool error_logged;
    } cases[] = {
        {Attribute::of<T::Size>(32), "ok", false},
        {Attribute::of<T::Size>(16), "DuplicateAttribute: Duplicate attribute is provided", false},
        {Attribute::of<T::Modulus>(core::BigEndianUnsignedBigInteger::from_u32(9)),
         "UnsupportedAttribute: Unsupported attribute", true},
        {Attribute::of<T::Local>(true), "AttributeReadOnly: Attribute Local(true) can not be set by the user.", false},
        {Attribute::of<T::KeyType>(core::KeyType::Des3),
         "InvalidAttributeValue: Invalid value for attribute KeyType. Reason: Key Type (Des3) is not supported for "
         "AES key generation.",
         false},
        {Attribute::of<T::Private>(false), "InvalidAttributeValue: Invalid value for attribute Private. Reason: ",
         false},
    };
    // The builder stays outside the loop so that its store carries over from row to row, while the
    // log capture is made anew for each one. Without a new capture, the error line of the Modulus
    // row would also show up in the rows after it.
    auto builder = template_for(M::GenerateAesKey);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attribute.debug());
        test_support::LogCapture logs;
        auto added = builder.validate_attribute(c.attribute);
        EXPECT_EQ(outcome(added), c.outcome);
        // The text is looked up for each row, also where it must be absent. Together with the next
        // check this means that an unsupported attribute logs its own name at error level, and
        // that the other refusals log nothing at that level.
        EXPECT_EQ(logs.contains("error|Attribute " + std::string(core::name_of(c.attribute.tag())) +
                                " is unsupported."),
                  c.error_logged);
        EXPECT_EQ(logs.any_at("error"), c.error_logged);
        // Every refusal but the duplicate names the attribute it refused.
        if (!added && added.error().kind() != core::AttributeErrorKind::DuplicateAttribute) {
            // A fatal check, since the next line dereferences the pointer.
            ASSERT_NE(added.error().attribute(), nullptr);
            EXPECT_EQ(*added.error().attribute(), c.attribute);
        }
    }
    // Five of the six rows were refused, and none of them left a trace in the store or replaced
    // the first Size.
    EXPECT_EQ(stored(builder.attributes_store), "Size(32)");
}

TEST(TemplateBuilderTest, AnAcceptedAttributeIsTracedAndStored) {
    // The capture starts before the builder is made, so the exact list below also shows that
    // making a builder logs nothing.
    test_support::LogCapture logs;
    auto builder = template_for(M::GenerateEcPrivateKey);
    ASSERT_TRUE(builder.validate_attribute(Attribute::of<T::Label>("signer")).has_value());
    // The list is compared whole and in order: the announcement, the duplicate check, then the
    // success. An added or reordered trace line in the builder breaks this test.
    EXPECT_EQ(logs.records(), (std::vector<LogRecord>{
                                  {Level::trace, kAdd, "Validating Label"},
                                  {Level::trace, kCheck, "Checked duplicate for attribute Label"},
                                  {Level::trace, kAdd, "Validation for Label succeeded"},
                              }));
    EXPECT_EQ(stored(builder.attributes_store), "Label(\"signer\")");
}

// The two ways in differ on a tag that is already set: validate_attribute reports a duplicate,
// while set_attribute_if_unset skips the new value and still succeeds. That lets defaults be
// applied after the caller's attributes without asking first which ones are there.
TEST(TemplateBuilderTest, ACallersValueWinsOverADefault) {
    auto builder = template_for(M::GenerateAesKey);
    ASSERT_TRUE(builder.validate_attribute(Attribute::of<T::Token>(true)).has_value());
    EXPECT_EQ(outcome(builder.validate_attribute(Attribute::of<T::Token>(false))),
              "DuplicateAttribute: Duplicate attribute is provided");
    test_support::LogCapture logs;
    EXPECT_EQ(outcome(builder.set_attribute_if_unset(Attribute::of<T::Token>(false))), "ok");
    EXPECT_EQ(outcome(builder.set_attribute_if_unset(Attribute::of<T::Derive>(false))), "ok");
    EXPECT_TRUE(logs.contains("debug|Not setting Token(false) since it's already set"));
    EXPECT_TRUE(logs.contains("debug|Setting Derive(false) since it's not set"));
    // Token keeps the caller's true although false was offered twice, once as a value and once as
    // a default.
    EXPECT_EQ(stored(builder.attributes_store), "Derive(false), Token(true)");
    // A default the rules refuse is still an error.
    EXPECT_EQ(outcome(builder.set_attribute_if_unset(Attribute::of<T::Sensitive>(false))),
              "InvalidAttributeValue: Invalid value for attribute Sensitive. Reason: ");
}

// Shows the error's text or, on success, the whole store, so the expected string covers the
// caller's attributes as well as the added ones. The builder is changed by the call. What a failed
// call has already stored is not shown, so tests that care about it call add_default_attributes
// themselves.
std::string defaults_outcome(ProviderAttributeTemplateBuilder& builder) {
    auto added = builder.add_default_attributes();
    if (!added) return std::string(added.error().name()) + ": " + added.error().display();
    return stored(builder.attributes_store);
}

TEST(TemplateBuilderTest, DefaultsFillWhatTheCallerLeftOpen) {
    // Triple DES needs no Size from the caller, because 24 is filled in as a default. Token(true)
    // is the caller's value, and the other four attributes in the expected text are defaults.
    auto des3 = template_for(M::GenerateTripleDesKey);
    ASSERT_TRUE(des3.validate_attribute(Attribute::of<T::Token>(true)).has_value());
    EXPECT_EQ(des3.missing_required_attribute(), std::nullopt);
    EXPECT_EQ(defaults_outcome(des3), "ObjectClass(SecretKey), KeyType(Des3), Size(24), Derive(false), Token(true)");

    auto aes = template_for(M::GenerateAesKey);
    // AES has no default for Size, so the tag is reported as missing until the caller gives one.
    // The answer is an optional tag, and nullopt means that the template has what it needs.
    EXPECT_EQ(aes.missing_required_attribute(), T::Size);
    ASSERT_TRUE(aes.validate_attribute(Attribute::of<T::Size>(16)).has_value());
    EXPECT_EQ(aes.missing_required_attribute(), std::nullopt);
    EXPECT_EQ(defaults_outcome(aes), "ObjectClass(SecretKey), KeyType(Aes), Size(16), Derive(false), Token(false)");

    // For this mode the call succeeds and adds nothing. The empty text is the rendering of an
    // empty store, as a failure would have given the error's name.
    auto pair_half = template_for(M::GenerateEcPublicKey);
    EXPECT_EQ(defaults_outcome(pair_half), "");
}

TEST(TemplateBuilderTest, AnImportedRsaPublicKeyGetsItsModulusBits) {
    // Builds a modulus whose bit length is set by its top byte: 256 bytes starting with 0x80 have
    // 2048 bits, and starting with 0x01 they have 255 * 8 + 1 = 2041. At least one byte is needed,
    // as the first one is overwritten.
    const auto modulus = [](std::size_t bytes, std::uint8_t top) {
        std::vector<std::uint8_t> v(bytes, 0x33);
        v[0] = top;
        return Attribute::of<T::Modulus>(core::BigEndianUnsignedBigInteger::from_vec(std::move(v)));
    };
    {
        auto builder = template_for(M::ImportRsaPublicKey);
        ASSERT_TRUE(builder.validate_attribute(modulus(256, 0x80)).has_value());
        // Only a part of the text is searched for, because the store also holds the modulus
        // itself, which would make the full string very long.
        EXPECT_NE(defaults_outcome(builder).find("ModulusBits(2048), Derive(false), Token(false)"), std::string::npos);
    }
    {
        // The caller's value stays, even where the modulus says otherwise.
        test_support::LogCapture logs;
        auto builder = template_for(M::ImportRsaPublicKey);
        ASSERT_TRUE(builder.validate_attribute(modulus(256, 0x80)).has_value());
        // Accepted although the modulus in the store has 2048 bits: the two attributes are not
        // compared with each other here. The default is still worked out later, as the log line
        // shows, and then dropped in favour of 3072.
        ASSERT_TRUE(builder.validate_attribute(Attribute::of<T::ModulusBits>(3072)).has_value());
        ASSERT_TRUE(builder.add_default_attributes().has_value());
        EXPECT_EQ(builder.attributes_store.at(T::ModulusBits), Attribute::of<T::ModulusBits>(3072));
        EXPECT_TRUE(logs.contains("debug|Not setting ModulusBits(2048) since it's already set"));
    }
    {
        // 2041 bits: the rules refuse the default; the defaults before it are in.
        auto builder = template_for(M::ImportRsaPublicKey);
        // The modulus itself passes, and the refusal comes only when its length is turned into
        // ModulusBits. A template can therefore pass each single check and still fail while its
        // defaults are added.
        ASSERT_TRUE(builder.validate_attribute(modulus(256, 0x01)).has_value());
        auto added = builder.add_default_attributes();
        ASSERT_FALSE(added.has_value());
        EXPECT_EQ(added.error().display(), "Invalid value for attribute ModulusBits. Reason: ");
        ASSERT_NE(session::attribute_error_of(added.error()), nullptr);
        // The error carries the computed attribute, which the caller never supplied.
        EXPECT_EQ(*session::attribute_error_of(added.error())->attribute(), Attribute::of<T::ModulusBits>(2041));
        EXPECT_FALSE(builder.attributes_store.contains(T::ModulusBits));
        // The five entries are the caller's Modulus and four defaults. A failed call does not roll
        // back what it has added, so the store must not be taken as unchanged after an error.
        EXPECT_EQ(builder.attributes_store.size(), 5u) << stored(builder.attributes_store);
    }
    {
        auto builder = template_for(M::ImportRsaPublicKey);
        auto added = builder.add_default_attributes();
        ASSERT_FALSE(added.has_value());
        EXPECT_EQ(added.error().display(), "Attribute Modulus is missing for this operation.");
        EXPECT_EQ(session::missing_attribute_of(added.error()), core::AttributeKind::Modulus);
        // Unlike the refused length above, a missing modulus is noticed before any default is
        // stored.
        EXPECT_TRUE(builder.attributes_store.empty());
    }
}

TEST(TemplateBuilderTest, NestedTemplatesOpenOncePerAllowedKind) {
    using K = core::SubTemplateKind;
    // Each row opens the same kind twice. A refused kind leaves no nested builder behind, so its
    // second try gives the same refusal and not a duplicate. Where the first try succeeds, the
    // second must be the duplicate.
    const struct {
        OperationMode mode;
        K kind;
        std::string first;
        std::string second;
    } cases[] = {
        {M::GenerateAesKey, K::WrapTemplate, "ok",
         "DuplicateSubTemplate: Duplicate sub template WrapTemplate is found."},
        {M::GenerateAesKey, K::UnwrapTemplate, "ok",
         "DuplicateSubTemplate: Duplicate sub template UnwrapTemplate is found."},
        {M::GenerateRsaPrivateKey, K::WrapTemplate,
         "SubTemplateNotAllowed: Sub template WrapTemplate is not allowed for this operation.",
         "SubTemplateNotAllowed: Sub template WrapTemplate is not allowed for this operation."},
        {M::GenerateRsaPrivateKey, K::UnwrapTemplate, "ok",
         "DuplicateSubTemplate: Duplicate sub template UnwrapTemplate is found."},
        {M::ImportRsaPublicKey, K::UnwrapTemplate,
         "SubTemplateNotAllowed: Sub template UnwrapTemplate is not allowed for this operation.",
         "SubTemplateNotAllowed: Sub template UnwrapTemplate is not allowed for this operation."},
        {M::GenerateEcPublicKey, K::WrapTemplate,
         "SubTemplateNotAllowed: Sub template WrapTemplate is not allowed for this operation.",
         "SubTemplateNotAllowed: Sub template WrapTemplate is not allowed for this operation."},
    };
    // Uses the non-fatal checks, because the fatal ones return without a value and cannot stand in
    // a function that returns a string. A nested builder takes over the mode of its parent, which
    // its own rules may depend on.
    const auto opened = [](ProviderAttributeTemplateBuilder& builder, K kind) -> std::string {
        auto sub = builder.add_sub_template(kind);
        if (!sub) return std::string(sub.error().name()) + ": " + sub.error().display();
        EXPECT_EQ((*sub)->operation_mode, builder.operation_mode);
        EXPECT_EQ((*sub)->kind, kind);
        return "ok";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(core::name_of(c.mode)) + " " + std::string(core::name_of(c.kind)));
        auto builder = template_for(c.mode);
        EXPECT_EQ(opened(builder, c.kind), c.first);
        EXPECT_EQ(opened(builder, c.kind), c.second);
        // A refused duplicate neither adds a second builder nor removes the first.
        EXPECT_EQ(builder.sub_template_builders.size(), c.first == "ok" ? 1u : 0u);
    }
}

TEST(TemplateBuilderTest, ANestedTemplateChecksAndLogsItsAttributes) {
    auto builder = template_for(M::GenerateAesKey);
    test_support::LogCapture logs;
    auto wrap = builder.add_sub_template(core::SubTemplateKind::WrapTemplate);
    ASSERT_TRUE(wrap.has_value());
    // The pointer to the first nested builder is held while the second is opened, and both are
    // used to the end of the test. Opening another nested template must therefore not move the
    // ones already handed out.
    auto unwrap = builder.add_sub_template(core::SubTemplateKind::UnwrapTemplate);
    ASSERT_TRUE(unwrap.has_value());
    const std::string sub(kSubTemplateBuilderLogTarget);
    const std::string sub_check(core::kValidateSubTemplateLogTarget);
    const std::string open(kAddSubTemplateLogTarget);
    // Taking the records also empties the capture, so the next exact list starts with the
    // ObjectClass check and not with these lines.
    EXPECT_EQ(logs.take(), (std::vector<LogRecord>{
                               {Level::trace, sub_check, "Checked duplicate for sub template attribute WrapTemplate"},
                               {Level::trace, open,
                                "Created and returning sub template builder for attribute WrapTemplate"},
                               {Level::trace, sub_check, "Checked duplicate for sub template attribute UnwrapTemplate"},
                               {Level::trace, open,
                                "Created and returning sub template builder for attribute UnwrapTemplate"},
                           }));

    EXPECT_EQ(outcome((*wrap)->validate_attribute(Attribute::of<T::ObjectClass>(core::ObjectClass::PrivateKey))), "ok");
    EXPECT_EQ(logs.take(), (std::vector<LogRecord>{
                               {Level::trace, sub, "Validating ObjectClass"},
                               {Level::trace, sub_check, "Checked duplicate for attribute ObjectClass"},
                               {Level::trace, sub, "Validation for ObjectClass succeeded"},
                           }));
    // The rows build on each other and on the ObjectClass stored above. The refused KeyType(Aes)
    // leaves its tag free, so KeyType(Rsa) is accepted and not called a duplicate. Extractable is
    // unsupported in the wrap template but allowed in the unwrap one, so the rules differ by kind,
    // and its second value is a duplicate because the first was stored.
    const struct {
        SubTemplateBuilder* target;
        Attribute attribute;
        std::string outcome;
    } cases[] = {
        {*wrap, Attribute::of<T::KeyType>(core::KeyType::Aes),
         "InvalidAttributeValue: Invalid value for attribute KeyType. Reason: "},
        {*wrap, Attribute::of<T::KeyType>(core::KeyType::Rsa), "ok"},
        {*wrap, Attribute::of<T::Extractable>(true), "UnsupportedAttribute: Unsupported attribute"},
        {*unwrap, Attribute::of<T::Extractable>(true), "ok"},
        {*unwrap, Attribute::of<T::ObjectClass>(core::ObjectClass::PublicKey),
         "InvalidAttributeValue: Invalid value for attribute ObjectClass. Reason: "},
        {*unwrap, Attribute::of<T::Extractable>(false), "DuplicateAttribute: Duplicate attribute is provided"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attribute.debug());
        EXPECT_EQ(outcome(c.target->validate_attribute(c.attribute)), c.outcome);
    }
    EXPECT_TRUE(logs.contains("error|Attribute Extractable is unsupported."));
    // add_attribute takes an attribute already set as set; the first value stays.
    EXPECT_EQ(outcome((*unwrap)->add_attribute(Attribute::of<T::Extractable>(false))), "ok");
    EXPECT_EQ(stored((*unwrap)->attributes), "Extractable(true)");
    EXPECT_EQ(stored((*wrap)->attributes), "ObjectClass(PrivateKey), KeyType(Rsa)");
    // Nested attributes stay in their own builders, and the parent's store is untouched by them.
    EXPECT_EQ(stored(builder.attributes_store), "");
}

TEST(TemplateBuilderTest, TakingTheAttributesEmptiesTheTemplate) {
    auto builder = template_for(M::GenerateAesKey);
    // Size goes in before Label, but the taken list has Label first, because it follows the order
    // of the tags in the store.
    ASSERT_TRUE(builder.validate_attribute(Attribute::of<T::Size>(24)).has_value());
    ASSERT_TRUE(builder.validate_attribute(Attribute::of<T::Label>("k")).has_value());
    auto wrap = builder.add_sub_template(core::SubTemplateKind::WrapTemplate);
    ASSERT_TRUE(wrap.has_value());
    ASSERT_TRUE((*wrap)->validate_attribute(Attribute::of<T::Sign>(true)).has_value());
    // This nested template is opened and never filled. It still appears in the result with an
    // empty list, so an opened template is not the same as one that was never asked for.
    ASSERT_TRUE(builder.add_sub_template(core::SubTemplateKind::UnwrapTemplate).has_value());

    // The nested builders are emptied out together with the attributes, so the pointer in wrap is
    // not used after this call.
    auto taken = builder.take_attributes();
    EXPECT_EQ(taken.attributes,
              (std::vector<Attribute>{Attribute::of<T::Label>("k"), Attribute::of<T::Size>(24)}));
    EXPECT_EQ(taken.sub_templates,
              (codec::SubTemplateMap{{core::SubTemplateKind::UnwrapTemplate, {}},
                                     {core::SubTemplateKind::WrapTemplate, {Attribute::of<T::Sign>(true)}}}));
    EXPECT_TRUE(builder.attributes_store.empty());
    EXPECT_TRUE(builder.sub_template_builders.empty());
}

TEST(TemplateBuilderTest, TemplateErrorTexts) {
    EXPECT_EQ(session::missing_attribute(T::Size).display(), "Attribute Size is missing for this operation.");
    // A number without a known tag still has to give a readable text, which here is Unknown in
    // place of the name.
    EXPECT_EQ(session::missing_attribute(static_cast<T>(52)).display(),
              "Attribute Unknown is missing for this operation.");
    EXPECT_EQ(session::missing_attribute(T::Size).debug(), "MissingAttribute(Size)");
    const auto invalid = session::key_template_error(
        core::AttributeError::invalid_value(Attribute::of<T::Size>(20), std::string("too odd")));
    EXPECT_EQ(invalid.display(), "Invalid value for attribute Size. Reason: too odd");
    // The two accessors exclude each other: an error about a refused attribute names no missing
    // one, and an error about a missing attribute has no attribute error inside. Callers can use
    // them to tell the cases apart.
    EXPECT_EQ(session::missing_attribute_of(invalid), std::nullopt);
    EXPECT_EQ(session::attribute_error_of(session::missing_attribute(T::Size)), nullptr);
}

TEST(TemplateBuilderTest, ACreatingOperationReportsTemplateFailures) {
    const std::string target = "velmora_provider::test::creation";
    const auto label = Attribute::of<T::Label>("k");
    // The kinds do not map one to one by name: a duplicate becomes InvalidTemplate, and an
    // unsupported attribute becomes InvalidAttribute. A missing attribute is named only in the
    // log, as its block has no attribute. The read-only refusal is the one row that logs nothing.
    const struct {
        session::KeyTemplateError error;
        std::vector<std::string> logged;
        core::AttributeTemplateErrorKind kind;
        std::optional<core::AttributeKind> attribute;
    } cases[] = {
        {session::missing_attribute(T::EcParams), {"error|Attribute EcParams is missing for this operation."},
         core::AttributeTemplateErrorKind::IncompleteTemplate, std::nullopt},
        {session::key_template_error(core::AttributeError::read_only(Attribute::of<T::Local>(true))), {},
         core::AttributeTemplateErrorKind::AttributeReadOnly, core::AttributeKind::Local},
        {session::key_template_error(core::AttributeError::unsupported(label)), {"error|Unsupported attribute"},
         core::AttributeTemplateErrorKind::InvalidAttribute, core::AttributeKind::Label},
        {session::key_template_error(core::AttributeError(core::AttributeErrorKind::DuplicateAttribute)),
         {"error|Duplicate attribute is provided"}, core::AttributeTemplateErrorKind::InvalidTemplate, std::nullopt},
        {session::key_template_error(
             core::AttributeError::invalid_value(Attribute::of<T::Size>(20), std::string("too odd"))),
         {"error|Invalid value for attribute Size. Reason: too odd"},
         core::AttributeTemplateErrorKind::InvalidAttributeValue, core::AttributeKind::Size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.debug());
        test_support::LogCapture logs;
        const auto converted = session::key_template_error_into<session::KeyCreationError>(c.error, target);
        EXPECT_EQ(logs.lines(), c.logged);
        // The compared lines hold just level and message, so the target is checked on the records.
        // It has to be the one passed in by the calling operation. For the read-only row there are
        // no records and the loop does nothing.
        for (const auto& r : logs.records()) EXPECT_EQ(r.target, target);
        EXPECT_THAT(converted, IsError(session::KeyCreationError::Kind::Attribute));
        const auto* block = converted.payload_as<core::AttributeTemplateError>();
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->kind(), c.kind);
        EXPECT_EQ(block->attribute(), c.attribute);
        // A key pair's error carries the same block.
        test_support::LogCapture quiet;
        // Converting for a key pair logs as well, and those lines go to the inner capture
        // unchecked. What counts is that the pair's error has the same kind and text as the single
        // key's.
        const auto pair = session::key_template_error_into<session::KeyPairCreationError>(c.error, target);
        EXPECT_THAT(pair, IsError(session::KeyPairCreationError::Kind::Attribute, converted.display()));
    }
}

}  // namespace template_builder_test
}  // namespace velmora::session
