// Attribute reads against two simulated HSMs that hold the same keys: every family of
// attribute equals what the HSM's store holds, the merged read of every attribute marks
// what the two HSMs disagree on, and no key material reaches a log line or an error text.

#include <algorithm>
#include <map>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "codec/attribute_encoding.hpp"
#include "session/keys/attribute_helpers.hpp"
#include "session/keys/get_all_attributes.hpp"
#include "session/keys/get_attributes.hpp"
#include "sim/object_store.hpp"
#include "sim_session_fixture.hpp"

namespace velmora::integration {
namespace session_attribute_read_test {

using core::Attribute;
using core::AttributeTag;
using session::AttributeConsistency;
using session::Consistency;
using session::GetAttributeResult;
using Bytes = std::vector<std::uint8_t>;

// The fixture starts a session on two simulated HSMs, plants the same RSA, EC and AES keys in both
// stores, and reads their attributes back through the session. Each test calls start() first,
// because the stores and the key records built by key() depend on the running cluster. Expected
// values come from the first node's store or from OpenSSL, so the session's decoding is compared
// with a source outside it. Results are mostly flattened to strings by shape(), which lets
// successes and per-attribute failures sit in one comparison. The log records gathered by the
// fixture are shared state that the last test searches for key bytes.
constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
// The AES key's value: a pattern a leak would show.
constexpr std::uint8_t kSecretByte = 0xA5;

// The bytes carry no terminating zero: text("rsa") is the three bytes 72 73 61.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A nested template as the HSM stores it: list header and text-coded records.
Bytes wrap_template() {
    // The 2 in the second four-byte word equals the number of records appended below, so the two
    // must change together.
    Bytes out = {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0};
    // Each record is a big-endian four-byte type, a big-endian four-byte length and then the
    // value. The first call below appends 00 00 01 04, 00 00 00 01 and 31.
    auto record = [&out](std::uint32_t type, const Bytes& value) {
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(type >> s));
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(value.size() >> s));
        out.insert(out.end(), value.begin(), value.end());
    };
    // These two records come back from the session as Encrypt(true) and Label("w") in
    // EveryFamilyEqualsTheStore, so the text "1" has to decode to true.
    record(0x104, text("1"));
    record(0x3, text("w"));
    return out;
}

Attribute asked(AttributeTag tag) { return codec::empty_attribute(tag); }

// A failure keeps the tag it belongs to, as in "failed:Encrypt:AttributeInvalid", so a comparison
// also catches an error attached to the wrong attribute.
std::string shape(const GetAttributeResult& r) {
    if (r.result) return r.result->debug();
    return "failed:" + std::string(core::name_of(r.result.error().tag)) + ":" + std::string(r.result.error().error.name());
}

class SessionAttributeReadTest : public sim::testing::SimSessionSuite {
protected:
    // For RSA and EC this is the private key's handle. A handle stays 0 when making the key
    // failed.
    struct Keys {
        std::uint64_t rsa = 0;
        std::uint64_t ec = 0;
        std::uint64_t aes = 0;
    };

    // The keys are made on the first node and copied under the same handles to the second.
    Keys start() {
        start_session(sim::SimCluster::Options{.nodes = 2});
        Keys keys;
        auto& first = cluster_->store(0);
        // The label, the id and 0x108 are read back from the private handle as Label, Id and
        // Sign(true).
        const sim::Attributes rsa_attrs = {{sim::attr::kLabel, text("rsa")}, {sim::attr::kId, text("id-1")}, {0x108, 1u}};
        auto rsa = first.generate_rsa_pair(2048, 65537, {}, rsa_attrs);
        // A fatal assertion cannot be used in a function that returns a value, so a failure is
        // recorded here and the handle falls back to 0.
        EXPECT_TRUE(rsa.has_value());
        keys.rsa = rsa ? rsa->private_handle : 0;
        auto ec = first.generate_ec_pair(NID_X9_62_prime256v1, {}, {{0x108, 1u}});
        EXPECT_TRUE(ec.has_value());
        keys.ec = ec ? ec->private_handle : 0;
        // The value is stored as a readable attribute as well, so a read of Value has something to
        // refuse. The key gets no label and no 0x108, which NoKeyMaterialInLogsOrErrors relies on
        // for its two AttributeInvalid results.
        auto aes = first.import_secret(sim::kKeyTypeAes, Bytes(16, kSecretByte),
                                       {{sim::attr::kValue, Bytes(16, kSecretByte)},
                                        {0x104, 1u},
                                        {sim::attr::kWrapTemplate, wrap_template()}});
        EXPECT_TRUE(aes.has_value());
        keys.aes = aes.value_or(0);
        // The loop copies every object the first store lists, the public halves included, so the
        // two stores start out equal.
        for (const auto handle : first.handles()) {
            auto object = first.object(handle);
            // Restoring must give back the same handle, because one key record addresses both HSMs
            // with it. Objects without secret bytes pass an empty vector.
            EXPECT_EQ(cluster_->store(1).restore(*object, first.evp_pkey(handle), first.secret_bytes(handle).value_or(Bytes{})),
                      handle);
        }
        return keys;
    }
    // The record is built by hand and names both nodes as holders; nothing is looked up on the
    // HSMs to confirm it.
    session::HsmKey key(std::uint64_t handle) {
        auto key = std::make_shared<session::PersistentHsmKey>();
        key->hsm_handle = session::handle_to_bytes(handle);
        key->available_nodes.insert(cluster_->node_id(0));
        key->available_nodes.insert(cluster_->node_id(1));
        return session::HsmKey(key);
    }
    // Callers index the results in the order of the tags they asked for, with the sub-template's
    // entries after them.
    std::vector<GetAttributeResult> read(std::uint64_t handle, std::vector<AttributeTag> tags, bool wrap_template = false) {
        session::GetAttributesBuilder builder(key(handle), session_);
        for (auto tag : tags) builder.add_attribute(asked(tag));
        if (wrap_template) {
            EXPECT_TRUE(builder.add_sub_template(core::SubTemplateKind::WrapTemplate).has_value());
        }
        // Executing consumes the builder, so all attributes must be added before this line.
        auto got = rt_.run(std::move(builder).execute(), kLongWait);
        // The streamed error is evaluated only when the expectation fails, so error() is not
        // touched on a successful read.
        EXPECT_TRUE(got.has_value()) << got.error().display();
        return got.value_or(std::vector<GetAttributeResult>{});
    }
    // The stored key's uncompressed point inside a DER OCTET STRING, both made by OpenSSL.
    Bytes openssl_point_der(std::uint64_t handle) {
        const auto key = cluster_->store(0).evp_pkey(handle);
        std::size_t len = 0;
        // The first call passes no buffer and reports the length; the second fills a buffer of
        // that size. A P-256 point takes 65 bytes: 04, then X and Y of 32 bytes each.
        EXPECT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len), 1);
        Bytes point(len);
        EXPECT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len), 1);
        ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
        EXPECT_EQ(ASN1_OCTET_STRING_set(octets, point.data(), static_cast<int>(len)), 1);
        unsigned char* der = nullptr;
        // With a null output pointer OpenSSL allocates the buffer itself, and the caller has to
        // release it with OPENSSL_free. For a 65-byte point the result is 67 bytes, starting 04
        // 41.
        const int der_len = i2d_ASN1_OCTET_STRING(octets, &der);
        // A negative length signals an encoding failure; clamping it to 0 yields an empty vector
        // instead of a reversed range.
        Bytes out(der, der + std::max(der_len, 0));
        OPENSSL_free(der);
        ASN1_OCTET_STRING_free(octets);
        return out;
    }
    // A missing object and a missing attribute both give empty bytes. The attribute must be stored
    // as bytes: std::get throws for one held as a number.
    Bytes stored(std::size_t node, std::uint64_t handle, std::uint32_t type) {
        auto object = cluster_->store(node).object(handle);
        if (!object || !object->attributes.contains(type)) return {};
        return std::get<Bytes>(object->attributes.at(type));
    }
};

TEST_F(SessionAttributeReadTest, EveryFamilyEqualsTheStore) {
    const Keys keys = start();
    const auto big = [](Bytes b) { return core::BigEndianUnsignedBigInteger::from_vec(std::move(b)); };

    auto rsa = read(keys.rsa, {AttributeTag::ObjectClass, AttributeTag::KeyType, AttributeTag::Label, AttributeTag::Id,
                               AttributeTag::Sign, AttributeTag::Modulus, AttributeTag::PublicExponent,
                               AttributeTag::ModulusBits, AttributeTag::PrivateExponent, AttributeTag::Encrypt});
    std::vector<std::string> got;
    for (const auto& r : rsa) got.push_back(shape(r));
    // ElementsAre fixes the count and the order too. The last two entries show that a sensitive or
    // inapplicable attribute fails alone while the other eight still carry values.
    EXPECT_THAT(got, ::testing::ElementsAre(
                         Attribute::of<AttributeTag::ObjectClass>(core::ObjectClass::PrivateKey).debug(),
                         Attribute::of<AttributeTag::KeyType>(core::KeyType::Rsa).debug(),
                         Attribute::of<AttributeTag::Label>("rsa").debug(), Attribute::of<AttributeTag::Id>(text("id-1")).debug(),
                         "Sign(true)",
                         Attribute::of<AttributeTag::Modulus>(big(stored(0, keys.rsa, sim::attr::kModulus))).debug(),
                         Attribute::of<AttributeTag::PublicExponent>(big(stored(0, keys.rsa, sim::attr::kPublicExponent))).debug(),
                         "ModulusBits(2048)", "failed:PrivateExponent:AttributeSensitive", "failed:Encrypt:AttributeInvalid"));

    auto ec = read(keys.ec, {AttributeTag::KeyType, AttributeTag::EcParams, AttributeTag::ModulusBits, AttributeTag::EcPoint});
    ASSERT_EQ(ec.size(), 4u);
    EXPECT_EQ(shape(ec[0]), "KeyType(Ec)");
    EXPECT_EQ(shape(ec[1]), Attribute::of<AttributeTag::EcParams>(stored(0, keys.ec, sim::attr::kEcParams)).debug());
    EXPECT_EQ(shape(ec[2]), "failed:ModulusBits:AttributeInvalid");
    // The HSM exports the bare point; the attribute is OpenSSL's DER OCTET STRING of it.
    ASSERT_TRUE(ec[3].result.has_value()) << shape(ec[3]);
    ASSERT_EQ(ec[3].result->tag(), AttributeTag::EcPoint);
    EXPECT_EQ(ec[3].result->debug(), Attribute::of<AttributeTag::EcPoint>(openssl_point_der(keys.ec)).debug());
    EXPECT_EQ(std::get<Bytes>(ec[3].result->value()), openssl_point_der(keys.ec));

    auto aes = read(keys.aes, {AttributeTag::Encrypt, AttributeTag::Value}, true);
    // Two attributes were asked for and the wrap template holds two more, which makes four.
    ASSERT_EQ(aes.size(), 4u);
    EXPECT_EQ(shape(aes[0]), "Encrypt(true)");
    EXPECT_EQ(shape(aes[1]), "failed:Value:AttributeSensitive");
    EXPECT_EQ(shape(aes[2]), "Encrypt(true)");
    EXPECT_EQ(shape(aes[3]), "Label(\"w\")");
    // aes[0] and aes[2] have the same shape, so the sub_template field is what tells a template
    // entry from the key's own attribute.
    EXPECT_EQ(aes[3].sub_template, core::SubTemplateKind::WrapTemplate);

    auto length = rt_.run(session::rsa_modulus_length(session_->internal(), key(keys.rsa)), kLongWait);
    ASSERT_TRUE(length.has_value()) << length.error().display();
    // The length is in bytes: 2048 bits / 8 = 256.
    EXPECT_EQ(*length, 256u);
}

TEST_F(SessionAttributeReadTest, MergedReadMarksWhatTheHsmsDisagreeOn) {
    const Keys keys = start();
    auto marks = [&] {
        auto all = rt_.run(session::get_all_attributes_for_key(session_->internal(), key(keys.rsa)), kLongWait);
        EXPECT_TRUE(all.has_value()) << all.error().display();
        std::map<AttributeTag, Consistency> out;
        // Results are keyed by tag, so a tag reported twice would keep the mark of its last entry.
        for (const auto& a : all.value_or(std::vector<AttributeConsistency>{})) out[a.entry.tag] = a.mark;
        return out;
    };
    auto agreed = marks();
    // all_of is true for an empty map, so this check keeps the next one from passing on nothing.
    ASSERT_TRUE(agreed.contains(AttributeTag::Label));
    EXPECT_TRUE(std::ranges::all_of(agreed, [](const auto& m) { return m.second == Consistency::Consistent; }));

    // The label is changed directly in the second store, behind the session's back, and 0 is the
    // success status.
    ASSERT_EQ(cluster_->store(1).set_attribute(keys.rsa, sim::attr::kLabel, text("changed")), 0u);
    auto split = marks();
    EXPECT_EQ(split.at(AttributeTag::Label), Consistency::Inconsistent);
    // The mark belongs to each attribute separately: one differing label leaves the key type
    // consistent.
    EXPECT_EQ(split.at(AttributeTag::KeyType), Consistency::Consistent);
}

TEST_F(SessionAttributeReadTest, NoKeyMaterialInLogsOrErrors) {
    const Keys keys = start();
    auto aes = read(keys.aes, {AttributeTag::Value, AttributeTag::Label, AttributeTag::Sign});
    auto rsa = read(keys.rsa, {AttributeTag::PrivateExponent, AttributeTag::Prime1});
    // The two whole-key reads take different paths, one merging both HSMs and one asking a single
    // HSM, and the output of both is searched.
    auto all = rt_.run(session::get_all_attributes_for_key(session_->internal(), key(keys.aes)), kLongWait);
    ASSERT_TRUE(all.has_value()) << all.error().display();
    auto one = rt_.run(session::get_all_attributes_from_one_hsm(session_->internal(), key(keys.aes)), kLongWait);
    ASSERT_TRUE(one.has_value()) << one.error().display();

    std::vector<std::string> texts;
    // The records also cover the session's start and the reads above, not just the results.
    for (const auto& r : logs_.records()) texts.push_back(r.message);
    for (const auto& r : aes) texts.push_back(r.result ? r.result->debug() : r.result.error().error.display());
    for (const auto& r : rsa) texts.push_back(r.result ? r.result->debug() : r.result.error().error.display());
    // An entry without a value adds an empty string, in which no pattern can be found.
    for (const auto& a : all.value()) texts.push_back(a.entry.value ? a.entry.value->debug() : "");
    for (const auto& a : one.value()) texts.push_back(a.debug());
    // The five single reads alone cannot reach this count, so the search below does not pass on a
    // nearly empty list.
    ASSERT_GT(texts.size(), 10u);
    for (const auto& t : texts) {
        // The three patterns are two neighbouring key bytes in lower-case hex, upper-case hex and
        // decimal, 0xA5 being 165. All sixteen bytes are equal, so a leaked run of two shows
        // wherever it starts.
        EXPECT_EQ(t.find("a5a5"), std::string::npos) << t;
        EXPECT_EQ(t.find("A5A5"), std::string::npos) << t;
        EXPECT_EQ(t.find("165, 165"), std::string::npos) << t;
    }
    // The secret components were never asked for, and the missing Label failed alone.
    EXPECT_EQ(shape(aes[0]), "failed:Value:AttributeSensitive");
    // start() gave the AES key no label, and the failure stays with this attribute.
    EXPECT_EQ(shape(aes[1]), "failed:Label:AttributeInvalid");
    EXPECT_EQ(shape(aes[2]), "failed:Sign:AttributeInvalid");
    EXPECT_EQ(shape(rsa[0]), "failed:PrivateExponent:AttributeSensitive");
}

}  // namespace session_attribute_read_test
}  // namespace velmora::integration
