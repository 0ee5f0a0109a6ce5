// The certificate store's requests built from provider values and its answers read into
// results or errors: attributes the store cannot hold, the find limit, the store's
// refusals per operation, answers for another operation, and the find log lines.

#include "codec/cert_store_operations.hpp"

#include <array>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::codec::cert_store {
namespace cert_store_operations_test {

using test_support::IsError;

using core::AttributeKind;
using core::AttributeTag;
using Bytes = std::vector<std::uint8_t>;

// The parser throws on malformed text, so a builder that writes broken JSON fails the test here,
// before any field is compared.
nlohmann::json json_of(const Bytes& text) { return nlohmann::json::parse(text.begin(), text.end()); }
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
// The operation is placed between quotes, but the result is pasted in as it stands and must
// already be valid JSON. The request id is fixed to "x", so a processor reading this answer must
// be given "x" too, or it refuses the answer for its id.
Bytes answer(std::string_view op, std::string_view result) {
    return bytes_of(R"({"request_id":"x","body":{"operation":")" + std::string(op) + R"(","result":)" +
                    std::string(result) + "}}");
}
// The kind is pasted in as JSON: a plain kind brings its own quotes, and a kind with details is an
// object, as with DuplicateAttribute below.
Bytes refusal(std::string_view kind) { return answer("Error", R"({"kind":)" + std::string(kind) + "}"); }

// Sign has no store form and Label has one, so this pair lets the tests mix an attribute the store
// refuses with one it accepts.
const core::Attribute kSign = core::Attribute::of<AttributeTag::Sign>(true);
const core::Attribute kLabel = core::Attribute::of<AttributeTag::Label>("web");

TEST(CertStoreBuilders, RequestsFromProviderValues) {
    auto create = create_certificate_request({kLabel});
    ASSERT_TRUE(create.has_value());
    const auto c = json_of(create->text);
    EXPECT_EQ(c["body"]["operation"], "CreateObject");
    EXPECT_EQ(c["body"]["parameters"]["attributes"][0]["type"], "Label");

    auto destroy = create_destroy_certificate_request(CertificateHandle(42));
    ASSERT_TRUE(destroy.has_value());
    EXPECT_EQ(json_of(destroy->text)["body"]["parameters"]["object_id"], 42);

    // Modulus has no store form, yet the request is still built from the other two kinds in their
    // order. The kind left out comes back in set_aside, so it is reported and not silently lost.
    auto get = create_get_attribute_values_request(CertificateHandle(7), {AttributeKind::Label, AttributeKind::Modulus,
                                                                          AttributeKind::Id});
    ASSERT_TRUE(get.has_value());
    EXPECT_EQ(json_of(get->text)["body"]["parameters"]["attributes"], nlohmann::json::parse(R"(["Label","Id"])"));
    EXPECT_EQ(get->set_aside, std::vector<AttributeKind>{AttributeKind::Modulus});
    // Even with no kind left to ask for, the builder returns a request, with an empty attribute
    // list. Find behaves differently below, where it may have no request at all.
    auto only_modulus = create_get_attribute_values_request(CertificateHandle(7), {AttributeKind::Modulus});
    ASSERT_TRUE(only_modulus.has_value());
    EXPECT_TRUE(json_of(only_modulus->text)["body"]["parameters"]["attributes"].empty());

    // Attributes a store object cannot hold: create and set refuse, find has nothing to send.
    for (auto refused : {create_certificate_request({kLabel, kSign}),
                         create_set_attributes_request(CertificateHandle(7), {kSign})}) {
        // One attribute without a store form is enough to refuse the whole request: the create
        // call also holds a valid label, and nothing is sent for that label alone.
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().display(), "Attribute (Sign) is invalid") << refused.error().debug();
    }
    const auto key_class = core::Attribute::of<AttributeTag::ObjectClass>(core::ObjectClass::PrivateKey);
    // The find builder answers on two levels. The outer result says whether building failed, and
    // the inner optional says whether there is a request to send. Here the first is a success and
    // the second is empty, so a caller must check both before reading the text.
    auto nothing = create_find_certificates_request({key_class}, std::nullopt, std::nullopt);
    ASSERT_TRUE(nothing.has_value());
    EXPECT_FALSE(nothing->has_value());
}

TEST(CertStoreBuilders, FindLimit) {
    test_support::LogCapture logs;
    // The limit itself is still allowed: kMaxFindItems is 2147483647, the largest signed 32-bit
    // number, and it reaches the JSON unchanged.
    auto largest = create_find_certificates_request({kLabel}, std::string("t"), kMaxFindItems);
    ASSERT_TRUE(largest.has_value() && largest->has_value());
    const auto params = json_of((*largest)->text)["body"]["parameters"];
    EXPECT_EQ(params["max_items"], 2147483647);
    EXPECT_EQ(params["start_token"], "t");
    // An empty template is not the same as one the store cannot hold: it still produces a request.
    // The missing limit is written as null.
    auto none = create_find_certificates_request({}, std::nullopt, std::nullopt);
    ASSERT_TRUE(none.has_value() && none->has_value());
    EXPECT_TRUE(json_of((*none)->text)["body"]["parameters"]["max_items"].is_null());

    // One above the limit is an error, not a value cut down to the maximum. The error text is the
    // general one, and only the log line carries the two numbers, 2147483648 and 2147483647.
    auto too_many = create_find_certificates_request({}, std::nullopt, kMaxFindItems + 1);
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(too_many.error().display(), "The requested function could not be performed.");
    EXPECT_TRUE(logs.contains(spdlog::level::err,
                              "Set max certificates for find request to 2147483648, but maximum is 2147483647"));
}

TEST(CertStoreProcessors, StoreRefusalsPerOperation) {
    using Op = StoreOperation;
    // The general text, used wherever an operation has no wording of its own for the store's
    // refusal.
    const std::string ff = "The requested function could not be performed.";
    const std::string not_found = "The certificate object was not found";
    struct Case {
        std::string kind;
        std::array<std::string, 6> texts;  // create, destroy, find, get, get all, set
    };
    // The same refusal reads differently by operation. ObjectNotFound has special wording for
    // destroy and the attribute operations but not for create or find, and InvalidParameterValue
    // names a parameter for get and a template for get all. The last row checks that a made-up
    // kind is still read as a refusal and gets the general text.
    const Case cases[] = {
        {R"("ObjectNotFound")",
         {ff, "The certificate object to destroy was not found", ff, not_found, not_found, not_found}},
        {R"("InvalidParameterValue")", {ff, ff, ff, "Invalid parameter", "Invalid template", ff}},
        {R"("MaxObjectsReached")", {ff, ff, ff, ff, ff, ff}},
        {R"("Melted")", {ff, ff, ff, ff, ff, ff}},
    };
    // The order must match the columns of texts, because the index i picks the operation and its
    // expected text together.
    const Op ops[] = {Op::Create, Op::Destroy, Op::Find, Op::GetAttributeValues, Op::GetAllAttributeValues,
                      Op::SetAttributes};
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < 6; ++i) {
            SCOPED_TRACE(c.kind + " for operation " + std::to_string(i));
            const auto parsed = parse_response(refusal(c.kind));
            ASSERT_TRUE(parsed.has_value());
            // std::get throws if the body was read as anything but a refusal, so this line also
            // checks how parse_response classified the answer.
            EXPECT_EQ(error_from_store_refusal(ops[i], std::get<ErrorResponse>(parsed->body)).display(), c.texts[i]);
        }
    }
    // This kind carries a list of attribute names. Label is recognised and Shiny is not, so the
    // message lists Label and Unknown: an unfamiliar name keeps its place and does not make the
    // answer unreadable.
    auto duplicate = process_set_attributes_response(refusal(R"({"DuplicateAttribute":["Label","Shiny"]})"), "x");
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(duplicate.error().display(), "Duplicate attribute(s) for provided for: ([Label, Unknown])");
    // Throttling is checked by the kind of error and not by its text. It must arrive as a Device
    // error.
    auto throttled = process_create_certificate_response(refusal(R"("ThroughputLimitExceeded")"), "x");
    EXPECT_THAT(throttled, IsError(CertificateStoreErrorKind::Device));
}

TEST(CertStoreProcessors, ResultsAndAnswersForAnotherOperation) {
    test_support::LogCapture logs;
    auto created = process_create_certificate_response(answer("CreateObject", R"({"object_id":42})"), "x");
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->text(), "0x000000000000002a");
    // Destroy has nothing to return, so a null result is a complete success.
    EXPECT_TRUE(process_destroy_certificate_response(answer("DestroyObject", "null"), "x").has_value());
    // The answer for SetAttributeValues also has a null result, so only the operation's name tells
    // it apart from a proper destroy answer. Teleport covers a name that belongs to no operation.
    // Both must fail although their id matches.
    for (const Bytes& other : {answer("SetAttributeValues", "null"), answer("Teleport", "null")}) {
        auto refused = process_destroy_certificate_response(other, "x");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().display(), "The requested function could not be performed.");
    }
    // The second handle is the largest unsigned 64-bit number. Reading it as a signed integer or a
    // floating-point number would change it, and its text would no longer be all f digits.
    auto found = process_find_certificates_response(
        answer("FindObjects", R"({"object_handles":[1,18446744073709551615],"next_token":"n"})"), "x");
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->handles.size(), 2u);
    EXPECT_EQ(found->handles[0].text(), "0x0000000000000001");
    EXPECT_EQ(found->handles[1].text(), "0xffffffffffffffff");
    EXPECT_EQ(found->next_token, "n");
    // Each item is wrapped: None names an attribute the object has no value for, and Some holds a
    // type with its value. The missing label stays in the result as an unavailable entry, so two
    // items in the answer give two entries in the same order.
    auto all = process_get_all_attribute_values_response(
        answer("GetAllAttributeValues", R"({"attributes":[{"None":"Label"},{"Some":{"type":"StartDate","value":0}}]})"), "x");
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 2u);
    EXPECT_TRUE((*all)[0] == AttributeValueEntry(AttributeUnavailable{AttributeKind::Label}));

    EXPECT_FALSE(process_find_certificates_response(bytes_of("not json"), "x").has_value());
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Find Certificates response JSON deserialization failed. Error: <"));
    // The rejected bytes are logged both as text and in hexadecimal, so 6e6f74 is "not". The
    // second form still shows the content when the bytes are not printable.
    EXPECT_TRUE(logs.contains(spdlog::level::err, "response value: <not json>, hex: <6e6f74206a736f6e>"));
    // This text is valid JSON with the right id but belongs to another operation. It takes a
    // different path from the parse failure above and has its own log line.
    EXPECT_FALSE(process_find_certificates_response(answer("DestroyObject", "null"), "x").has_value());
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Unexpected response body received for find certificates process response. Value: {"));
}

// Each operation's answer counts only when it carries the id of the request it answers:
// an answer to another request, even a refusal, fails as a failed function.
TEST(CertStoreProcessors, AnswerMustCarryTheRequestsId) {
    const CertificateHandle handle(7);
    // One row per operation. The builders and processors have different signatures and result
    // types, so they are wrapped in std::function and the loop below can treat all six alike.
    struct Op {
        std::string name;
        std::string body;  // the operation's own answer body
        std::function<std::optional<ExtensionRequest>()> build;  // none: the builder failed
        std::function<std::string(const Bytes&, std::string_view)> process;  // "" on success, else the error's text
    };
    // Generic because each processor returns its own result type. Only success or the error's text
    // matters here, so the value is dropped.
    const auto outcome = [](const auto& result) { return result ? std::string() : result.error().display(); };
    // Serves the builders whose result holds an ExtensionRequest directly. Find and get return
    // other shapes and unwrap them in their own rows.
    const auto built = [](auto result) { return result ? std::optional<ExtensionRequest>(std::move(*result)) : std::nullopt; };
    // The lambdas capture outcome, built and handle by reference, so those must be declared before
    // this list and live as long as it does.
    const std::vector<Op> ops = {
        {"CreateObject", R"({"object_id":1})", [&] { return built(create_certificate_request({kLabel})); },
         [&](const Bytes& p, std::string_view id) { return outcome(process_create_certificate_response(p, id)); }},
        {"DestroyObject", "null", [&] { return built(create_destroy_certificate_request(handle)); },
         [&](const Bytes& p, std::string_view id) { return outcome(process_destroy_certificate_response(p, id)); }},
        {"FindObjects", R"({"object_handles":[]})",
         [] {
             // A failed build and a successful build with nothing to send both end as an empty
             // optional. The loop stops on either, since a find by label must produce a request.
             auto r = create_find_certificates_request({kLabel}, std::nullopt, std::nullopt);
             return r ? std::move(*r) : std::nullopt;
         },
         [&](const Bytes& p, std::string_view id) { return outcome(process_find_certificates_response(p, id)); }},
        {"GetAttributeValues", R"({"attributes":[]})",
         [&] {
             auto r = create_get_attribute_values_request(handle, {AttributeKind::Label});
             // The get builder's result also carries the kinds set aside, so text and id are moved
             // into a plain ExtensionRequest. Both returns spell out the same type because a
             // lambda deduces a single return type.
             if (!r) return std::optional<ExtensionRequest>();
             return std::optional<ExtensionRequest>(ExtensionRequest{std::move(r->text), std::move(r->request_id)});
         },
         [&](const Bytes& p, std::string_view id) { return outcome(process_get_attribute_values_response(p, id)); }},
        {"GetAllAttributeValues", R"({"attributes":[]})", [&] { return built(create_get_all_attribute_values_request(handle)); },
         [&](const Bytes& p, std::string_view id) { return outcome(process_get_all_attribute_values_response(p, id)); }},
        {"SetAttributeValues", "null", [&] { return built(create_set_attributes_request(handle, {kLabel})); },
         [&](const Bytes& p, std::string_view id) { return outcome(process_set_attributes_response(p, id)); }},
    };
    const std::string ff = "The requested function could not be performed.";
    for (const auto& op : ops) {
        SCOPED_TRACE(op.name);
        auto request = op.build();
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(json_of(request->text)["request_id"], request->request_id) << "the id kept is the one written";
        const std::string id = request->request_id;
        std::string upper = id;
        // The cast to unsigned char is needed because std::toupper is undefined for negative
        // values, which a plain char can hold.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Like answer above, but with a free choice of id, so the same body can be sent once with
        // the right id and again with wrong ones.
        const auto reply = [&](std::string_view answered_id, std::string_view operation, std::string_view result) {
            return bytes_of(R"({"request_id":")" + std::string(answered_id) + R"(","body":{"operation":")" +
                            std::string(operation) + R"(","result":)" + std::string(result) + "}}");
        };
        const std::string not_found = R"({"kind":"ObjectNotFound"})";
        // The good case comes first. Without it, a processor that refused everything would pass
        // all the mismatch checks below.
        EXPECT_EQ(op.process(reply(id, op.name, op.body), id), "");
        EXPECT_NE(op.process(reply(id, "Error", not_found), id), "") << "a refusal for this request is its own";
        // The comparison must be exact. These four cover an unrelated id, an empty one, the right
        // id in capitals and the right id with a trailing space, so folding case or trimming in a
        // processor would fail here.
        for (const std::string& other : {std::string("x"), std::string(), upper, id + " "}) {
            // A new capture for each wrong id keeps the count below at two: one line for the
            // ordinary answer and one for the refusal.
            test_support::LogCapture logs;
            EXPECT_EQ(op.process(reply(other, op.name, op.body), id), ff) << other;
            // The id must be checked before the refusal is read. For destroy, ObjectNotFound under
            // the right id gives its own text, but under a wrong id it must give the general one.
            // Create and find use the general text in both cases, so for them the log count shows
            // the difference.
            EXPECT_EQ(op.process(reply(other, "Error", not_found), id), ff) << other;
            EXPECT_EQ(logs.count(spdlog::level::err, "Response request id <" + other +
                                                         "> does not match the request id <" + id + ">"),
                      2U)
                << other;
        }
    }
}

// The handle interface: a certificate handle is equal, hashed and duplicated by its bytes;
// the builders taking a handle refuse one of another implementation, set only after
// looking at its attributes.
TEST(CertStoreBuilders, HandlesOfAnotherImplementationAreRefused) {
    // Built to look like certificate handle 42 in its text and in the bytes it feeds to the
    // hasher. Only the concrete type differs, so a comparison by text or hash would wrongly call
    // the two equal.
    struct OtherHandle final : core::ObjectHandle {
        [[nodiscard]] std::unique_ptr<core::ObjectHandle> duplicate() const override {
            return std::make_unique<OtherHandle>();
        }
        [[nodiscard]] bool equals(const core::ObjectHandle& other) const noexcept override {
            // The cast gives null for a handle of another type. All handles of this type count as
            // equal, which agrees with feed writing the same bytes for each of them.
            return core::handle_cast<OtherHandle>(other) != nullptr;
        }
        void feed(core::HandleHasher& hasher) const override {
            // The same eight bytes as CertificateHandle(42) in big-endian order, with 42 in the
            // last place.
            const std::array<std::uint8_t, 8> same{0, 0, 0, 0, 0, 0, 0, 42};
            hasher.write(same);
        }
        [[nodiscard]] std::string text() const override { return "0x000000000000002a"; }
    };
    const CertificateHandle own(42);
    const OtherHandle other;
    // The calls go through the interface, so duplicate and the comparison are tested the way code
    // that knows only core::ObjectHandle uses them.
    const core::ObjectHandle& as_interface = own;
    auto copy = as_interface.duplicate();
    EXPECT_TRUE(*copy == own);
    EXPECT_EQ(copy->text(), "0x000000000000002a");
    EXPECT_FALSE(as_interface == other) << "same text, another implementation";
    EXPECT_FALSE(as_interface == CertificateHandle(43));
    // Equal handles must have equal hashes, or a hashed container would not find an entry through
    // a duplicate of its key. The reverse is no general rule: the next check holds for 42 and 43,
    // but hashes of different handles may collide.
    EXPECT_EQ(core::ObjectHandleHash{}(*copy), core::ObjectHandleHash{}(own));
    EXPECT_NE(core::ObjectHandleHash{}(own), core::ObjectHandleHash{}(CertificateHandle(43)));

    const std::string invalid = "The handle is not a certificate handle";
    EXPECT_EQ(create_destroy_certificate_request(other).error().display(), invalid);
    EXPECT_EQ(create_get_attribute_values_request(other, {AttributeKind::Label}).error().display(), invalid);
    EXPECT_EQ(create_get_all_attribute_values_request(other).error().display(), invalid);
    EXPECT_EQ(create_set_attributes_request(other, {kLabel}).error().display(), invalid);
    // Handle and attribute are both unacceptable here, and the attribute's error is the one
    // reported. Swapping the two checks in the builder would change this text, while the call
    // above with a valid label would stay the same.
    EXPECT_EQ(create_set_attributes_request(other, {kSign}).error().display(), "Attribute (Sign) is invalid");
    // A duplicate held through the interface pointer is still accepted, because the builder goes
    // by the concrete type of the object.
    EXPECT_TRUE(create_destroy_certificate_request(*copy).has_value());
}

}  // namespace cert_store_operations_test
}  // namespace velmora::codec::cert_store
