// SP 800-108 derivation through a session on two simulated HSMs: derived keys equal
// OpenSSL's KBKDF over the same inputs for each counter and length-field width, PRF and
// fixed-input form, on both nodes; refused parameters, templates and base keys create
// nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "session/mechanisms/wrap_derive/key_import.hpp"
#include "session/mechanisms/wrap_derive/sp800_108_derive.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "session/records/key_builders.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_shape.hpp"

namespace velmora::integration {
namespace sp800_108_derive_test {

using core::Attribute;
using core::OperationMode;
using T = core::AttributeTag;
using Bytes = std::vector<std::uint8_t>;
using Prf = codec::Sp800108Prf;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;

// Gives the short text that the table in RefusalsCreateNothing compares: a family and a kind, such
// as KeyUsage/KeyFunctionNotPermitted, or a bare name such as InvalidSp800_108Data. A new error
// family in the result needs its type in this list as well.
std::string derive_shape(const session::Sp800108DeriveError& e) {
    return test_support::error_shape<core::AttributeTemplateError, core::ProviderError, core::KeyUsageError,
                                     core::DeviceError, core::SessionError>(e);
}

Bytes derive_text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// OpenSSL's KBKDF in counter mode over `fixed` (OpenSSL 3.0 offers the 32-bit counter
// only); for a shorter counter the same loop over OpenSSL's MAC: K(i) = PRF(key, [i] || fixed).
Bytes openssl_kbkdf(const char* mac, const char* digest_or_cipher, const Bytes& key, const Bytes& fixed, int counter_bits,
                    std::size_t length) {
    // HMAC is configured by a digest name and CMAC by a cipher name, so this flag decides under
    // which parameter the third argument travels.
    const bool hmac = std::string_view(mac) == "HMAC";
    const char* choice = hmac ? OSSL_KDF_PARAM_DIGEST : OSSL_KDF_PARAM_CIPHER;
    Bytes out;
    if (counter_bits != 32) {
        // The counter starts at 1 and the loop runs until enough bytes are there. With SHA-1 and a
        // length of 32, two rounds give 40 bytes, and the resize below cuts them to 32.
        for (std::uint32_t i = 1; out.size() < length; ++i) {
            Bytes block;
            // Writes the counter with its high byte first in exactly counter_bits / 8 bytes. For
            // 24 bits and i = 1 the shifts are 16, 8 and 0, which gives 00 00 01.
            for (int byte = counter_bits / 8; byte > 0; --byte) block.push_back(static_cast<std::uint8_t>(i >> (8 * (byte - 1))));
            block.insert(block.end(), fixed.begin(), fixed.end());
            // Room for the longest digest. The length actually written comes back in piece_len,
            // and just that part is appended.
            Bytes piece(EVP_MAX_MD_SIZE);
            std::size_t piece_len = 0;
            if (EVP_Q_mac(nullptr, mac, nullptr, hmac ? digest_or_cipher : nullptr, nullptr, key.data(), key.size(), block.data(),
                          block.size(), piece.data(), piece.size(), &piece_len) == nullptr) {
                return {};
            }
            out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(piece_len));
        }
        out.resize(length);
        return out;
    }
    // Switches off the length field and the zero separator that OpenSSL adds to the input by
    // default; `fixed` already holds whatever the caller wants there. The parameters keep the
    // address of this variable, so it has to live until EVP_KDF_derive returns.
    int no = 0;
    // A length of 0 for a text parameter makes OpenSSL measure the string itself. The const_casts
    // are there because the constructors take non-const pointers; the derivation just reads these
    // inputs.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, const_cast<char*>("counter"), 0),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, const_cast<char*>(mac), 0),
        OSSL_PARAM_construct_utf8_string(choice, const_cast<char*>(digest_or_cipher), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(fixed.data()), fixed.size()),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_KBKDF_USE_L, &no),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_KBKDF_USE_SEPARATOR, &no),
        OSSL_PARAM_construct_end()};
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "KBKDF", nullptr);
    // If the fetch gave null, the context is null too, and the check before EVP_KDF_derive turns
    // that into an empty result. Both free functions accept null.
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    out.resize(length);
    const bool done = ctx != nullptr && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    // A failure shows as an empty vector, which cannot equal a derived key of 32 bytes.
    if (!done) out.clear();
    return out;
}

// OpenSSL's own label and context form: label, a zero byte, context and a 32-bit length.
Bytes openssl_kbkdf_label_context(const Bytes& key, const Bytes& label, const Bytes& context, std::size_t length) {
    // The label goes in as the salt and the context as the info. Separator, length field and
    // counter width stay at OpenSSL's defaults, so this builds by itself the input that
    // label_context_fixed spells out for a 32-bit length field.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, const_cast<char*>("counter"), 0),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, const_cast<char*>("HMAC"), 0),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(label.data()), label.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(context.data()), context.size()),
        OSSL_PARAM_construct_end()};
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "KBKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    Bytes out(length);
    const bool done = ctx != nullptr && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    if (!done) out.clear();
    return out;
}

// Label, a zero byte, context and the length in bits in a field of `dkm_bits`.
Bytes label_context_fixed(const Bytes& label, const Bytes& context, std::uint64_t dkm_bits, std::size_t length) {
    Bytes fixed = label;
    fixed.push_back(0);
    fixed.insert(fixed.end(), context.begin(), context.end());
    // The length is counted in bits and written high byte first. For 32 bytes it is 256, so a
    // field of 16 bits holds 01 00 and one of 32 bits holds 00 00 01 00.
    for (std::uint64_t i = dkm_bits / 8; i > 0; --i) fixed.push_back(static_cast<std::uint8_t>((length * 8) >> (8 * (i - 1))));
    return fixed;
}

// Compares keys derived through the session with values computed on the host, reading the derived
// bytes straight from the two simulated stores. Each test calls start() first, because base_key
// and derive need the open session and the recorded login.
class Sp800108DeriveTest : public sim::testing::SimSessionSuite {
protected:
    void start() {
        // A failed assertion here leaves just this helper, before log_in touches a provider that
        // may not exist. The tests therefore wrap start() in the same macro, so that they stop as
        // well.
        ASSERT_NO_FATAL_FAILURE(start_session(sim::SimCluster::Options{.nodes = 2}));
        log_in(codec::UserType::QX_CRYPTO_USER);
    }
    // A persistent secret key with `value`, imported through the session.
    session::HsmKey base_key(OperationMode mode, const Bytes& value, bool derive = true) {
        // The import mode decides which type of key `value` becomes: a generic secret for the HMAC
        // functions, an AES key for CMAC. Passing false for `derive` makes a key that the HSM side
        // holds but that may not serve as a base key.
        auto b = session::new_attribute_template_builder(session_, mode, std::nullopt);
        for (auto a : {Attribute::of<T::Value>(core::SecretBytes(value)), Attribute::of<T::Token>(true),
                       Attribute::of<T::Derive>(derive)}) {
            EXPECT_TRUE(b.attribute_template_builder.validate_attribute(std::move(a)).has_value());
        }
        auto key = rt_.run(session::import_key(std::move(b)), kLongWait);
        EXPECT_TRUE(key.has_value()) << key.error().display();
        return std::move(*key);
    }
    std::expected<session::HsmKey, session::Sp800108DeriveError> derive(const session::HsmKey& base, Prf prf,
                                                                        codec::Sp800108Parameters parameters,
                                                                        std::optional<std::uint64_t> size = 32) {
        auto b = session::new_attribute_template_builder(session_, OperationMode::DeriveAesKey, std::nullopt);
        EXPECT_TRUE(b.attribute_template_builder.validate_attribute(Attribute::of<T::Token>(true)).has_value());
        // Without a size the template stays incomplete on purpose; the "no Size" refusal relies on
        // that. The size counts bytes, so the default of 32 matches the length the tests ask
        // OpenSSL for.
        if (size) {
            EXPECT_TRUE(b.attribute_template_builder.validate_attribute(Attribute::of<T::Size>(*size)).has_value());
        }
        return rt_.run(session::sp800_108_derive_key(std::move(b), base, prf, std::move(parameters)), kLongWait);
    }
    // Counts over both nodes, so that a key left behind on one of them shows up.
    std::size_t objects() const { return cluster_->store(0).size() + cluster_->store(1).size(); }
};

TEST_F(Sp800108DeriveTest, LabelAndContextMatchOpensslOnBothNodes) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Bytes secret(32, 0x3D);
    const auto base = base_key(OperationMode::ImportGenericSecretKey, secret);
    const Bytes label = derive_text("velmora label"), context = derive_text("context");
    // The rows cover counters of 8, 16, 24 and 32 bits and length fields of 16, 32 and 64 bits.
    // SHA-1 and SHA-224 give 20 and 28 bytes a round, so their 32-byte keys need a second round
    // and check that the counter advances. The expected length field holds 256 bits whichever
    // method the row sends.
    const struct {
        Prf prf;
        const char* digest;
        std::uint64_t counter;
        std::uint64_t dkm;
        std::uint8_t method;
    } cases[] = {
        {Prf::HmacSha256, "SHA256", 32, 32, 0}, {Prf::HmacSha256, "SHA256", 8, 16, 1}, {Prf::HmacSha1, "SHA1", 24, 64, 0},
        {Prf::HmacSha224, "SHA224", 16, 32, 0}, {Prf::HmacSha384, "SHA384", 32, 16, 0}, {Prf::HmacSha512, "SHA512", 8, 64, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.digest) + " counter " + std::to_string(c.counter) + " dkm " + std::to_string(c.dkm));
        codec::Sp800108CounterForm form{.form = c.method, .label = label, .context = context, .counter_width = c.counter,
                                        .dkm_width = c.dkm};
        auto key = derive(base, c.prf, form);
        ASSERT_TRUE(key.has_value()) << key.error().display();
        const Bytes expected = openssl_kbkdf("HMAC", c.digest, secret, label_context_fixed(label, context, c.dkm, 32),
                                             static_cast<int>(c.counter), 32);
        // Stops on an empty result from OpenSSL, so that the comparisons below are made against a
        // real value.
        ASSERT_EQ(expected.size(), 32u);
        // One handle names the derived key on both nodes, and each node's copy is read separately.
        EXPECT_EQ(cluster_->store(0).secret_bytes(key->handle()), expected);
        EXPECT_EQ(cluster_->store(1).secret_bytes(key->handle()), expected);
        // Checks the test's own encoding against OpenSSL's. Just the first row fits, since
        // openssl_kbkdf_label_context works with a 32-bit counter, a 32-bit length field and
        // SHA-256.
        if (c.counter == 32 && c.dkm == 32 && c.prf == Prf::HmacSha256) {
            EXPECT_EQ(expected, openssl_kbkdf_label_context(secret, label, context, 32)) << "OpenSSL's own encoding";
        }
    }
}

TEST_F(Sp800108DeriveTest, EncodedFixedInfoWithHmacAndAesCmac) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Bytes secret(32, 0x71);
    const Bytes aes_secret(16, 0x2B);
    const auto hmac_base = base_key(OperationMode::ImportGenericSecretKey, secret);
    const auto cmac_base = base_key(OperationMode::ImportAesKey, aes_secret);
    const Bytes fixed = derive_text("caller's own fixed input");
    {
        // The fixed input goes in as it stands, without separator or length. A 16-bit counter
        // takes the hand-written loop in openssl_kbkdf, where one SHA-512 round of 64 bytes is cut
        // to 32.
        auto key = derive(hmac_base, Prf::HmacSha512, codec::Sp800108FixedInfoForm{.fixed_info = fixed, .counter_width = 16});
        ASSERT_TRUE(key.has_value()) << key.error().display();
        EXPECT_EQ(cluster_->store(1).secret_bytes(key->handle()), openssl_kbkdf("HMAC", "SHA512", secret, fixed, 16, 32));
    }
    {
        // CMAC yields 16 bytes a round, so this key needs counters 1 and 2. The 32-bit counter
        // sends the comparison through OpenSSL's KBKDF, and the cipher name has to fit the 16-byte
        // base key.
        auto key = derive(cmac_base, Prf::AesCmac, codec::Sp800108FixedInfoForm{.fixed_info = fixed, .counter_width = 32});
        ASSERT_TRUE(key.has_value()) << key.error().display();
        EXPECT_EQ(cluster_->store(0).secret_bytes(key->handle()), openssl_kbkdf("CMAC", "AES-128-CBC", aes_secret, fixed, 32, 32));
    }
}

TEST_F(Sp800108DeriveTest, RefusalsCreateNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto base = base_key(OperationMode::ImportGenericSecretKey, Bytes(32, 0x11));
    // Differs from `base` in its Derive attribute and its value, so that the last row is refused
    // over the permission.
    const auto no_derive = base_key(OperationMode::ImportGenericSecretKey, Bytes(32, 0x12), false);
    // A key that node 1 has lost, recorded on node 0 alone: the refresh is waited for.
    const auto lost = base_key(OperationMode::ImportGenericSecretKey, Bytes(32, 0x13));
    ASSERT_TRUE(cluster_->store(1).destroy(lost.handle()));
    // The record is built by hand, with the handle of the key that survives on node 0 and that
    // node as the sole entry.
    auto lonely_record = std::make_shared<session::PersistentHsmKey>();
    lonely_record->hsm_handle = session::handle_to_bytes(lost.handle());
    lonely_record->available_nodes.insert(cluster_->node_id(0));
    const session::HsmKey lonely(lonely_record);
    // The counter and length-field widths keep the defaults of the struct; the two rows about
    // widths each change one of them.
    const codec::Sp800108CounterForm good{.label = derive_text("l"), .context = derive_text("c")};
    const struct {
        const char* name;
        const session::HsmKey* base;
        Prf prf;
        codec::Sp800108Parameters parameters;
        std::optional<std::uint64_t> size;
        std::string expected;
    } cases[] = {
        {"AES-CMAC with label and context", &base, Prf::AesCmac, good, 32, "InvalidSp800_108Data"},
        {"counter of 64 bits", &base, Prf::HmacSha256, codec::Sp800108CounterForm{.counter_width = 64}, 32,
         "InvalidSp800_108Data"},
        {"length field of 8 bits", &base, Prf::HmacSha256, codec::Sp800108CounterForm{.dkm_width = 8}, 32,
         "InvalidSp800_108Data"},
        {"no Size", &base, Prf::HmacSha256, good, std::nullopt, "Attribute/IncompleteTemplate"},
        {"base key on one node", &lonely, Prf::HmacSha256, good, 32, "KeyUsage/KeyAvailabilityCheckFailed"},
        {"base key without Derive", &no_derive, Prf::HmacSha256, good, 32, "KeyUsage/KeyFunctionNotPermitted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each row, after the base keys were imported and one copy destroyed, so
        // any difference comes from this derivation alone.
        const std::size_t before = objects();
        auto key = derive(*c.base, c.prf, c.parameters, c.size);
        // Has to stop the test, because the next line reads an error that is there only when the
        // derivation was refused.
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(derive_shape(key.error()), c.expected) << key.error().display();
        EXPECT_EQ(objects(), before);
    }
}

}  // namespace sp800_108_derive_test
}  // namespace velmora::integration
