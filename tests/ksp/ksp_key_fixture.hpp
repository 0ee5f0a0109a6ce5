/*
 * Turns key kinds and names into generated key pairs, key files and open key handles, and reads
 * back what the exports and the context hold for them. Pairs and records are reached directly
 * through KspContext with the suite's provider handle, while opening keys and reading properties
 * goes through the exports, so a test can compare the two sides. The helpers that use the provider
 * handle need SetUp to have run. A failed check inside a helper marks the test failed but does not
 * end the test body.
 */
#pragma once
// Keys for the key export tests: a provider handle opened at the start, key pairs made
// through the provider session's key-pair builders (Id and Label the key name, token
// objects), key files written with the key file store, and small wrappers around the
// exports that fail the test when a call does not succeed.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/key_files.hpp"
#include "common/runtime.hpp"
#include "encoding/ec_curve.hpp"
#include "ksp/ksp_context.hpp"
#include "ksp_fixture.hpp"
#include "session/keys/key_errors.hpp"
#include "session/keys/key_pair_generation.hpp"
#include "utils/utf16.hpp"

namespace velmora::ksp::testing {

enum class KeyKind { Rsa2048, P256, P384, P521 };

class KspKeySuite : public KspSuite {
protected:
    // The base SetUp comes first because it exports the configuration path and credentials that
    // opening a provider needs. The fatal assertion here keeps the test body from running with a
    // zero handle; TearDown still runs.
    void SetUp() override {
        KspSuite::SetUp();
        provider_ = open_provider();
        ASSERT_NE(provider_, 0u);
    }

    [[nodiscard]] std::shared_ptr<session::ProviderSession> provider_session() const {
        auto s = KspContext::instance().get_session(provider_);
        EXPECT_TRUE(s.has_value());
        return s ? *s : nullptr;
    }

    // A token key pair whose halves carry `id` (the key name) as Id and Label.
    session::GeneratedKeyPair make_pair(KeyKind kind, std::string_view id) {
        using core::Attribute;
        using T = core::AttributeTag;
        auto session = provider_session();
        auto builder = kind == KeyKind::Rsa2048 ? session->rsa_key_pair_builder(std::nullopt)
                                                : session->ec_key_pair_builder(std::nullopt);
        const std::vector<std::uint8_t> name(id.begin(), id.end());
        auto add = [](session::ProviderAttributeTemplateBuilder& t, Attribute a) {
            const auto added = t.validate_attribute(a);
            // The streamed message is evaluated only when the check fails, so error() is not
            // called on an accepted attribute.
            EXPECT_TRUE(added.has_value()) << a.debug() << ": " << added.error().display();
        };
        auto& pub = builder.public_attributes_template();
        auto& priv = builder.private_attributes_template();
        for (auto* t : {&pub, &priv}) {
            add(*t, Attribute::of<T::Id>(name));
            add(*t, Attribute::of<T::Label>(std::string(id)));
            add(*t, Attribute::of<T::Token>(true));
        }
        if (kind == KeyKind::Rsa2048) {
            add(pub, Attribute::of<T::ModulusBits>(2048u));
            // The bytes are big-endian: 1, 0, 1 is 0x010001, or 65537.
            add(pub, Attribute::of<T::PublicExponent>(core::BigEndianUnsignedBigInteger::from_vec({1, 0, 1})));
        } else {
            const auto curve = kind == KeyKind::P256   ? encoding::CurveId::Prime256v1
                               : kind == KeyKind::P384 ? encoding::CurveId::Secp384r1
                                                       : encoding::CurveId::Secp521r1;
            // An EC public template names its curve by the DER-encoded object identifier, where
            // the RSA one gives modulus size and exponent.
            const auto oid = encoding::curve_oid_der(curve);
            add(pub, Attribute::of<T::EcParams>(std::vector<std::uint8_t>(oid.begin(), oid.end())));
        }
        add(pub, Attribute::of<T::Verify>(true));
        add(priv, Attribute::of<T::Sign>(true));
        // Set for both kinds, true for RSA and explicitly false for EC.
        add(priv, Attribute::of<T::Decrypt>(kind == KeyKind::Rsa2048));
        add(priv, Attribute::of<T::Extractable>(false));
        auto pair = common::block_on([&] { return generate(std::move(builder)); });
        EXPECT_TRUE(pair.has_value() && pair->has_value());
        EXPECT_TRUE((**pair).has_value()) << (**pair).error().display();
        // Three layers come off here: the blocking entry's own result, the optional that
        // generate() adds, and the expected holding the pair or its creation error.
        return std::move(***pair);
    }

    // Generation's answer in a form the blocking entry can carry.
    static boost::asio::awaitable<std::optional<std::expected<session::GeneratedKeyPair, session::KeyPairCreationError>>>
    generate(session::ProviderKeyPairBuilder builder) {
        co_return co_await session::generate_key_pair(std::move(builder));
    }

    static std::vector<std::uint8_t> handle_bytes(const session::HsmKey& key) {
        const auto b = session::handle_to_bytes(key.handle());
        return {b.begin(), b.end()};
    }

    // The key file of `file_name`, naming the two handles as given.
    static void write_key_file(std::string_view file_name, std::vector<std::uint8_t> private_handle,
                               std::vector<std::uint8_t> public_handle) {
        // One name serves twice, as the name stored in the data and as the source of the file's
        // path, so the two cannot drift apart.
        const common::KeyData data{std::string(file_name), std::move(private_handle), std::move(public_handle)};
        auto path = common::build_key_file_path(file_name);
        ASSERT_TRUE(path.has_value());
        auto bytes = common::encode_key_file(data);
        ASSERT_TRUE(bytes.has_value());
        ASSERT_TRUE(common::write_key_file(*path, *bytes, common::WriteMode::Replace).has_value());
    }
    static void write_key_file(std::string_view file_name, const session::GeneratedKeyPair& pair) {
        write_key_file(file_name, handle_bytes(pair.private_key), handle_bytes(pair.public_key));
    }

    // Returns the status unchecked, so a test can expect a failure. A provider of 0 selects the
    // suite's own handle and so cannot itself be passed to the export.
    SECURITY_STATUS open_key(std::u16string_view name, NCRYPT_KEY_HANDLE* key, NCRYPT_PROV_HANDLE provider = 0) {
        // A string view need not end in a null, but the export takes a null-terminated name, hence
        // the copy.
        const std::u16string text(name);
        return VelmoraKspOpenKey(provider != 0 ? provider : provider_, key, text.c_str(), 0, 0);
    }
    NCRYPT_KEY_HANDLE opened(std::u16string_view name) {
        NCRYPT_KEY_HANDLE key = 0;
        EXPECT_EQ(open_key(name, &key), platform::ERROR_SUCCESS) << "VelmoraKspOpenKey";
        return key;
    }

    // The record behind a key handle, read under its lock.
    FinalizedKey finalized(NCRYPT_KEY_HANDLE key) {
        auto record = KspContext::instance().get_key(provider_, key);
        EXPECT_TRUE(record.has_value() && *record != nullptr);
        if (!record || *record == nullptr) return {};
        // The returned copy is made before the lock is released, so the caller can read it without
        // holding the mutex.
        std::shared_lock lock((*record)->mutex);
        // Null when the record holds another state than a finalized key; the test then fails and
        // gets an empty FinalizedKey.
        const auto* f = std::get_if<FinalizedKey>(&(*record)->key);
        EXPECT_NE(f, nullptr);
        return f != nullptr ? *f : FinalizedKey{};
    }

    // A property's bytes through the export (size query first).
    std::vector<std::uint8_t> property(NCRYPT_KEY_HANDLE key, const char16_t* name) {
        DWORD size = 0;
        EXPECT_EQ(VelmoraKspGetKeyProperty(provider_, key, name, nullptr, 0, &size, 0), platform::ERROR_SUCCESS);
        std::vector<std::uint8_t> out(size);
        DWORD written = 0;
        EXPECT_EQ(VelmoraKspGetKeyProperty(provider_, key, name, out.data(), size, &written, 0), platform::ERROR_SUCCESS);
        EXPECT_EQ(written, size);
        return out;
    }
    // UTF-16 text as little-endian bytes with a two-byte terminator: u"A" gives 41 00 00 00 in
    // hex.
    static std::vector<std::uint8_t> wide_bytes(std::u16string_view text) {
        std::vector<std::uint8_t> out;
        for (char16_t c : text) {
            out.push_back(static_cast<std::uint8_t>(c));
            out.push_back(static_cast<std::uint8_t>(c >> 8));
        }
        out.insert(out.end(), {0, 0});
        return out;
    }
    // Low byte first whatever the host's order: 0x01020304 gives 04 03 02 01.
    static std::vector<std::uint8_t> dword_bytes(std::uint32_t v) {
        return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
                static_cast<std::uint8_t>(v >> 24)};
    }

    // Zero until SetUp opens it. The base class has it in its list of open handles and frees it in
    // TearDown.
    NCRYPT_PROV_HANDLE provider_ = 0;
};

// The same with key files: the cluster runs in compatibility mode.
class KspKeyFileSuite : public KspKeySuite {
protected:
    // The base SetUp reads this while writing the configuration, before the provider is opened.
    [[nodiscard]] std::string cluster_options() const override { return R"({"legacy_compatibility_mode": true})"; }
};

}  // namespace velmora::ksp::testing
