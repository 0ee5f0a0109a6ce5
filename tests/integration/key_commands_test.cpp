// The key and object commands over the wire against the simulated HSM, through the
// end-to-end session: generating EC, RSA and AES keys, finding them (with paging),
// reading and setting attributes, reading all attributes, key information and sharing,
// public key export, key data under the internal wrapping key, import, masked objects
// (refused under a handle another object holds), deletion and tombstones.

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include "codec/attribute_commands.hpp"
#include "codec/get_all_attributes.hpp"
#include "codec/key_commands.hpp"
#include "codec/object_commands.hpp"
#include "integration/mgmt_wire_fixture.hpp"
#include "sim/handlers_keys.hpp"
#include "sim/object_store.hpp"
#include "support/error_matchers.hpp"

namespace velmora::integration {
namespace key_commands_test {

using test_support::IsError;

using core::Attribute;
using FK = core::FirmwareErrorKind;
using T = core::AttributeTag;
using secret_alloc::SecretVec;

// The curve is chosen by the value of the EcParams attribute, so these bytes go into the public
// template as they stand. GetAllAttributesCompletesKeys compares the attribute read back with
// kP256 byte for byte.
const Bytes kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Bytes kP384 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
const Bytes kP521 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};

// Unwraps a result or throws its display text, which GoogleTest reports as a failure of the
// running test. Throwing lets helpers that return a value stop a test, since the ASSERT macros
// work only in functions returning void. A test that expects a refusal must keep the std::expected
// itself instead of passing it through here.
template <class V, class E>
V ok(std::expected<V, E> r) {
    if (!r) throw std::runtime_error(r.error().display());
    return std::move(*r);
}

// Sends commands through the session and handlers while keeping the handlers' object store within
// reach, so a test can compare what the wire answered with what the simulated HSM holds.
class KeyCommands : public MgmtWireTest {
protected:
    void SetUp() override {
        // The base set-up has to come first, because install below dereferences sim_, which the
        // base fixture provides.
        MgmtWireTest::SetUp();
        keys_ = std::make_unique<sim::KeyHandlers>(store_);
        keys_->install(*sim_);
    }

    // The curve stands in the public template alone, while the label goes on both halves. A search
    // by label therefore finds two objects, unless the class is given too or one half has been
    // deleted.
    codec::KeyPairHandles ec_pair(const Bytes& curve, const std::string& label) {
        std::vector<Attribute> pub = {Attribute::of<T::ObjectClass>(core::ObjectClass::PublicKey),
                                      Attribute::of<T::KeyType>(core::KeyType::Ec), Attribute::of<T::EcParams>(curve),
                                      Attribute::of<T::Label>(label), Attribute::of<T::Verify>(true)};
        std::vector<Attribute> priv = {Attribute::of<T::ObjectClass>(core::ObjectClass::PrivateKey),
                                       Attribute::of<T::KeyType>(core::KeyType::Ec), Attribute::of<T::Label>(label),
                                       Attribute::of<T::Sign>(true)};
        auto req = ok(codec::create_generate_key_pair_request(session_, core::KeyType::Ec, pub, {}, priv, {}, std::nullopt));
        return ok(codec::process_generate_key_pair_response(secure(req)));
    }
    // The exponent bytes are big-endian: 1, 0, 1 is 65536 + 0 + 1 = 65537. ModulusBits is given
    // for the public half only, so a test that reads it from the private key sees a value this
    // template did not supply.
    codec::KeyPairHandles rsa_pair(const std::string& label) {
        std::vector<Attribute> pub = {Attribute::of<T::ObjectClass>(core::ObjectClass::PublicKey),
                                      Attribute::of<T::KeyType>(core::KeyType::Rsa), Attribute::of<T::ModulusBits>(2048),
                                      Attribute::of<T::PublicExponent>(core::BigEndianUnsignedBigInteger::from_vec({1, 0, 1})),
                                      Attribute::of<T::Label>(label)};
        std::vector<Attribute> priv = {Attribute::of<T::ObjectClass>(core::ObjectClass::PrivateKey),
                                       Attribute::of<T::KeyType>(core::KeyType::Rsa), Attribute::of<T::Label>(label)};
        auto req = ok(codec::create_generate_key_pair_request(session_, core::KeyType::Rsa, pub, {}, priv, {}, std::nullopt));
        return ok(codec::process_generate_key_pair_response(secure(req)));
    }
    // Size counts bytes, so 32 makes a 256-bit key. Extractable is set so that
    // ReadAndSetAttributes can read back a true value after asking with false.
    std::uint64_t aes_key(const std::string& label) {
        std::vector<Attribute> attrs = {Attribute::of<T::ObjectClass>(core::ObjectClass::SecretKey),
                                        Attribute::of<T::KeyType>(core::KeyType::Aes), Attribute::of<T::Size>(32),
                                        Attribute::of<T::Label>(label), Attribute::of<T::Extractable>(true)};
        auto req = ok(codec::create_generate_symmetric_key_request(session_, attrs, {}, std::nullopt));
        return ok(codec::process_generate_symmetric_key_response(secure(req)));
    }

    // Every handle matching the attributes, `page` at a time; the next start index is the
    // count collected so far, and a page that is not full is the last.
    std::vector<std::uint64_t> find(const std::vector<Attribute>& attrs, std::uint64_t page, std::size_t* pages) {
        std::vector<std::uint64_t> all;
        // With six matches and a page of 4, the first request starts at 0 and brings 4 handles,
        // the second starts at 4 and brings 2, which ends the search with *pages at 2. Eight
        // matches would take a third, empty page, because a full page never counts as the last.
        // The page must be above zero, or the size test could never end the loop.
        for (*pages = 1;; ++*pages) {
            auto req = ok(codec::create_find_objects_request(session_, static_cast<std::uint32_t>(all.size()), attrs, {},
                                                             page));
            const auto found = ok(codec::process_find_objects_response(secure(req), page));
            all.insert(all.end(), found.begin(), found.end());
            if (found.size() < page) return all;
        }
    }

    // A refusal in the answer is returned for the caller to examine, whereas a failure to build
    // the request throws through ok. The answer is turned into a secret response before it is
    // parsed, as an attribute value may be key material.
    std::expected<secret_alloc::SecretVec, codec::GetAttributeResponseError> get_attribute(std::uint64_t handle,
                                                                                            const Attribute& kind) {
        return codec::process_get_attribute_response(
            marshaling::to_secret_response(secure(ok(codec::create_get_attribute_request(session_, handle, kind)))));
    }
    // The value inside kind is not an expectation: kind says which attribute to ask for and how to
    // decode the bytes. Tests pass a value that differs from the one they expect, such as Aes for
    // an RSA key, so that a match cannot come from the argument.
    Attribute read(std::uint64_t handle, const Attribute& kind) {
        return ok(codec::decode_attribute_value(kind, ok(get_attribute(handle, kind)).as_slice()));
    }

    // Takes two round trips: the first asks for the size alone, the second offers an area of that
    // size and gets the attributes. Each std::get insists on the kind of answer its request should
    // bring, and throws if, say, the second answer is a size again.
    codec::AllAttributes all_attributes(std::uint64_t handle) {
        auto size_req = ok(codec::create_get_all_attributes_request(session_, handle, false, 0));
        const auto size = std::get<std::uint32_t>(ok(codec::process_get_all_attributes_response(secure(size_req))));
        auto req = ok(codec::create_get_all_attributes_request(session_, handle, true, size));
        return std::get<codec::AllAttributes>(ok(codec::process_get_all_attributes_response(secure(req))));
    }

    // Declared before keys_, which is built from it, so that on destruction the handlers go first
    // and the store after them.
    sim::ObjectStore store_;
    std::unique_ptr<sim::KeyHandlers> keys_;
};

// The reference points into the argument, so the AllAttributes object must be a named one that
// outlives its use. An entry that has the tag but no value is passed over, and counts as missing
// if no other entry matches.
const Attribute& value_of(const codec::AllAttributes& all, T tag) {
    for (const auto& e : all.attributes) {
        if (e.tag == tag && e.value) return *e.value;
    }
    throw std::runtime_error("attribute missing");
}

TEST_F(KeyCommands, GenerateFindAndListKeys) {
    // The order of creation matters: the searches and listings below are compared with the handles
    // in this order, the public half of each pair before the private one.
    const auto p256 = ec_pair(kP256, "ec-256");
    const auto p384 = ec_pair(kP384, "ec-384");
    const auto p521 = ec_pair(kP521, "ec-521");
    const auto rsa = rsa_pair("rsa-2048");
    const auto aes = aes_key("aes-256");

    // The pair answer names the public key at offset 16 and the private key at 24.
    EXPECT_EQ(store_.object(p256.public_key)->object_class, sim::kClassPublicKey);
    EXPECT_EQ(store_.object(p256.private_key)->object_class, sim::kClassPrivateKey);
    EXPECT_EQ(store_.object(rsa.private_key)->key_type, sim::kKeyTypeRsa);
    EXPECT_EQ(store_.secret_bytes(aes)->size(), 32u);
    EXPECT_EQ(EVP_PKEY_get_bits(store_.evp_pkey(p521.private_key).get()), 521);

    std::size_t pages = 0;
    const auto ec_keys = find({Attribute::of<T::KeyType>(core::KeyType::Ec)}, 4, &pages);
    EXPECT_EQ(ec_keys, (std::vector<std::uint64_t>{p256.public_key, p256.private_key, p384.public_key,
                                                   p384.private_key, p521.public_key, p521.private_key}));
    EXPECT_EQ(pages, 2u);
    // Both attributes must match. The label alone would also bring the public half of the pair,
    // and the class narrows the result to one handle. A page of 1100 is far from full, so one
    // request is enough.
    const auto by_label = find({Attribute::of<T::Label>("rsa-2048"), Attribute::of<T::ObjectClass>(core::ObjectClass::PrivateKey)},
                               1100, &pages);
    EXPECT_EQ(by_label, std::vector<std::uint64_t>{rsa.private_key});
    // A search without a match is a successful answer with no handles, not an error; ok would
    // throw on an error.
    EXPECT_TRUE(find({Attribute::of<T::Label>("none")}, 1100, &pages).empty());

    const auto all = ok(codec::process_find_all_keys_response(secure(ok(codec::create_find_all_keys_request(session_, 0)))));
    // Three EC pairs, one RSA pair and one AES key: 6 + 2 + 1 = 9 handles.
    EXPECT_EQ(all.size(), 9u);
    // The start index counts handles to skip. Seven passes over the six EC handles and the RSA
    // public key, which leaves the last two.
    const auto rest = ok(codec::process_find_all_keys_response(secure(ok(codec::create_find_all_keys_request(session_, 7)))));
    EXPECT_EQ(rest, (std::vector<std::uint64_t>{rsa.private_key, aes}));
    EXPECT_EQ(keys_->malformed_requests(), 0u);
}

TEST_F(KeyCommands, ReadAndSetAttributes) {
    const auto rsa = rsa_pair("signing");
    const auto aes = aes_key("wrapping");

    EXPECT_EQ(read(rsa.private_key, Attribute::of<T::KeyType>(core::KeyType::Aes)),
              Attribute::of<T::KeyType>(core::KeyType::Rsa));
    EXPECT_EQ(read(rsa.public_key, Attribute::of<T::ModulusBits>(0)), Attribute::of<T::ModulusBits>(2048));
    EXPECT_EQ(read(rsa.public_key, Attribute::of<T::Label>("")), Attribute::of<T::Label>("signing"));
    EXPECT_EQ(read(aes, Attribute::of<T::Extractable>(false)), Attribute::of<T::Extractable>(true));
    EXPECT_EQ(read(aes, Attribute::of<T::Size>(0)), Attribute::of<T::Size>(32));

    // Returns the result unopened, so that one helper serves both the accepted changes and the
    // refused one.
    auto set = [&](std::uint64_t h, Attribute a) {
        return codec::process_set_attribute_response(secure(ok(codec::create_set_attribute_request(session_, h, std::move(a)))));
    };
    ASSERT_TRUE(set(aes, Attribute::of<T::Label>("renamed")));
    EXPECT_EQ(read(aes, Attribute::of<T::Label>("")), Attribute::of<T::Label>("renamed"));
    ASSERT_TRUE(set(aes, Attribute::of<T::Token>(true)));
    EXPECT_EQ(read(aes, Attribute::of<T::Token>(false)), Attribute::of<T::Token>(true));
    // Label and Token could be changed after generation, but the key type cannot: the HSM refuses
    // it with an error kind of its own.
    const auto read_only = set(aes, Attribute::of<T::KeyType>(core::KeyType::Des3));
    EXPECT_THAT(read_only, IsError(FK::AttributeReadOnly));

    // A check value longer than the 8-byte area offered for it: the HSM says the area is too small.
    ASSERT_TRUE(set(aes, Attribute::of<T::CheckValue>(Bytes(10, 0xCC))));
    const auto too_small = get_attribute(aes, Attribute::of<T::CheckValue>({}));
    EXPECT_THAT(too_small, IsError(codec::GetAttributeResponseErrorKind::DataBufferTooSmall));
    // An attribute the key does not have and a handle that names no object both come back as
    // FirmwareError, while the short area above has its own kind.
    const auto missing = get_attribute(aes, Attribute::of<T::Modulus>({}));
    EXPECT_THAT(missing, IsError(codec::GetAttributeResponseErrorKind::FirmwareError));
    const auto unknown = get_attribute(0x7777, Attribute::of<T::Token>(false));
    EXPECT_THAT(unknown, IsError(codec::GetAttributeResponseErrorKind::FirmwareError));
}

TEST_F(KeyCommands, GetAllAttributesCompletesKeys) {
    const auto ec = ec_pair(kP256, "ec");
    const auto rsa = rsa_pair("rsa");
    const auto aes = aes_key("aes");

    const auto ec_all = all_attributes(ec.public_key);
    EXPECT_EQ(value_of(ec_all, T::EcParams), Attribute::of<T::EcParams>(kP256));
    // The HSM reports the raw point; the reader gives it DER-encoded, as get attribute does.
    EXPECT_EQ(value_of(ec_all, T::EcPoint), read(ec.public_key, Attribute::of<T::EcPoint>({})));
    EXPECT_EQ(value_of(ec_all, T::Label), Attribute::of<T::Label>("ec"));
    EXPECT_EQ(value_of(ec_all, T::ObjectClass), Attribute::of<T::ObjectClass>(core::ObjectClass::PublicKey));
    EXPECT_EQ(ec_all.not_converted, 1u);  // the EcParams record itself

    const auto rsa_all = all_attributes(rsa.private_key);
    // The private template in rsa_pair names neither ModulusBits nor Sensitive, so these values
    // were filled in after the request was sent.
    EXPECT_EQ(value_of(rsa_all, T::ModulusBits), Attribute::of<T::ModulusBits>(2048));
    const auto modulus = std::get<core::BigEndianUnsignedBigInteger>(value_of(rsa_all, T::Modulus).value());
    // A 2048-bit modulus takes 2048 / 8 = 256 bytes, so no leading sign byte is kept.
    EXPECT_EQ(modulus.size(), 256u);
    EXPECT_EQ(value_of(rsa_all, T::Sensitive), Attribute::of<T::Sensitive>(true));

    const auto aes_all = all_attributes(aes);
    EXPECT_EQ(value_of(aes_all, T::KeyType), Attribute::of<T::KeyType>(core::KeyType::Aes));
    EXPECT_EQ(value_of(aes_all, T::Size), Attribute::of<T::Size>(32));

    // Too small an area: the HSM answers with the size it needs.
    auto small = ok(codec::create_get_all_attributes_request(session_, aes, true, 8));
    // This is a successful answer holding the other alternative of the variant, so ok does not
    // throw and the caller has to look at which one it got.
    const auto again = ok(codec::process_get_all_attributes_response(secure(small)));
    ASSERT_TRUE(std::holds_alternative<std::uint32_t>(again));
    EXPECT_GT(std::get<std::uint32_t>(again), 8u);
}

TEST_F(KeyCommands, KeyInformationSharingExportAndHash) {
    const auto ec = ec_pair(kP256, "shared");
    // One command does both jobs: the flag decides whether the listed users gain the key or lose
    // it.
    auto share = [&](std::vector<std::uint16_t> users, bool unshare) {
        return codec::process_share_key_response(
            secure(ok(codec::create_share_key_request(session_, ec.private_key, std::move(users), unshare))));
    };
    ASSERT_TRUE(share({3, 5}, false));
    auto info = ok(codec::process_get_key_info_response(secure(ok(codec::create_get_key_info_request(session_, ec.private_key)))));
    EXPECT_EQ(info.shared_users, (std::vector<std::uint16_t>{3, 5}));
    // Unsharing takes away just the users it lists: {3, 5} without 3 leaves {5}.
    ASSERT_TRUE(share({3}, true));
    info = ok(codec::process_get_key_info_response(secure(ok(codec::create_get_key_info_request(session_, ec.private_key)))));
    EXPECT_EQ(info.shared_users, (std::vector<std::uint16_t>{5}));

    // The exported public key, an uncompressed point, verifies a signature made with the
    // HSM's private key.
    Bytes point = ok(codec::process_export_public_key_response(
        secure(ok(codec::create_export_public_key_request(ec.public_key, session_)))));
    // An uncompressed P-256 point is the marker byte 0x04 and two 32-byte coordinates: 1 + 32 + 32
    // = 65.
    ASSERT_EQ(point.size(), 65u);
    EXPECT_EQ(point.front(), 0x04);
    // A writable array, because the OpenSSL constructor takes a non-const char pointer. The length
    // 0 passed with it below makes OpenSSL measure the string itself.
    char group[] = "prime256v1";
    // The parameters point at group and point without copying them, so both must stay alive and
    // unchanged until EVP_PKEY_fromdata has run.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* exported = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(from), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(from, &exported, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)), 1);
    EVP_PKEY_CTX_free(from);
    const Bytes message = {1, 2, 3};
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t sig_len = 0;
    // The signature is made with the key taken straight from the store, not through a command, so
    // the exported point is checked against the HSM's own key. The digest context takes its own
    // reference to that key.
    ASSERT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, store_.evp_pkey(ec.private_key).get()), 1);
    // With no output buffer, the call reports only the largest size a signature may have.
    ASSERT_EQ(EVP_DigestSign(md, nullptr, &sig_len, message.data(), message.size()), 1);
    Bytes sig(sig_len);
    ASSERT_EQ(EVP_DigestSign(md, sig.data(), &sig_len, message.data(), message.size()), 1);
    // An ECDSA signature in DER varies in length, and the second call sets sig_len to the bytes
    // really written. Without the cut, the leftover bytes at the end would make the verification
    // fail.
    sig.resize(sig_len);
    // The context still holds the signing state and key, which have to go before it is set up for
    // verifying.
    EVP_MD_CTX_reset(md);
    ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, exported), 1);
    EXPECT_EQ(EVP_DigestVerify(md, sig.data(), sig.size(), message.data(), message.size()), 1);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(exported);

    const auto hash = ok(codec::process_get_single_key_hash_response(
        secure(ok(codec::create_get_single_key_hash_request(session_, ec.public_key)))));
    EXPECT_NE(hash, (std::array<std::uint8_t, 32>{}));
}

TEST_F(KeyCommands, KeyDataImportAndMaskedObjects) {
    const Bytes key_bytes(32, 0x3C);
    const Bytes wrapped = ok(codec::process_key_data_encryption_response(
        secure(ok(codec::create_key_data_encryption_request(session_, SecretVec::copy_of(key_bytes))))));
    // The padding is added even though 32 is already a multiple of 8, so it costs a whole block:
    // 32 + 8 + 8 = 48.
    EXPECT_EQ(wrapped.size(), 48u);  // 32 key bytes, 8 of padding, 8 of the wrap
    const SecretVec plain = ok(codec::process_key_data_decryption_response(
        marshaling::to_secret_response(secure(ok(codec::create_key_data_decryption_request(wrapped, session_))))));
    EXPECT_EQ(Bytes(plain.as_slice().begin(), plain.as_slice().end()), key_bytes);

    const std::vector<Attribute> attrs = {Attribute::of<T::ObjectClass>(core::ObjectClass::SecretKey),
                                          Attribute::of<T::KeyType>(core::KeyType::Aes),
                                          Attribute::of<T::Label>("imported")};
    const auto imported = ok(codec::process_import_encrypted_key_response(
        secure(ok(codec::create_import_encrypted_key_request(session_, wrapped, attrs, {}, 0)))));
    // The template gave no Size, so the length as well as the bytes came from the wrapped data.
    EXPECT_EQ(*store_.secret_bytes(imported), key_bytes);
    EXPECT_EQ(read(imported, Attribute::of<T::Label>("")), Attribute::of<T::Label>("imported"));

    // A public key brought in from its DER form.
    const auto rsa = rsa_pair("source");
    const Bytes rsa_der = sim::public_key_der(store_.evp_pkey(rsa.public_key).get());
    const auto pub = ok(codec::process_import_public_key_response(secure(ok(codec::create_import_public_key_request(
        session_, rsa_der,
        {Attribute::of<T::ObjectClass>(core::ObjectClass::PublicKey), Attribute::of<T::KeyType>(core::KeyType::Rsa)},
        {})))));
    // The template carried only class and type, so the modulus length was worked out from the DER
    // bytes.
    EXPECT_EQ(read(pub, Attribute::of<T::ModulusBits>(0)), Attribute::of<T::ModulusBits>(2048));

    // A masked object taken out, the key deleted, then put back under its handle.
    const Bytes blob = ok(codec::process_extract_masked_object_response(
        secure(ok(codec::create_extract_masked_object_request(session_, imported, false)))));
    EXPECT_EQ(blob.size() % 16, 8u);
    // The deletion is what gives the insertion something to prove. While the handle still holds
    // this key, an insertion succeeds and changes nothing, so the final comparison would pass
    // without any restore.
    ASSERT_TRUE(codec::process_delete_object_response(secure(ok(codec::create_delete_object_request(session_, imported)))));
    EXPECT_FALSE(store_.object(imported).has_value());
    ASSERT_TRUE(codec::process_insert_masked_object_response(
        secure(ok(codec::create_insert_masked_object_basic_request(session_, imported, blob)))));
    EXPECT_EQ(*store_.secret_bytes(imported), key_bytes);
}

// An encrypted import brings its key material in the encrypted data alone: a template that
// carries the value or a private component beside it is refused, and no key appears.
TEST_F(KeyCommands, AnEncryptedImportRefusesKeyMaterialInItsTemplate) {
    const auto encrypted = [&](const Bytes& key_data) {
        return ok(codec::process_key_data_encryption_response(
            secure(ok(codec::create_key_data_encryption_request(session_, SecretVec::copy_of(key_data))))));
    };
    const Bytes wrapped_aes = encrypted(Bytes(32, 0x3C));
    // Made by OpenSSL in the test itself and not by a command, so the key is not in the store and
    // does not affect the sizes compared below.
    EVP_PKEY* rsa = EVP_RSA_gen(2048);
    ASSERT_NE(rsa, nullptr);
    Bytes rsa_der(static_cast<std::size_t>(i2d_PrivateKey(rsa, nullptr)));
    // The first i2d call measures and the second writes, moving the pointer it is given past the
    // end of the output. It therefore gets a separate variable.
    unsigned char* out = rsa_der.data();
    i2d_PrivateKey(rsa, &out);
    EVP_PKEY_free(rsa);
    const Bytes wrapped_rsa = encrypted(rsa_der);
    // One filler serves for each tag. It is not taken from either wrapped key.
    const core::SecretBytes part(Bytes(16, 0x5D));
    // The third attribute is the only thing that varies. The accepted imports at the end use the
    // same two helpers with a label in its place, which ties the refusals to the key material and
    // not to the rest of the template.
    const auto secret_key = [](Attribute material) {
        return std::vector<Attribute>{Attribute::of<T::ObjectClass>(core::ObjectClass::SecretKey),
                                      Attribute::of<T::KeyType>(core::KeyType::Aes), std::move(material)};
    };
    const auto rsa_private = [](Attribute material) {
        return std::vector<Attribute>{Attribute::of<T::ObjectClass>(core::ObjectClass::PrivateKey),
                                      Attribute::of<T::KeyType>(core::KeyType::Rsa), std::move(material)};
    };
    const struct {
        const char* name;
        // A reference, so the wrapped buffers above must outlive the table; the attributes are
        // held by value.
        const Bytes& wrapped;
        std::vector<Attribute> attrs;
    } cases[] = {
        {"value", wrapped_aes, secret_key(Attribute::of<T::Value>(part))},
        {"private exponent", wrapped_rsa, rsa_private(Attribute::of<T::PrivateExponent>(part))},
        {"first prime", wrapped_rsa, rsa_private(Attribute::of<T::Prime1>(part))},
        {"second prime", wrapped_rsa, rsa_private(Attribute::of<T::Prime2>(part))},
        {"first exponent", wrapped_rsa, rsa_private(Attribute::of<T::Exponent1>(part))},
        {"second exponent", wrapped_rsa, rsa_private(Attribute::of<T::Exponent2>(part))},
        {"coefficient", wrapped_rsa, rsa_private(Attribute::of<T::Coefficient>(part))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, so a key left behind by one case fails that case and not the
        // ones after it.
        const std::size_t before = store_.size();
        const auto refused = codec::process_import_encrypted_key_response(
            secure(ok(codec::create_import_encrypted_key_request(session_, c.wrapped, c.attrs, {}, 0))));
        // The import error is only the outer layer. The matcher also opens the firmware error
        // inside it, so a refusal for some other reason does not pass.
        EXPECT_THAT(refused, IsError(codec::ImportKeyResponseErrorKind::FirmwareError,
                                     test_support::HasBlock<core::FirmwareError>(IsError(FK::TemplateInconsistent))));
        EXPECT_EQ(store_.size(), before);
    }
    // The same keys without their material beside it import.
    EXPECT_TRUE(codec::process_import_encrypted_key_response(secure(
        ok(codec::create_import_encrypted_key_request(session_, wrapped_aes, secret_key(Attribute::of<T::Label>("aes")), {}, 0)))));
    EXPECT_TRUE(codec::process_import_encrypted_key_response(secure(
        ok(codec::create_import_encrypted_key_request(session_, wrapped_rsa, rsa_private(Attribute::of<T::Label>("rsa")), {}, 0)))));
}

// A masked object recreates its key under its handle: a free handle takes it, the handle
// that already holds that key keeps it as it is, and a handle another object holds refuses
// it and keeps that object.
TEST_F(KeyCommands, AMaskedObjectGoesUnderAFreeHandleOrItsOwnKeysOnly) {
    const auto masked = aes_key("masked");
    const auto other = aes_key("other");
    const auto pair = ec_pair(kP256, "pair");
    // Copies taken before any insertion, to show afterwards that neither key was overwritten.
    const Bytes masked_value = *store_.secret_bytes(masked);
    const Bytes other_value = *store_.secret_bytes(other);
    const Bytes blob = ok(codec::process_extract_masked_object_response(
        secure(ok(codec::create_extract_masked_object_request(session_, masked, false)))));
    const auto insert = [&](std::uint64_t handle) {
        return codec::process_insert_masked_object_response(
            secure(ok(codec::create_insert_masked_object_basic_request(session_, handle, blob))));
    };
    // One for each AES key and two for the pair, 4 in all; the counts below are measured against
    // this.
    const std::size_t objects = store_.size();

    // Covers a handle held by an object of the same class and type as the masked key, and one held
    // by an object of another class.
    for (const std::uint64_t taken : {other, pair.private_key}) {
        SCOPED_TRACE(taken);
        const auto refused = insert(taken);
        ASSERT_THAT(refused, IsError(FK::UnMappedErrorCode));
        // UnMappedErrorCode does not say which status arrived, so the raw code is compared as
        // well.
        EXPECT_EQ(refused.error().code(), sim::kStatusRestoreInvalidKeyHandle);
        EXPECT_EQ(store_.size(), objects) << "no copy elsewhere";
    }
    EXPECT_EQ(*store_.secret_bytes(other), other_value);
    EXPECT_EQ(store_.object(pair.private_key)->object_class, sim::kClassPrivateKey);

    EXPECT_TRUE(insert(masked).has_value());
    EXPECT_EQ(store_.size(), objects);
    EXPECT_EQ(*store_.secret_bytes(masked), masked_value);

    // The pair was made last, so the handle after its private key should be unused. The assertion
    // below checks that before the insertion relies on it.
    const std::uint64_t free_handle = pair.private_key + 1;
    ASSERT_FALSE(store_.object(free_handle).has_value());
    EXPECT_TRUE(insert(free_handle).has_value());
    // The original was not deleted, so the same key value now stands under two handles.
    EXPECT_EQ(store_.size(), objects + 1);
    EXPECT_EQ(*store_.secret_bytes(free_handle), masked_value);
}

TEST_F(KeyCommands, DeleteAndTombstone) {
    const auto ec = ec_pair(kP256, "doomed");
    const auto aes = aes_key("doomed-too");
    ASSERT_TRUE(codec::process_delete_object_response(secure(ok(codec::create_delete_object_request(session_, ec.private_key)))));
    // Deleting is not repeatable: the second request finds no object and is refused.
    const auto again = codec::process_delete_object_response(secure(ok(codec::create_delete_object_request(session_, ec.private_key))));
    EXPECT_THAT(again, IsError(FK::InvalidObject));
    ASSERT_TRUE(codec::process_tombstone_object_response(secure(ok(codec::create_tombstone_object_request(session_, aes)))));
    std::size_t pages = 0;
    EXPECT_EQ(find({Attribute::of<T::Label>("doomed")}, 1100, &pages), std::vector<std::uint64_t>{ec.public_key});
    // Of the three objects made, the deletion took the private key and the tombstone the AES key,
    // 3 - 2 = 1. The public half stays, since the halves of a pair are separate objects.
    EXPECT_EQ(store_.size(), 1u);
}

}  // namespace key_commands_test
}  // namespace velmora::integration
