// The attribute helpers: typed values out of a query's results, the RSA modulus length,
// and the template helpers that fill in defaults without overriding the caller's entries.

#include "session/keys/attribute_helpers.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error_payload.hpp"
#include "session/keys/key_errors.hpp"
#include "session/records/key_operation_errors.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/error_matchers.hpp"

namespace velmora::session {
namespace attribute_helpers_test {

using test_support::IsError;

using core::Attribute;
using core::AttributeTag;
using fixtures::ScriptedIo;
using fixtures::SessionFixture;
using Bytes = std::vector<std::uint8_t>;

GetAttributeResult sign_value() { return attribute_value(Attribute::of<AttributeTag::Sign>(true)); }

TEST(AttributeHelpersTest, ValuesOutOfResults) {
    const struct {
        std::string name;
        std::vector<GetAttributeResult> results;
        std::string outcome;  // "ok" or the error's text
    } cases[] = {
        {"one value", {sign_value()}, "ok"},
        {"two responses", {sign_value(), sign_value()}, "IE000: Expected exactly 1 attribute response, but got 2"},
        {"no response", {}, "IE000: Expected exactly 1 attribute response, but got 0"},
        {"a refused attribute",
         {attribute_failure(AttributeTag::Value, AttributeAccessError(AttributeAccessErrorKind::AttributeSensitive))},
         "The specified attribute can not be retrieved from the HSM."},
    };
    for (const auto& c : cases) {
        auto got = attributes_from_results(1, c.results);
        EXPECT_EQ(got ? std::string("ok") : got.error().display(), c.outcome) << c.name;
    }
}

TEST(AttributeHelpersTest, WhatTheErrorsAnswer) {
    using session::GetAttributesUtilError;
    using session::GetAttributesUtilErrorKind;
    const struct {
        std::string name;
        GetAttributesUtilError error;
        bool metric;
        bool retryable;
    } cases[] = {
        {"miscount", GetAttributesUtilError(GetAttributesUtilErrorKind::UnexpectedNumberOfResponse, core::payload(1u, 2u)),
         true, true},
        {"query failed on the device",
         GetAttributesUtilError(GetAttributesUtilErrorKind::GetObjectAttributes,
                                core::payload(core::to_operation_error<session::GetAttributesError>(
                                    core::DeviceError(core::DeviceErrorKind::Throttled)))),
         true, true},
        {"query found no user",
         GetAttributesUtilError(GetAttributesUtilErrorKind::GetObjectAttributes,
                                core::payload(session::GetAttributesError(session::GetAttributesErrorKind::UserNotLoggedIn))),
         false, false},
        {"function failed",
         core::to_operation_error<GetAttributesUtilError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed)),
         true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.should_track_error_metric(), c.metric) << c.name;
        EXPECT_EQ(c.error.is_retryable(), c.retryable) << c.name;
    }
}

TEST(AttributeHelpersTest, AddReturnRefusesASecondEntryOfOneTag) {
    std::vector<Attribute> entries;
    auto first = add_return(entries, AttributeTag::Label);
    ASSERT_TRUE(first.has_value());
    **first = Attribute::of<AttributeTag::Label>("mine");
    auto second = add_return(entries, AttributeTag::Label);
    EXPECT_THAT(second, IsError(core::AttributeTemplateErrorKind::Duplicate));
    EXPECT_EQ(entries, std::vector<Attribute>{Attribute::of<AttributeTag::Label>("mine")});

    AttributeMap map;
    add_return(map, Attribute::of<AttributeTag::Label>("old"));
    EXPECT_EQ(add_return(map, Attribute::of<AttributeTag::Label>("new")), Attribute::of<AttributeTag::Label>("new"));
    EXPECT_EQ(map.size(), 1u);
}

TEST(AttributeHelpersTest, SetIfUnsetKeepsTheCallersEntry) {
    test_support::LogCapture logs;
    std::vector<Attribute> entries;
    set_attribute_if_unset(entries, Attribute::of<AttributeTag::Sign>(true));
    set_attribute_if_unset(entries, Attribute::of<AttributeTag::Sign>(false));
    EXPECT_EQ(entries, std::vector<Attribute>{Attribute::of<AttributeTag::Sign>(true)});

    AttributeMap map;
    set_attribute_if_unset(map, Attribute::of<AttributeTag::Sign>(true));
    set_attribute_if_unset(map, Attribute::of<AttributeTag::Sign>(false));
    EXPECT_EQ(map.at(AttributeTag::Sign), Attribute::of<AttributeTag::Sign>(true));

    std::vector<std::string> lines;
    for (const auto& r : logs.records()) {
        if (r.level == spdlog::level::debug) lines.push_back(r.message);
    }
    const std::vector<std::string> twice = {"Setting Sign(true) since it's not set",
                                            "Not setting Sign(false) since it's already set"};
    EXPECT_THAT(lines, ::testing::ElementsAre(twice[0], twice[1], twice[0], twice[1]));
}

void put32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

marshaling::HsmResponse value_answer(const Bytes& value) {
    Bytes payload(16, 0);
    put32(payload, static_cast<std::uint32_t>(value.size()));
    payload.insert(payload.end(), value.begin(), value.end());
    return fixtures::answer(0, std::move(payload));
}

class AttributeHelpersSessionTest : public ::testing::Test {
protected:
    HsmKey key() {
        auto key = std::make_shared<PersistentHsmKey>();
        key->hsm_handle = handle_to_bytes(0x100);
        key->available_nodes.insert(1);
        key->available_nodes.insert(2);
        return HsmKey(key);
    }

    SessionFixture fx_{{"hsm-a", "hsm-b"}, {}, {1, 2}};
    std::shared_ptr<BreltonSession> session_ = fx_.session();
    ScriptedIo io_;
};

TEST_F(AttributeHelpersSessionTest, ModulusLengthIsTheNormalisedByteLength) {
    Bytes modulus(257, 0xC3);
    modulus[0] = 0;
    io_.script({ScriptedIo::reply(value_answer(modulus))});
    auto length = fx_.run(rsa_modulus_length(session_->internal(), key(), io_.io()));
    ASSERT_TRUE(length.has_value()) << length.error().display();
    EXPECT_EQ(*length, 256u);
    EXPECT_EQ(io_.requests().size(), 1u);
}

TEST_F(AttributeHelpersSessionTest, FailuresOfTheQueryAndOfTheAttribute) {
    io_.script({ScriptedIo::reply(fixtures::answer(160))});
    auto run_failed = fx_.run(rsa_modulus_length(session_->internal(), key(), io_.io()));
    EXPECT_THAT(run_failed, IsError(session::GetAttributesUtilErrorKind::GetObjectAttributes,
                                    "A user must be logged in to get object attributes."));

    io_.script({ScriptedIo::reply(fixtures::answer(175))});
    auto refused = fx_.run(get_attributes(session_->internal(), key(), {AttributeTag::Label}, io_.io()));
    EXPECT_THAT(refused, IsError(session::GetAttributesUtilErrorKind::Provider,
                                 "Requested attribute type is invalid."));
}

}  // namespace attribute_helpers_test
}  // namespace velmora::session
