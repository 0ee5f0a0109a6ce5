// The certificate store's requests built from provider values and its answers read into
// results or errors: attributes the store cannot hold, the find limit, the store's
// refusals per operation, answers for another operation, and the find log lines.

#include "codec/cert_store_operations.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"

namespace velmora::codec::cert_store {
namespace cert_store_operations_test {

using core::AttributeKind;
using core::AttributeTag;
using Bytes = std::vector<std::uint8_t>;

nlohmann::json json_of(const Bytes& text) { return nlohmann::json::parse(text.begin(), text.end()); }
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes answer(std::string_view op, std::string_view result) {
    return bytes_of(R"({"request_id":"x","body":{"operation":")" + std::string(op) + R"(","result":)" +
                    std::string(result) + "}}");
}
Bytes refusal(std::string_view kind) { return answer("Error", R"({"kind":)" + std::string(kind) + "}"); }

const core::Attribute kSign = core::Attribute::of<AttributeTag::Sign>(true);
const core::Attribute kLabel = core::Attribute::of<AttributeTag::Label>("web");

TEST(CertStoreBuilders, RequestsFromProviderValues) {
    auto create = create_certificate_request({kLabel});
    ASSERT_TRUE(create.has_value());
    const auto c = json_of(*create);
    EXPECT_EQ(c["body"]["operation"], "CreateObject");
    EXPECT_EQ(c["body"]["parameters"]["attributes"][0]["type"], "Label");

    auto destroy = create_destroy_certificate_request(CertificateHandle(42));
    ASSERT_TRUE(destroy.has_value());
    EXPECT_EQ(json_of(*destroy)["body"]["parameters"]["object_id"], 42);

    auto get = create_get_attribute_values_request(CertificateHandle(7), {AttributeKind::Label, AttributeKind::Modulus,
                                                                          AttributeKind::Id});
    ASSERT_TRUE(get.has_value());
    EXPECT_EQ(json_of(get->text)["body"]["parameters"]["attributes"], nlohmann::json::parse(R"(["Label","Id"])"));
    EXPECT_EQ(get->set_aside, std::vector<AttributeKind>{AttributeKind::Modulus});
    auto only_modulus = create_get_attribute_values_request(CertificateHandle(7), {AttributeKind::Modulus});
    ASSERT_TRUE(only_modulus.has_value());
    EXPECT_TRUE(json_of(only_modulus->text)["body"]["parameters"]["attributes"].empty());

    // Attributes a store object cannot hold: create and set refuse, find has nothing to send.
    for (auto refused : {create_certificate_request({kLabel, kSign}),
                         create_set_attributes_request(CertificateHandle(7), {kSign})}) {
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().display(), "Attribute (Sign) is invalid") << refused.error().debug();
    }
    const auto key_class = core::Attribute::of<AttributeTag::ObjectClass>(core::ObjectClass::PrivateKey);
    auto nothing = create_find_certificates_request({key_class}, std::nullopt, std::nullopt);
    ASSERT_TRUE(nothing.has_value());
    EXPECT_FALSE(nothing->has_value());
}

TEST(CertStoreBuilders, FindLimit) {
    test_support::LogCapture logs;
    auto largest = create_find_certificates_request({kLabel}, std::string("t"), kMaxFindItems);
    ASSERT_TRUE(largest.has_value() && largest->has_value());
    const auto params = json_of(**largest)["body"]["parameters"];
    EXPECT_EQ(params["max_items"], 2147483647);
    EXPECT_EQ(params["start_token"], "t");
    auto none = create_find_certificates_request({}, std::nullopt, std::nullopt);
    ASSERT_TRUE(none.has_value() && none->has_value());
    EXPECT_TRUE(json_of(**none)["body"]["parameters"]["max_items"].is_null());

    auto too_many = create_find_certificates_request({}, std::nullopt, kMaxFindItems + 1);
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(too_many.error().display(), "The requested function could not be performed.");
    EXPECT_TRUE(logs.contains(spdlog::level::err,
                              "Set max certificates for find request to 2147483648, but maximum is 2147483647"));
}

TEST(CertStoreProcessors, StoreRefusalsPerOperation) {
    using Op = StoreOperation;
    const std::string ff = "The requested function could not be performed.";
    const std::string not_found = "The certificate object was not found";
    struct Case {
        std::string kind;
        std::array<std::string, 6> texts;  // create, destroy, find, get, get all, set
    };
    const Case cases[] = {
        {R"("ObjectNotFound")",
         {ff, "The certificate object to destroy was not found", ff, not_found, not_found, not_found}},
        {R"("InvalidParameterValue")", {ff, ff, ff, "Invalid parameter", "Invalid template", ff}},
        {R"("MaxObjectsReached")", {ff, ff, ff, ff, ff, ff}},
        {R"("Melted")", {ff, ff, ff, ff, ff, ff}},
    };
    const Op ops[] = {Op::Create, Op::Destroy, Op::Find, Op::GetAttributeValues, Op::GetAllAttributeValues,
                      Op::SetAttributes};
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < 6; ++i) {
            SCOPED_TRACE(c.kind + " for operation " + std::to_string(i));
            const auto parsed = parse_response(refusal(c.kind));
            ASSERT_TRUE(parsed.has_value());
            EXPECT_EQ(error_from_store_refusal(ops[i], std::get<ErrorResponse>(parsed->body)).display(), c.texts[i]);
        }
    }
    auto duplicate = process_set_attributes_response(refusal(R"({"DuplicateAttribute":["Label","Shiny"]})"));
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(duplicate.error().display(), "Duplicate attribute(s) for provided for: ([Label, Unknown])");
    auto throttled = process_create_certificate_response(refusal(R"("ThroughputLimitExceeded")"));
    ASSERT_FALSE(throttled.has_value());
    EXPECT_EQ(throttled.error().kind(), CertificateStoreErrorKind::Device);
}

TEST(CertStoreProcessors, ResultsAndAnswersForAnotherOperation) {
    test_support::LogCapture logs;
    auto created = process_create_certificate_response(answer("CreateObject", R"({"object_id":42})"));
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->text(), "0x000000000000002a");
    EXPECT_TRUE(process_destroy_certificate_response(answer("DestroyObject", "null")).has_value());
    for (const Bytes& other : {answer("SetAttributeValues", "null"), answer("Teleport", "null")}) {
        auto refused = process_destroy_certificate_response(other);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().display(), "The requested function could not be performed.");
    }
    auto found = process_find_certificates_response(
        answer("FindObjects", R"({"object_handles":[1,18446744073709551615],"next_token":"n"})"));
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->handles.size(), 2u);
    EXPECT_EQ(found->handles[0].text(), "0x0000000000000001");
    EXPECT_EQ(found->handles[1].text(), "0xffffffffffffffff");
    EXPECT_EQ(found->next_token, "n");
    auto all = process_get_all_attribute_values_response(
        answer("GetAllAttributeValues", R"({"attributes":[{"None":"Label"},{"Some":{"type":"StartDate","value":0}}]})"));
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 2u);
    EXPECT_TRUE((*all)[0] == AttributeValueEntry(AttributeUnavailable{AttributeKind::Label}));

    EXPECT_FALSE(process_find_certificates_response(bytes_of("not json")).has_value());
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Find Certificates response JSON deserialization failed. Error: <"));
    EXPECT_TRUE(logs.contains(spdlog::level::err, "response value: <not json>, hex: <6e6f74206a736f6e>"));
    EXPECT_FALSE(process_find_certificates_response(answer("DestroyObject", "null")).has_value());
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Unexpected response body received for find certificates process response. Value: {"));
}

}  // namespace cert_store_operations_test
}  // namespace velmora::codec::cert_store
