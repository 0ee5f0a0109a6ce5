#include "codec/key_commands.hpp"

#include <gtest/gtest.h>

#include <string>

#include "marshaling/requests/tests/payload_view.hpp"
#include "support/error_matchers.hpp"

namespace velmora::codec {
namespace key_commands_test {

using test_support::IsError;

using core::Attribute;
using FK = core::FirmwareErrorKind;
using T = core::AttributeTag;
using B = std::vector<std::uint8_t>;
using marshaling::testing::be;
using marshaling::testing::view_payload;
using secret_alloc::SecretVec;

B str(const std::string& s) { return B(s.begin(), s.end()); }
B u32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}
B cat(std::initializer_list<B> parts) {
    B out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
B entry(std::uint32_t type, const B& value) { return cat({u32(type), u32(static_cast<std::uint32_t>(value.size())), value}); }
marshaling::HsmResponse answer(std::uint32_t status, B payload) {
    marshaling::HsmResponse r;
    r.header.status = status;
    r.payload = std::move(payload);
    return r;
}
B payload_of(const marshaling::RequestPacket& r) { return B(r.payload().begin(), r.payload().end()); }
B handle_record(std::uint32_t code, std::uint64_t handle) {
    B out = cat({u32(code), u32(0), u32(0), u32(0), u32(static_cast<std::uint32_t>(handle >> 32)),
                 u32(static_cast<std::uint32_t>(handle))});
    return out;
}

const B kAccess1 = entry(0x171, str("1\n"));

std::vector<Attribute> rsa_public() {
    return {Attribute::of<T::ObjectClass>(core::ObjectClass::PublicKey), Attribute::of<T::KeyType>(core::KeyType::Rsa),
            Attribute::of<T::ModulusBits>(2048),
            Attribute::of<T::PublicExponent>(core::BigEndianUnsignedBigInteger::from_vec({1, 0, 1}))};
}
std::vector<Attribute> private_of(core::KeyType kt) {
    return {Attribute::of<T::ObjectClass>(core::ObjectClass::PrivateKey), Attribute::of<T::KeyType>(kt),
            Attribute::of<T::Sign>(true)};
}

TEST(GenerateKeyPair, RequestsByKeyType) {
    auto rsa = create_generate_key_pair_request(5, core::KeyType::Rsa, rsa_public(), {}, private_of(core::KeyType::Rsa), {},
                                                std::vector<std::uint16_t>{7});
    ASSERT_TRUE(rsa.has_value()) << rsa.error().display();
    auto v = view_payload(payload_of(*rsa));
    EXPECT_EQ(rsa->header().opcode, 0x19);
    EXPECT_EQ(be(v.inputs[0], 20, 4), 0x0Au);
    const B users = entry(0x80000000, cat({str("users:"), {0, 0, 0, 7}}));
    // Both templates carry the share users.
    EXPECT_EQ(B(v.inputs[2].end() - static_cast<std::ptrdiff_t>(users.size()), v.inputs[2].end()), users);
    EXPECT_EQ(B(v.inputs[4].end() - static_cast<std::ptrdiff_t>(users.size()), v.inputs[4].end()), users);
    const B exponent = entry(0x122, str("65537\n"));
    EXPECT_NE(std::search(v.inputs[2].begin(), v.inputs[2].end(), exponent.begin(), exponent.end()), v.inputs[2].end());

    const B p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    auto ec = create_generate_key_pair_request(
        5, core::KeyType::Ec,
        {Attribute::of<T::ObjectClass>(core::ObjectClass::PublicKey), Attribute::of<T::KeyType>(core::KeyType::Ec),
         Attribute::of<T::EcParams>(p256)},
        {}, private_of(core::KeyType::Ec), {}, std::nullopt);
    ASSERT_TRUE(ec.has_value()) << ec.error().display();
    v = view_payload(payload_of(*ec));
    EXPECT_EQ(be(v.inputs[0], 20, 4), 0x1040u);
    EXPECT_EQ(v.inputs[2], cat({entry(0, str("2\n")), entry(0x100, str("3\n")), entry(0x121, str("415\n")), kAccess1}));

    auto mldsa = create_generate_key_pair_request(
        5, core::KeyType::MlDsa,
        {Attribute::of<T::ObjectClass>(core::ObjectClass::PublicKey), Attribute::of<T::KeyType>(core::KeyType::MlDsa),
         Attribute::of<T::MldsaAlgorithm>(core::MldsaAlgorithm::MlDsa65)},
        {}, private_of(core::KeyType::MlDsa), {}, std::nullopt);
    ASSERT_TRUE(mldsa.has_value()) << mldsa.error().display();
    EXPECT_EQ(be(view_payload(payload_of(*mldsa)).inputs[0], 20, 4), 0x1061u);

    auto aes = create_generate_key_pair_request(5, core::KeyType::Aes, {}, {}, {}, {}, std::nullopt);
    ASSERT_FALSE(aes.has_value());
    EXPECT_EQ(aes.error().display(), "Unsupported Key Type Aes");
}

// Every key type's templates take up to 254 share users with the same access entry, the
// count plus one in decimal, and refuse 255 alike.
TEST(GenerateKeyPair, ShareUsersByOneRuleForEveryKeyType) {
    const B p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    const struct {
        const char* name;
        core::KeyType type;
        std::vector<Attribute> public_attributes;
    } types[] = {
        {"RSA", core::KeyType::Rsa, rsa_public()},
        {"EC", core::KeyType::Ec,
         {Attribute::of<T::ObjectClass>(core::ObjectClass::PublicKey), Attribute::of<T::KeyType>(core::KeyType::Ec),
          Attribute::of<T::EcParams>(p256)}},
        {"ML-DSA", core::KeyType::MlDsa,
         {Attribute::of<T::ObjectClass>(core::ObjectClass::PublicKey), Attribute::of<T::KeyType>(core::KeyType::MlDsa),
          Attribute::of<T::MldsaAlgorithm>(core::MldsaAlgorithm::MlDsa65)}},
    };
    const struct {
        std::size_t users;
        std::optional<std::string> access;  // nullopt: refused
    } counts[] = {{1, "2\n"}, {8, "9\n"}, {9, "10\n"}, {254, "255\n"}, {255, std::nullopt}};
    for (const auto& t : types) {
        for (const auto& c : counts) {
            SCOPED_TRACE(::testing::Message() << t.name << ", " << c.users << " share users");
            auto request = create_generate_key_pair_request(5, t.type, t.public_attributes, {}, private_of(t.type), {},
                                                            std::vector<std::uint16_t>(c.users, 7));
            if (!c.access) {
                EXPECT_THAT(request, IsError(GenerateKeyPairRequestErrorKind::Internal));
                continue;
            }
            ASSERT_TRUE(request.has_value()) << request.error().display();
            const auto v = view_payload(payload_of(*request));
            B users = str("users:");
            users.insert(users.end(), {0, 0});
            for (std::size_t i = 0; i < c.users; ++i) users.insert(users.end(), {0, 7});
            const B tail = cat({entry(0x171, str(*c.access)), entry(0x80000000, users)});
            for (const std::size_t input : {std::size_t{2}, std::size_t{4}}) {
                ASSERT_GE(v.inputs[input].size(), tail.size());
                EXPECT_EQ(B(v.inputs[input].end() - static_cast<std::ptrdiff_t>(tail.size()), v.inputs[input].end()), tail)
                    << "template " << input;
            }
        }
    }
}

TEST(GenerateKeyPair, RequestFailures) {
    auto refused = create_generate_key_pair_request(5, core::KeyType::Rsa, {Attribute::of<T::Token>(true)}, {},
                                                    private_of(core::KeyType::Rsa), {}, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "Unhandled return code received from ark1_api. Error: 0x4000021C.");
    auto bad = create_generate_key_pair_request(5, core::KeyType::Rsa, {Attribute::of<T::Issuer>({})}, {},
                                                private_of(core::KeyType::Rsa), {}, std::nullopt);
    EXPECT_THAT(bad, IsError(GenerateKeyPairRequestErrorKind::InvalidAttribute));
    SubTemplateMap subs;
    subs[SubTemplateKind::WrapTemplate] = {Attribute::of<T::Subject>({})};
    auto bad_sub = create_generate_key_pair_request(5, core::KeyType::Rsa, rsa_public(), {},
                                                    private_of(core::KeyType::Rsa), subs, std::nullopt);
    EXPECT_THAT(bad_sub, IsError(GenerateKeyPairRequestErrorKind::InvalidSubTemplate));
}

TEST(GenerateKeyPair, Answers) {
    B record(984, 0);
    record[23] = 1;  // public key handle at 16
    record[31] = 2;  // private key handle at 24
    auto pair = process_generate_key_pair_response(answer(0, record));
    ASSERT_TRUE(pair.has_value()) << pair.error().display();
    EXPECT_EQ(*pair, (KeyPairHandles{.private_key = 2, .public_key = 1}));
    for (std::size_t n : {983u, 985u}) {
        EXPECT_THAT(process_generate_key_pair_response(answer(0, B(n, 0))), IsError(FK::HsmResponseProcessing)) << n;
    }
    B failed = record;
    failed[3] = 153;
    EXPECT_THAT(process_generate_key_pair_response(answer(0, failed)), IsError(FK::TooManyRecords));
}

TEST(GenerateSymmetricKey, Requests) {
    using K = codec::CreateGenerateSymmetricKeyRequestErrorKind;
    const std::vector<Attribute> aes = {Attribute::of<T::ObjectClass>(core::ObjectClass::SecretKey),
                                        Attribute::of<T::KeyType>(core::KeyType::Aes), Attribute::of<T::Size>(32)};
    auto req = create_generate_symmetric_key_request(5, aes, {}, std::nullopt);
    ASSERT_TRUE(req.has_value()) << req.error().display();
    const auto v = view_payload(payload_of(*req));
    EXPECT_EQ(req->header().opcode, 0x17);
    EXPECT_EQ(be(v.inputs[0], 20, 4), 0x1080u);
    EXPECT_EQ(v.inputs[2], cat({entry(0, str("4\n")), entry(0x100, str("31\n")), entry(0x161, str("32\n")), kAccess1}));

    struct Row {
        const char* name;
        std::vector<Attribute> attrs;
        K kind;
        std::string text = {};
    };
    const std::vector<Row> rows = {
        {"no key type", {Attribute::of<T::Size>(32)}, K::KeyTypeNotSpecified},
        {"RSA", {Attribute::of<T::KeyType>(core::KeyType::Rsa)}, K::InvalidKeyType,
         "Invalid key type KEY_TYPE_RSA specified for create symmetric key operation."},
        {"no size", {Attribute::of<T::KeyType>(core::KeyType::Aes)}, K::KeySizeNotSpecified},
        {"size beyond 32 bits", {Attribute::of<T::KeyType>(core::KeyType::Aes), Attribute::of<T::Size>(4294967296ULL)},
         K::KeySizeConversion},
        {"bad attribute", {Attribute::of<T::KeyType>(core::KeyType::Aes), Attribute::of<T::Size>(16),
                           Attribute::of<T::Subject>({})},
         K::AttributesToBuffer},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto e = create_generate_symmetric_key_request(5, r.attrs, {}, std::nullopt);
        ASSERT_FALSE(e.has_value());
        EXPECT_THAT(e, r.text.empty() ? IsError(r.kind) : IsError(r.kind, r.text));
    }
}

TEST(KeyHandleAnswers, AllParsers) {
    using Parser = std::expected<std::uint64_t, core::FirmwareError> (*)(marshaling::HsmResponse);
    for (Parser p : {&process_generate_symmetric_key_response, &process_unwrap_key_response,
                     &process_ecdh_derive_response, &process_sp800_108_derive_response}) {
        EXPECT_EQ(*p(answer(0, handle_record(0, 300))), 300u);
        EXPECT_THAT(p(answer(0, cat({handle_record(0, 300), {0}}))), IsError(FK::HsmResponseProcessing));
        auto failed = p(answer(0, handle_record(0x1F, 300)));
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), core::map_firmware_error(0x1F).error());
        EXPECT_THAT(p(answer(0x30000080, {})), IsError(FK::FunctionFailed));
    }
}

TEST(KeyData, EncryptionRequestPadsInSecretMemory) {
    struct Row {
        std::size_t len;
        std::uint8_t pad;
        std::size_t padded;
    } rows[] = {{16, 8, 24}, {13, 3, 16}, {1, 7, 8}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.len);
        auto req = create_key_data_encryption_request(5, SecretVec::copy_of(B(r.len, 0x11)));
        ASSERT_TRUE(req.has_value()) << req.error().display();
        const auto v = view_payload(payload_of(*req));
        EXPECT_EQ(req->header().opcode, 0xE3);
        ASSERT_EQ(v.inputs[1].size(), r.padded);
        EXPECT_EQ(v.inputs[1].back(), r.pad);
        EXPECT_EQ(be(v.inputs[0], 32, 4), 1u);  // encrypt
        EXPECT_EQ(be(v.inputs[0], 8, 4), 0x1092u);
        EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{16, static_cast<std::uint16_t>(r.padded + 8)}));
    }
    auto too_long = create_key_data_encryption_request(5, SecretVec::copy_of(B(8192, 1)));
    EXPECT_THAT(too_long, IsError(KeyDataEncryptionRequestErrorKind::FfiUnhandledRc));
}

TEST(KeyData, Answers) {
    using K = KeyDataResponseErrorKind;
    const B header40 = cat({u32(0), u32(0), u32(0), u32(40)});
    EXPECT_EQ(process_key_data_encryption_response(answer(0, B(15, 0))).error().display(),
              "Payload is missing the encrypt response header. Payload length: 15");
    auto short_data = process_key_data_encryption_response(answer(0, cat({header40, B(39, 1)})));
    ASSERT_FALSE(short_data.has_value());
    EXPECT_THAT(short_data, IsError(K::PayloadMissingResponsePayload,
                                    "Payload is missing the encrypt response payload. Payload length: 55, expected min: 56"));
    EXPECT_EQ(*process_key_data_encryption_response(answer(0, cat({header40, B(41, 1)}))), B(40, 1));

    const B header16 = cat({u32(0), u32(0), u32(0), u32(16)});
    B plain = B(12, 0x55);
    plain.insert(plain.end(), {4, 4, 4, 4});
    auto ok = process_key_data_decryption_response(marshaling::to_secret_response(answer(0, cat({header16, plain}))));
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    EXPECT_EQ(B(ok->as_slice().begin(), ok->as_slice().end()), B(12, 0x55));
    B bad = plain;
    bad[13] = 3;
    auto bad_pad = process_key_data_decryption_response(marshaling::to_secret_response(answer(0, cat({header16, bad}))));
    ASSERT_FALSE(bad_pad.has_value());
    EXPECT_EQ(bad_pad.error().display(), "Expected all padding bytes to equal the pad size. But the byte at 2 was not.");

    auto req = create_key_data_decryption_request(B(24, 9), 5);
    ASSERT_TRUE(req.has_value());
    const auto v = view_payload(payload_of(*req));
    EXPECT_EQ(be(v.inputs[0], 32, 4), 0u);  // decrypt
    EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{16, 24}));
}

TEST(Pkcs5Padding, Removal) {
    using K = Pkcs5PaddingErrorKind;
    auto with_tail = [](std::size_t len, B tail) {
        B d(len - tail.size(), 0xAA);
        d.insert(d.end(), tail.begin(), tail.end());
        return SecretVec::copy_of(d);
    };
    EXPECT_EQ(remove_pkcs5_padding(with_tail(16, {4, 4, 4, 4}))->size(), 12u);
    struct Row {
        const char* name;
        SecretVec data;
        K kind;
        std::string text;
    };
    std::vector<Row> rows;
    rows.push_back({"one byte differs", with_tail(16, {4, 3, 4, 4}), K::InvalidPadding,
                    "Expected all padding bytes to equal the pad size. But the byte at 2 was not."});
    // The texts carry no byte of the decrypted data.
    rows.push_back({"pad 9", with_tail(16, {9}), K::InvalidPadSize,
                    "Invalid pad size. Valid paddings are 1 through 8, inclusive."});
    rows.push_back({"pad 156", with_tail(16, {156}), K::InvalidPadSize,
                    "Invalid pad size. Valid paddings are 1 through 8, inclusive."});
    rows.push_back({"pad 0", with_tail(16, {0}), K::InvalidPadSize,
                    "Invalid pad size. Valid paddings are 1 through 8, inclusive."});
    rows.push_back({"12 bytes", with_tail(12, {4}), K::InvalidLength,
                    "Expected data length to be a non-zero multiple of eight, but was 12."});
    rows.push_back({"empty", SecretVec(), K::InvalidLength,
                    "Expected data length to be a non-zero multiple of eight, but was 0."});
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto out = remove_pkcs5_padding(std::move(r.data));
        ASSERT_FALSE(out.has_value());
        EXPECT_THAT(out, IsError(r.kind, r.text));
    }
}

TEST(ImportKeys, TemplateOrder) {
    SubTemplateMap wrap;
    wrap[SubTemplateKind::WrapTemplate] = {Attribute::of<T::Token>(true)};
    const B kt = entry(0x100, str("0\n"));
    const B nested = entry(0x40000211, cat({u32(0), u32(1), u32(22), entry(1, str("1\n"))}));

    // The encrypted-key template keeps the access entry last; its validation needs a class.
    auto enc = create_import_encrypted_key_request(
        5, B(40, 1), {Attribute::of<T::ObjectClass>(core::ObjectClass::PrivateKey), Attribute::of<T::KeyType>(core::KeyType::Rsa)},
        wrap, 2);
    ASSERT_TRUE(enc.has_value()) << enc.error().display();
    auto v = view_payload(payload_of(*enc));
    EXPECT_EQ(enc->header().opcode, 0xE2);
    EXPECT_EQ(v.inputs[4], cat({entry(0, str("3\n")), kt, nested, kAccess1}));
    EXPECT_EQ(be(v.inputs[0], 8, 4), 1u);  // form 2 halved
    EXPECT_EQ(v.inputs[5], B(8, 0xA6));

    auto pub = create_import_public_key_request(
        5, B(270, 1), {Attribute::of<T::ObjectClass>(core::ObjectClass::PublicKey), Attribute::of<T::KeyType>(core::KeyType::Rsa)},
        wrap);
    ASSERT_TRUE(pub.has_value()) << pub.error().display();
    v = view_payload(payload_of(*pub));
    EXPECT_EQ(pub->header().opcode, 0x0F);
    EXPECT_EQ(v.inputs[2], cat({entry(0, str("2\n")), kt, kAccess1, nested}));

    auto no_type = create_import_public_key_request(5, B(1, 1), {}, {});
    EXPECT_THAT(no_type, IsError(ImportPublicKeyRequestErrorKind::KeyTypeNotSpecified));
    auto secret = create_import_public_key_request(5, B(1, 1), {Attribute::of<T::KeyType>(core::KeyType::GenericSecret)}, {});
    EXPECT_EQ(secret.error().display(), "Invalid key type specified for public key import.");
    auto enc_no_type = create_import_encrypted_key_request(5, B(8, 1), {}, {}, 0);
    EXPECT_THAT(enc_no_type, IsError(ImportKeyRequestErrorKind::KeyTypeNotSpecified));
}

TEST(ImportKeys, Answers) {
    EXPECT_EQ(*process_import_public_key_response(answer(0, handle_record(0, 0x77))), 0x77u);
    EXPECT_EQ(process_import_public_key_response(answer(0, B(23, 0))).error().display(),
              "Payload is missing the response header. Payload length: 23");
    auto long_answer = process_import_encrypted_key_response(answer(0, B(25, 0)));
    ASSERT_FALSE(long_answer.has_value());
    EXPECT_EQ(long_answer.error().display(),
              "Payload parsing failed: Invalid length of slice. Expect 24 bytes, but got 25 bytes.");
    auto failed = process_import_encrypted_key_response(answer(0, handle_record(0x1F, 1)));
    EXPECT_THAT(failed, IsError(ImportKeyResponseErrorKind::FirmwareError));
}

TEST(ServerKeyCache, Requests) {
    auto update = create_server_key_cache_update_request(0x0102, {0, 3, 40}, KeyCacheOperation::SetAttribute);
    ASSERT_TRUE(update.has_value());
    const B p = payload_of(*update);
    ASSERT_EQ(p.size(), 152u);
    EXPECT_EQ(update->header().opcode, 0x15);
    EXPECT_EQ(update->header().msg_type, 4);
    EXPECT_EQ(update->header().in_len, 152);
    EXPECT_EQ(update->header().session_handle, 0u);
    EXPECT_EQ(B(p.begin(), p.begin() + 8), (B{2, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(B(p.begin() + 16, p.begin() + 20), (B{0, 0, 0, 0}));
    EXPECT_EQ(B(p.begin() + 20, p.begin() + 24), (B{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(B(p.begin() + 28, p.begin() + 32), (B{3, 0, 0, 0}));
    EXPECT_EQ(p[144], 1);

    auto tomb = create_server_key_cache_tombstone_request(1, {});
    ASSERT_TRUE(tomb.has_value());
    EXPECT_EQ(tomb->header().opcode, 0x2D);
    EXPECT_EQ(tomb->header().msg_type, 7);
    EXPECT_EQ(payload_of(*tomb)[144], 2);

    std::vector<std::uint32_t> too_many(33, 1);
    EXPECT_THAT(create_server_key_cache_tombstone_request(1, too_many),
                IsError(KeyCacheRequestErrorKind::InvalidNodeIdListParameter));
}

}  // namespace key_commands_test
}  // namespace velmora::codec
