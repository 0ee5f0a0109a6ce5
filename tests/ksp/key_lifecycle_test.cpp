// Key creation, finalisation and deletion through the exports against two simulated HSMs,
// with key files (compatibility mode) and without (the Id attribute): every algorithm
// and modulus size, existing keys of the name, a key file that appears before the pair
// is generated, a pair removed again when its key file cannot be written, keys without
// a name, a deletion and an overwrite of one name at the same time, and bad input that is
// refused before any HSM hears of it.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "common/key_files.hpp"
#include "ksp/ksp_context.hpp"
#include "ksp_fixture.hpp"
#include "openssl_signatures.hpp"
#include "sim/handler_wire.hpp"
#include "support/wait.hpp"

namespace velmora::ksp {
namespace key_lifecycle_test {

using Bytes = std::vector<std::uint8_t>;
using platform::BCRYPT_PKCS1_PADDING_INFO;
using platform::BCRYPT_PSS_PADDING_INFO;
using platform::ERROR_SUCCESS;
namespace attr = sim::attr;

// One key kind as the exports name it, and what OpenSSL must find in the public half.
struct KeyKind {
    const char16_t* algorithm;
    std::uint32_t bits;       // RSA modulus; 0 for the curves
    const char* curve;        // OpenSSL group name; null for RSA
    int openssl_bits;
};

const KeyKind kKinds[] = {
    {u"ECDSA_P256", 0, "prime256v1", 256}, {u"ECDSA_P384", 0, "secp384r1", 384}, {u"ECDSA_P521", 0, "secp521r1", 521},
    {u"RSA", 2048, nullptr, 2048},         {u"RSA", 3072, nullptr, 3072},        {u"RSA", 4096, nullptr, 4096},
};

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

class KeyLifecycleTest : public testing::KspSuite {
protected:
    struct Created {
        SECURITY_STATUS status;
        NCRYPT_KEY_HANDLE key;
    };

    Created create(NCRYPT_PROV_HANDLE prov, const char16_t* algorithm, const char16_t* name, DWORD flags = 0) {
        NCRYPT_KEY_HANDLE key = 0;
        const SECURITY_STATUS status = VelmoraKspCreatePersistedKey(prov, &key, algorithm, name, 0, flags);
        return {status, key};
    }

    // Created and finalised; the test fails when either step does.
    NCRYPT_KEY_HANDLE make_key(NCRYPT_PROV_HANDLE prov, const char16_t* algorithm, const char16_t* name,
                               std::uint32_t rsa_bits = 0, DWORD flags = 0) {
        const auto created = create(prov, algorithm, name, flags);
        EXPECT_EQ(created.status, ERROR_SUCCESS) << "create";
        if (rsa_bits != 0) set_modulus_bits(prov, created.key, rsa_bits);
        EXPECT_EQ(VelmoraKspFinalizeKey(prov, created.key, 0), ERROR_SUCCESS) << "finalize";
        return created.key;
    }

    // What SetKeyProperty("Length") does to a key in progress.
    void set_modulus_bits(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE key, std::uint32_t bits) {
        auto record = KspContext::instance().get_key(prov, key);
        ASSERT_TRUE(record.has_value() && *record);
        std::unique_lock lock((*record)->mutex);
        auto* in_progress = std::get_if<InProgressKey>(&(*record)->key);
        ASSERT_NE(in_progress, nullptr);
        for (auto& a : in_progress->public_template) {
            if (a.tag() == core::AttributeTag::ModulusBits) a = core::Attribute::of<core::AttributeTag::ModulusBits>(bits);
        }
    }

    // The record behind a key handle: 0 in progress, 1 finalised, 2 deleted, -1 none.
    int record_form(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE key) {
        auto record = KspContext::instance().get_key(prov, key);
        if (!record || !*record) return -1;
        std::shared_lock lock((*record)->mutex);
        return static_cast<int>((*record)->key.index());
    }

    std::optional<FinalizedKey> finalized(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE key) {
        auto record = KspContext::instance().get_key(prov, key);
        if (!record || !*record) return std::nullopt;
        std::shared_lock lock((*record)->mutex);
        if (const auto* f = std::get_if<FinalizedKey>(&(*record)->key)) return *f;
        return std::nullopt;
    }

    // Handles of the objects whose Id is the name, per node.
    std::vector<std::vector<std::uint64_t>> objects_named(std::string_view name) {
        std::vector<std::vector<std::uint64_t>> out;
        for (std::size_t i = 0; i < cluster_->size(); ++i) out.push_back(cluster_->store(i).find({{attr::kId, bytes_of(name)}}));
        return out;
    }

    std::size_t generations() { return cluster_->keys(0).generation_requests() + cluster_->keys(1).generation_requests(); }

    std::filesystem::path key_dir() {
        auto dir = common::legacy_global_partition_dir();
        EXPECT_TRUE(dir.has_value());
        return dir ? *dir : std::filesystem::path();
    }

    void write_key_file(const std::string& name, std::uint64_t priv, std::uint64_t pub) {
        const auto p = session::handle_to_bytes(priv);
        const auto q = session::handle_to_bytes(pub);
        auto content = common::encode_key_file({name, Bytes(p.begin(), p.end()), Bytes(q.begin(), q.end())});
        ASSERT_TRUE(content.has_value());
        std::filesystem::create_directories(key_dir());
        std::ofstream(key_dir() / name, std::ios::binary) << std::string(content->begin(), content->end());
    }

    std::optional<common::KeyData> read_key_file(const std::string& name) {
        std::ifstream in(key_dir() / name, std::ios::binary);
        if (!in) return std::nullopt;
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto data = common::decode_key_file(Bytes(text.begin(), text.end()));
        EXPECT_TRUE(data.has_value());
        return data ? std::optional(*data) : std::nullopt;
    }

    // Creates, checks and deletes one key of every kind; `compat`: key files are kept.
    void every_kind_round_trip(bool compat) {
        const auto prov = open_provider();
        for (const auto& kind : kKinds) {
            const std::string name = fmt::format("k{}-{}", kind.openssl_bits, kind.curve ? "ec" : "rsa");
            const std::u16string wide(name.begin(), name.end());
            SCOPED_TRACE(name);
            const auto key = make_key(prov, kind.algorithm, wide.c_str(), kind.bits);
            const auto record = finalized(prov, key);
            ASSERT_TRUE(record.has_value());
            ASSERT_TRUE(record->private_key && record->public_key);
            EXPECT_EQ(record->key_type, kind.curve ? core::KeyType::Ec : core::KeyType::Rsa);
            const std::uint64_t priv = record->private_key->handle();
            const std::uint64_t pub = record->public_key->handle();

            // A token pair on both nodes, named by its Id.
            for (std::size_t i = 0; i < cluster_->size(); ++i) {
                auto found = cluster_->store(i).find({{attr::kId, bytes_of(name)}});
                std::ranges::sort(found);
                EXPECT_EQ(found, (std::vector<std::uint64_t>{std::min(priv, pub), std::max(priv, pub)})) << "node " << i;
                ASSERT_TRUE(cluster_->store(i).object(priv).has_value());
                EXPECT_EQ(std::get<std::uint64_t>(cluster_->store(i).object(priv)->attributes.at(attr::kToken)), 1u);
            }
            // OpenSSL: the public half has the size or curve asked for and matches the private half.
            auto pub_key = cluster_->store(0).evp_pkey(pub);
            auto priv_key = cluster_->store(0).evp_pkey(priv);
            ASSERT_TRUE(pub_key && priv_key);
            EXPECT_EQ(EVP_PKEY_get_bits(pub_key.get()), kind.openssl_bits);
            EXPECT_EQ(EVP_PKEY_eq(pub_key.get(), priv_key.get()), 1);
            // The record knows the key's signature lengths, as an opened key's does.
            if (kind.curve != nullptr) {
                const std::size_t half = (static_cast<std::size_t>(kind.openssl_bits) + 7) / 8;
                EXPECT_EQ(record->ecdsa_signature_length, std::optional<std::size_t>(2 * half));
                EXPECT_FALSE(record->rsa_pkcs1_signature_length.has_value() || record->rsa_pss_signature_length.has_value());
            } else {
                const auto modulus = static_cast<std::size_t>(EVP_PKEY_get_size(pub_key.get()));
                EXPECT_EQ(record->rsa_pkcs1_signature_length, std::optional<std::size_t>(modulus));
                EXPECT_EQ(record->rsa_pss_signature_length, std::optional<std::size_t>(modulus));
                EXPECT_FALSE(record->ecdsa_signature_length.has_value());
            }
            if (kind.curve != nullptr) {
                char group[64] = {};
                ASSERT_EQ(EVP_PKEY_get_utf8_string_param(pub_key.get(), "group", group, sizeof group, nullptr), 1);
                EXPECT_STREQ(group, kind.curve);
            }
            // The key file names the pair in compatibility mode, and only there.
            const auto file = read_key_file(name);
            if (compat) {
                ASSERT_TRUE(file.has_value());
                const auto p = session::handle_to_bytes(priv);
                const auto q = session::handle_to_bytes(pub);
                EXPECT_EQ(*file, (common::KeyData{name, Bytes(p.begin(), p.end()), Bytes(q.begin(), q.end())}));
                EXPECT_EQ(record->key_file_path, key_dir() / name);
            } else {
                EXPECT_FALSE(file.has_value());
                EXPECT_FALSE(record->key_file_path.has_value());
            }

            // A second finalisation is refused; deletion removes objects, file and handle.
            EXPECT_EQ(VelmoraKspFinalizeKey(prov, key, 0), platform::NTE_INVALID_HANDLE);
            EXPECT_EQ(VelmoraKspDeleteKey(prov, key, platform::NCRYPT_SILENT_FLAG), ERROR_SUCCESS);
            EXPECT_EQ(objects_named(name), (std::vector<std::vector<std::uint64_t>>{{}, {}}));
            EXPECT_FALSE(std::filesystem::exists(key_dir() / name));
            EXPECT_EQ(VelmoraKspDeleteKey(prov, key, 0), platform::NTE_INVALID_HANDLE);
            EXPECT_EQ(VelmoraKspFreeKey(prov, key), platform::NTE_INVALID_HANDLE);
        }
    }
};

class KeyLifecycleCompatTest : public KeyLifecycleTest {
protected:
    [[nodiscard]] std::string cluster_options() const override { return R"({"legacy_compatibility_mode": true})"; }

    // What a deletion and an overwrite of one name may leave: one key, which the key file
    // and both nodes name and which opens and signs, or neither a key file nor an object of
    // the name. The key left is deleted again; true when there was one.
    bool one_key_or_none(NCRYPT_PROV_HANDLE prov, const std::string& name) {
        const std::u16string wide(name.begin(), name.end());
        const auto file = read_key_file(name);
        NCRYPT_KEY_HANDLE key = 0;
        const SECURITY_STATUS opened = VelmoraKspOpenKey(prov, &key, wide.c_str(), 0, 0);
        if (!file) {
            EXPECT_EQ(opened, platform::NTE_BAD_KEYSET);
            EXPECT_EQ(objects_named(name), (std::vector<std::vector<std::uint64_t>>{{}, {}})) << "objects without a key file";
            return false;
        }
        EXPECT_EQ(opened, ERROR_SUCCESS) << "the key file names no usable key";
        const auto record = finalized(prov, key);
        if (!record || !record->private_key || !record->public_key) {
            ADD_FAILURE() << "the name opens no whole key";
            return true;
        }
        const std::uint64_t priv = record->private_key->handle();
        const std::uint64_t pub = record->public_key->handle();
        for (auto found : objects_named(name)) {
            std::ranges::sort(found);
            EXPECT_EQ(found, (std::vector<std::uint64_t>{std::min(priv, pub), std::max(priv, pub)}));
        }
        const Bytes hash(32, 0x5A);
        Bytes signature(64);
        DWORD written = 0;
        EXPECT_EQ(VelmoraKspSignHash(prov, key, nullptr, const_cast<std::uint8_t*>(hash.data()), 32, signature.data(), 64,
                                     &written, 0),
                  ERROR_SUCCESS);
        EXPECT_TRUE(testing::openssl_verifies(cluster_->store(0).evp_pkey(pub).get(), std::nullopt, hash, signature));
        EXPECT_EQ(VelmoraKspDeleteKey(prov, key, 0), ERROR_SUCCESS);
        return true;
    }
};

// A key made in this process knows its modulus: each signature into a buffer probes the key
// once (the set-up's key check) and asks no HSM for the signature's length.
TEST_F(KeyLifecycleTest, ASignatureWithANewRsaKeyProbesTheKeyOnce) {
    const auto prov = open_provider();
    const auto key = make_key(prov, u"RSA", u"probed-once", 2048);
    const auto record = finalized(prov, key);
    ASSERT_TRUE(record.has_value() && record->private_key.has_value());
    const auto pkey = cluster_->store(0).evp_pkey(record->private_key->handle());
    ASSERT_TRUE(pkey);
    const auto probes = [this] {
        std::size_t n = 0;
        for (std::size_t i = 0; i < cluster_->size(); ++i) {
            for (const auto& op : cluster_->asym(i).operations()) n += op == "rsa pkcs probe" ? 1 : 0;
        }
        return n;
    };
    BCRYPT_PKCS1_PADDING_INFO pkcs1{u"SHA256"};
    BCRYPT_PSS_PADDING_INFO pss{u"SHA256", 32};
    const struct {
        const char* name;
        void* padding;
        DWORD flags;
        testing::RsaSigning openssl;
    } cases[] = {
        {"PKCS#1 v1.5", &pkcs1, 0x2, {RSA_PKCS1_PADDING, EVP_sha256(), 0}},
        {"PSS", &pss, 0x8, {RSA_PKCS1_PSS_PADDING, EVP_sha256(), 32}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes hash(32, 0x5C);
        Bytes signature(256);
        DWORD written = 0;
        const std::size_t before = probes();
        ASSERT_EQ(VelmoraKspSignHash(prov, key, c.padding, hash.data(), static_cast<DWORD>(hash.size()),
                                     signature.data(), static_cast<DWORD>(signature.size()), &written, c.flags),
                  ERROR_SUCCESS);
        EXPECT_EQ(probes() - before, 1u);
        ASSERT_EQ(written, 256u);
        EXPECT_TRUE(testing::openssl_verifies(pkey.get(), c.openssl, hash, signature));
    }
}

TEST_F(KeyLifecycleTest, EveryKindIsFoundByItsIdAndDeletedWithoutAKeyFile) { every_kind_round_trip(false); }

TEST_F(KeyLifecycleCompatTest, EveryKindIsRecordedInItsKeyFileAndDeletedWithIt) { every_kind_round_trip(true); }

TEST_F(KeyLifecycleTest, AnExistingKeyOfTheNameNeedsTheOverwriteFlag) {
    const auto prov = open_provider();
    (void)make_key(prov, u"ECDSA_P256", u"taken");
    EXPECT_EQ(create(prov, u"ECDSA_P256", u"taken").status, platform::NTE_EXISTS);
    // Outside compatibility mode the overwrite flag skips the check; the new pair then
    // replaces the old one under the Id, so the name opens the new key.
    const auto second = create(prov, u"ECDSA_P384", u"taken", platform::NCRYPT_OVERWRITE_KEY_FLAG);
    EXPECT_EQ(second.status, ERROR_SUCCESS);
    EXPECT_EQ(VelmoraKspFinalizeKey(prov, second.key, 0), ERROR_SUCCESS);
    const auto now = finalized(prov, second.key);
    ASSERT_TRUE(now.has_value());
    std::vector<std::uint64_t> pair = {now->private_key->handle(), now->public_key->handle()};
    std::ranges::sort(pair);
    for (auto found : objects_named("taken")) {
        std::ranges::sort(found);
        EXPECT_EQ(found, pair);
    }
    EXPECT_FALSE(std::filesystem::exists(key_dir() / "taken"));

    NCRYPT_KEY_HANDLE opened = 0;
    ASSERT_EQ(VelmoraKspOpenKey(prov, &opened, u"taken", 0, 0), ERROR_SUCCESS);
    const auto record = finalized(prov, opened);
    ASSERT_TRUE(record.has_value() && record->private_key);
    EXPECT_EQ(record->private_key->handle(), now->private_key->handle());
    EXPECT_EQ(VelmoraKspFreeKey(prov, opened), ERROR_SUCCESS);
}

// Flags and handles in the trace lines of every step of a key's life read 0x and 8 hex digits.
TEST_F(KeyLifecycleTest, TraceLinesWriteFlagsAndHandlesInOneHexForm) {
    const auto prov = open_provider();
    const auto created = create(prov, u"RSA", u"traced", platform::NCRYPT_OVERWRITE_KEY_FLAG);
    ASSERT_EQ(created.status, ERROR_SUCCESS);
    DWORD usage = 3;
    DWORD policy = 1;
    EXPECT_EQ(VelmoraKspSetKeyProperty(prov, created.key, u"Key Usage", reinterpret_cast<PBYTE>(&usage), 4, 0), ERROR_SUCCESS);
    EXPECT_EQ(VelmoraKspSetKeyProperty(prov, created.key, u"Export Policy", reinterpret_cast<PBYTE>(&policy), 4, 0),
              ERROR_SUCCESS);
    EXPECT_EQ(VelmoraKspFinalizeKey(prov, created.key, platform::NCRYPT_SILENT_FLAG), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(VelmoraKspGetKeyProperty(prov, created.key, u"Length", nullptr, 0, &size, 0), ERROR_SUCCESS);
    EXPECT_EQ(VelmoraKspExportKey(prov, created.key, 0, u"RSAPUBLICBLOB", nullptr, nullptr, 0, &size,
                                  platform::NCRYPT_SILENT_FLAG),
              ERROR_SUCCESS);
    EXPECT_EQ(VelmoraKspDeleteKey(prov, created.key, platform::NCRYPT_SILENT_FLAG), ERROR_SUCCESS);

    const std::string key = fmt::format("0x{:08X}", created.key);
    const std::vector<std::string> lines = {
        "trace|Validating flags: 0x00000080",        "trace|Set property Key Usage for key " + key,
        "trace|Set key usage flags: 0x00000003",     "trace|Export policy flags: 0x00000001",
        "trace|Validating flags: 0x00000040",        "trace|Get property Length for key " + key,
        "trace|Validating flags: 0x00000000",        "trace|Vaildating flags: 0x00000040"};
    for (const auto& line : lines) {
        EXPECT_TRUE(logs_.contains(line)) << line;
    }
    EXPECT_FALSE(logs_.contains(spdlog::level::trace, "0X"));
}

TEST_F(KeyLifecycleCompatTest, OverwriteReplacesTheKeyFileAndRemovesTheOldPair) {
    const auto prov = open_provider();
    const auto first = make_key(prov, u"ECDSA_P256", u"rolled");
    const auto old = finalized(prov, first);
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(create(prov, u"ECDSA_P256", u"rolled").status, platform::NTE_EXISTS);

    const auto second = make_key(prov, u"ECDSA_P384", u"rolled", 0, platform::NCRYPT_OVERWRITE_KEY_FLAG);
    const auto now = finalized(prov, second);
    ASSERT_TRUE(now.has_value());
    const auto file = read_key_file("rolled");
    ASSERT_TRUE(file.has_value());
    const auto p = session::handle_to_bytes(now->private_key->handle());
    EXPECT_EQ(file->private_key_handle, Bytes(p.begin(), p.end()));
    for (std::size_t i = 0; i < cluster_->size(); ++i) {
        EXPECT_FALSE(cluster_->store(i).object(old->private_key->handle()).has_value()) << "node " << i;
        EXPECT_FALSE(cluster_->store(i).object(old->public_key->handle()).has_value()) << "node " << i;
        EXPECT_EQ(cluster_->store(i).find({{attr::kId, bytes_of("rolled")}}).size(), 2u);
    }
}

// A key file copied under a second name names another key's objects. An overwrite of
// that second name replaces the copy, but the objects it named keep their own name: the
// other key still opens.
TEST_F(KeyLifecycleCompatTest, AnOverwriteOfACopiedKeyFileLeavesTheKeyItNamed) {
    const auto prov = open_provider();
    const auto original = make_key(prov, u"ECDSA_P256", u"original");
    const auto kept = finalized(prov, original);
    ASSERT_TRUE(kept.has_value());
    const std::uint64_t priv = kept->private_key->handle();
    const std::uint64_t pub = kept->public_key->handle();
    struct Case {
        const char* copied;
        std::uint64_t priv;  // 0: the copy names no such half
        std::uint64_t pub;
    };
    for (const Case& c : {Case{"both halves", priv, pub}, Case{"the private half", priv, 0}, Case{"the public half", 0, pub}}) {
        SCOPED_TRACE(c.copied);
        write_key_file("copied", c.priv, c.pub);
        const auto replacing = make_key(prov, u"ECDSA_P256", u"copied", 0, platform::NCRYPT_OVERWRITE_KEY_FLAG);
        for (std::size_t i = 0; i < cluster_->size(); ++i) {
            EXPECT_TRUE(cluster_->store(i).object(priv).has_value()) << "node " << i;
            EXPECT_TRUE(cluster_->store(i).object(pub).has_value()) << "node " << i;
        }
        NCRYPT_KEY_HANDLE opened = 0;
        EXPECT_EQ(VelmoraKspOpenKey(prov, &opened, u"original", 0, 0), ERROR_SUCCESS);
        if (opened != 0) {
            EXPECT_EQ(VelmoraKspFreeKey(prov, opened), ERROR_SUCCESS);
        }
        EXPECT_EQ(VelmoraKspDeleteKey(prov, replacing, 0), ERROR_SUCCESS);
        if (HasFailure()) break;  // the original is gone for the later rows too
    }
    EXPECT_EQ(VelmoraKspDeleteKey(prov, original, 0), ERROR_SUCCESS);
}

// A rotation job beside a service: two callers create the same name with the overwrite
// flag, each through its own provider handle. The one that finalises second finds the key
// file the first wrote since its creation: it is refused, its pair goes, and the name
// keeps the first caller's key, which opens, deletes and can be made again. The same holds
// when a key of the name existed before both.
TEST_F(KeyLifecycleCompatTest, AKeyFileWrittenByAnotherCreatorIsNeverReplaced) {
    const auto service = open_provider();
    const auto rotation = open_provider();
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over an existing key" : "a new name");
        if (existing) (void)make_key(service, u"ECDSA_P256", u"rotated");
        const auto late = create(service, u"ECDSA_P256", u"rotated", platform::NCRYPT_OVERWRITE_KEY_FLAG);
        ASSERT_EQ(late.status, ERROR_SUCCESS);
        const auto first = make_key(rotation, u"ECDSA_P384", u"rotated", 0, platform::NCRYPT_OVERWRITE_KEY_FLAG);
        const auto winner = finalized(rotation, first);
        ASSERT_TRUE(winner.has_value());

        logs_.clear();
        const auto before = generations();
        EXPECT_EQ(VelmoraKspFinalizeKey(service, late.key, 0), platform::NTE_FAIL);
        EXPECT_EQ(generations(), before + 1);
        EXPECT_TRUE(logs_.contains(spdlog::level::err, "Failed to finalize key, Key already exist on File Storage"));
        EXPECT_EQ(record_form(service, late.key), 0);
        // Only the first caller's pair carries the name, and the file names it.
        std::vector<std::uint64_t> pair = {winner->private_key->handle(), winner->public_key->handle()};
        std::ranges::sort(pair);
        for (auto found : objects_named("rotated")) {
            std::ranges::sort(found);
            EXPECT_EQ(found, pair);
        }
        const auto file = read_key_file("rotated");
        ASSERT_TRUE(file.has_value());
        const auto p = session::handle_to_bytes(winner->private_key->handle());
        EXPECT_EQ(file->private_key_handle, Bytes(p.begin(), p.end()));

        NCRYPT_KEY_HANDLE opened = 0;
        ASSERT_EQ(VelmoraKspOpenKey(service, &opened, u"rotated", 0, 0), ERROR_SUCCESS);
        EXPECT_EQ(VelmoraKspDeleteKey(service, opened, 0), ERROR_SUCCESS);
        EXPECT_EQ(objects_named("rotated"), (std::vector<std::vector<std::uint64_t>>{{}, {}}));
        const auto again = make_key(service, u"ECDSA_P256", u"rotated", 0, platform::NCRYPT_OVERWRITE_KEY_FLAG);
        EXPECT_EQ(VelmoraKspDeleteKey(service, again, 0), ERROR_SUCCESS);
        EXPECT_EQ(VelmoraKspFreeKey(service, late.key), ERROR_SUCCESS);
        EXPECT_EQ(VelmoraKspFreeKey(rotation, first), ERROR_SUCCESS);
    }
}

// An overwrite publishes its key file while the deletion of the key it replaces still waits
// for the HSMs (their answers to the tombstones are kept back): the deletion leaves that
// file, and the name holds the new key. So it does when the deletion ends first.
TEST_F(KeyLifecycleCompatTest, ADeletionLeavesTheKeyFileAnOverwritePublishedMeanwhile) {
    constexpr std::uint16_t kTombstone = 0x2D;
    const auto prov = open_provider();
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "the deletion waits for the HSMs" : "the deletion ends first");
        const auto old = make_key(prov, u"ECDSA_P256", u"contested");
        const auto replacing = create(prov, u"ECDSA_P256", u"contested", platform::NCRYPT_OVERWRITE_KEY_FLAG);
        ASSERT_EQ(replacing.status, ERROR_SUCCESS);
        if (held) {
            for (std::size_t i = 0; i < cluster_->size(); ++i) cluster_->hsm(i).hold_answers(sim::handler_wire::kMsgLibrary, kTombstone);
        }
        auto deletion = std::async(std::launch::async, [&] { return VelmoraKspDeleteKey(prov, old, 0); });
        // Destroyed before the deletion's future, which waits for the call.
        struct Release {
            sim::SimCluster& cluster;
            ~Release() {
                for (std::size_t i = 0; i < cluster.size(); ++i) cluster.hsm(i).release_held_answers();
            }
        } release{*cluster_};
        if (held) {
            // Both halves on both nodes.
            for (std::size_t i = 0; i < cluster_->size(); ++i) {
                auto& node = cluster_->hsm(i);
                ASSERT_TRUE(node.wait_until([&] { return node.held_answers() == 2; })) << "node " << i;
            }
        } else {
            ASSERT_EQ(test_support::wait_get(deletion), ERROR_SUCCESS);
        }
        ASSERT_EQ(VelmoraKspFinalizeKey(prov, replacing.key, 0), ERROR_SUCCESS);
        const auto now = finalized(prov, replacing.key);
        ASSERT_TRUE(now.has_value());
        if (held) {
            for (std::size_t i = 0; i < cluster_->size(); ++i) cluster_->hsm(i).release_held_answers();
            EXPECT_EQ(test_support::wait_get(deletion), ERROR_SUCCESS);
        }
        const auto file = read_key_file("contested");
        ASSERT_TRUE(file.has_value()) << "the deletion removed the new key's file";
        const auto p = session::handle_to_bytes(now->private_key->handle());
        EXPECT_EQ(file->private_key_handle, Bytes(p.begin(), p.end()));
        EXPECT_TRUE(one_key_or_none(prov, "contested"));
        EXPECT_EQ(VelmoraKspFreeKey(prov, replacing.key), ERROR_SUCCESS);
    }
}

// The same left to the scheduler, round after round: the deletion of the name's key starts
// once the overwrite's new pair is being copied to the other node.
TEST_F(KeyLifecycleCompatTest, AnOverwriteRacingADeletionLeavesOneKeyOrNone) {
    constexpr int kRounds = 40;
    const auto prov = open_provider();
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const auto old = make_key(prov, u"ECDSA_P256", u"raced");
        const auto replacing = create(prov, u"ECDSA_P256", u"raced", platform::NCRYPT_OVERWRITE_KEY_FLAG);
        ASSERT_EQ(replacing.status, ERROR_SUCCESS);
        logs_.clear();
        SECURITY_STATUS deleted = ERROR_SUCCESS;
        SECURITY_STATUS finalized_status = ERROR_SUCCESS;
        {
            std::jthread overwrite([&] { finalized_status = VelmoraKspFinalizeKey(prov, replacing.key, 0); });
            EXPECT_TRUE(logs_.wait_for(spdlog::level::trace, "Inserting Masked key "));
            deleted = VelmoraKspDeleteKey(prov, old, 0);
        }
        EXPECT_EQ(finalized_status, ERROR_SUCCESS);
        // The overwrite may have removed the old pair first: the deletion then finds nothing.
        EXPECT_TRUE(deleted == ERROR_SUCCESS || deleted == platform::NTE_INVALID_HANDLE) << std::hex << deleted;
        if (deleted != ERROR_SUCCESS) {
            EXPECT_EQ(VelmoraKspFreeKey(prov, old), ERROR_SUCCESS);
        }
        (void)one_key_or_none(prov, "raced");
        EXPECT_EQ(VelmoraKspFreeKey(prov, replacing.key), ERROR_SUCCESS);
        if (HasFailure()) break;  // a name lost stays lost
    }
}

TEST_F(KeyLifecycleCompatTest, KeyFileAndHsmKeyMustAgreeAtCreation) {
    const auto prov = open_provider();
    // A key file alone blocks a creation without the overwrite flag.
    write_key_file("lonely", 0x4000001, 0x4000002);
    EXPECT_EQ(create(prov, u"RSA", u"lonely").status, platform::NTE_EXISTS);
    // An HSM key without its file: with the overwrite flag the state is inconsistent.
    (void)make_key(prov, u"ECDSA_P256", u"orphan");
    std::filesystem::remove(key_dir() / "orphan");
    EXPECT_EQ(create(prov, u"ECDSA_P256", u"orphan").status, platform::NTE_EXISTS);
    logs_.clear();
    EXPECT_EQ(create(prov, u"ECDSA_P256", u"orphan", platform::NCRYPT_OVERWRITE_KEY_FLAG).status, platform::NTE_FAIL);
    EXPECT_TRUE(logs_.contains(spdlog::level::err, "Inconsistent Key. Key with id: orphan exists in HSM"));
}

TEST_F(KeyLifecycleCompatTest, ANameThatCannotBeAKeyFileIsRefusedBeforeAnythingIsMade) {
    const auto prov = open_provider();
    // Control characters are allowed in key names, but the store keeps no file for them,
    // nor for a name longer than a directory entry holds.
    for (const std::u16string& name : {std::u16string(u"tab\tkey"), std::u16string(256, u'n')}) {
        logs_.clear();
        const auto before = hsm_requests();
        EXPECT_EQ(create(prov, u"ECDSA_P256", name.c_str()).status, platform::NTE_FAIL);
        EXPECT_EQ(hsm_requests(), before);
        EXPECT_TRUE(logs_.contains(spdlog::level::err, "Invalid Key file path"));
    }
}

// A key reaches the cluster's other HSMs as a masked object that carries its name twice
// (Id and Label). A name too long for any such copy is refused at creation; one whose
// key's masked object turns out too large to insert is refused once the pair exists, and
// the pair goes. Either way nothing of the name stays on an HSM.
TEST_F(KeyLifecycleTest, ANameTooLongForTheKeyToBeCopiedIsRefused) {
    const auto prov = open_provider();
    const struct {
        const char16_t* algorithm;
        std::size_t length;
        bool at_creation;  // refused before anything is generated
        const char* line;  // ERROR text
    } cases[] = {
        {u"ECDSA_P256", 4079, true, "key id value is 4079 bytes long, more than the 4078 bytes a key name may have"},
        {u"ECDSA_P256", 3840, false, "Key name too long: the key's masked object of "},
        {u"RSA", 3840, false, "Key name too long: the key's masked object of "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::u16string name(c.length, u'n');
        logs_.clear();
        const auto before = generations();
        const auto requests_before = hsm_requests();
        const auto created = create(prov, c.algorithm, name.c_str());
        if (c.at_creation) {
            EXPECT_EQ(created.status, platform::NTE_INVALID_PARAMETER);
            EXPECT_EQ(hsm_requests(), requests_before);
        } else {
            ASSERT_EQ(created.status, ERROR_SUCCESS);
            EXPECT_EQ(VelmoraKspFinalizeKey(prov, created.key, 0), platform::NTE_INVALID_PARAMETER);
            EXPECT_EQ(generations(), before + 1);
            EXPECT_EQ(record_form(prov, created.key), 0);
            EXPECT_EQ(VelmoraKspFreeKey(prov, created.key), ERROR_SUCCESS);
        }
        EXPECT_TRUE(logs_.contains(spdlog::level::err, c.line));
        EXPECT_EQ(objects_named(std::string(c.length, 'n')), (std::vector<std::vector<std::uint64_t>>{{}, {}}));
    }
    // A long name whose key can be copied is kept on both HSMs and opens.
    const std::u16string copied(3000, u'n');
    const auto key = make_key(prov, u"ECDSA_P256", copied.c_str());
    for (const auto& on_node : objects_named(std::string(3000, 'n'))) EXPECT_EQ(on_node.size(), 2u);
    NCRYPT_KEY_HANDLE opened = 0;
    EXPECT_EQ(VelmoraKspOpenKey(prov, &opened, copied.c_str(), 0, 0), ERROR_SUCCESS);
    EXPECT_EQ(VelmoraKspDeleteKey(prov, key, 0), ERROR_SUCCESS);
    EXPECT_EQ(VelmoraKspFreeKey(prov, opened), ERROR_SUCCESS);
}

TEST_F(KeyLifecycleTest, ANameWithAControlCharacterIsAcceptedWithoutKeyFiles) {
    const auto prov = open_provider();
    const auto key = make_key(prov, u"ECDSA_P256", u"tab\tkey");
    EXPECT_EQ(objects_named("tab\tkey")[0].size(), 2u);
    EXPECT_EQ(VelmoraKspDeleteKey(prov, key, 0), ERROR_SUCCESS);
}

TEST_F(KeyLifecycleCompatTest, AKeyFileWrittenBeforeFinalisationStopsGeneration) {
    const auto prov = open_provider();
    const auto created = create(prov, u"ECDSA_P256", u"late");
    ASSERT_EQ(created.status, ERROR_SUCCESS);
    write_key_file("late", 0x4000001, 0x4000002);
    const auto before = generations();
    EXPECT_EQ(VelmoraKspFinalizeKey(prov, created.key, 0), platform::NTE_FAIL);
    EXPECT_EQ(generations(), before);
    EXPECT_EQ(record_form(prov, created.key), 0);
    EXPECT_TRUE(logs_.contains(spdlog::level::err, "Failed to finalize key, Key already exist on File Storage"));
}

TEST_F(KeyLifecycleCompatTest, APairWhoseKeyFileCannotBeWrittenIsRemovedAgain) {
    const auto prov = open_provider();
    const auto created = create(prov, u"ECDSA_P256", u"unwritable", platform::NCRYPT_OVERWRITE_KEY_FLAG);
    ASSERT_EQ(created.status, ERROR_SUCCESS);
    // The key directory's place is taken by a plain file.
    std::filesystem::remove_all(key_dir());
    std::filesystem::create_directories(key_dir().parent_path());
    std::ofstream(key_dir()) << "not a directory";
    const auto before = generations();
    EXPECT_EQ(VelmoraKspFinalizeKey(prov, created.key, 0), platform::NTE_FAIL);
    EXPECT_EQ(generations(), before + 1);
    EXPECT_EQ(objects_named("unwritable"), (std::vector<std::vector<std::uint64_t>>{{}, {}}));
    EXPECT_EQ(record_form(prov, created.key), 0);
    EXPECT_TRUE(logs_.contains(spdlog::level::err, "I/O Error. Internal Error: "));
}

TEST_F(KeyLifecycleCompatTest, AKeyWithoutANameIsASessionPairWithoutAKeyFile) {
    const auto prov = open_provider();
    const auto key = make_key(prov, u"ECDSA_P256", nullptr);
    const auto record = finalized(prov, key);
    ASSERT_TRUE(record.has_value());
    // Token false on the HSM that made it (these nodes give session pairs token handles).
    for (const auto handle : {record->private_key->handle(), record->public_key->handle()}) {
        std::optional<sim::SimObject> object = cluster_->store(0).object(handle);
        if (!object) object = cluster_->store(1).object(handle);
        ASSERT_TRUE(object.has_value());
        EXPECT_EQ(std::get<std::uint64_t>(object->attributes.at(attr::kToken)), 0u);
    }
    EXPECT_FALSE(record->key_file_path.has_value());
    EXPECT_FALSE(std::filesystem::exists(key_dir()) && !std::filesystem::is_empty(key_dir()));
    EXPECT_EQ(VelmoraKspDeleteKey(prov, key, 0), ERROR_SUCCESS);
}

TEST_F(KeyLifecycleCompatTest, DeletingAKeyInProgressOnlyReleasesItsHandle) {
    const auto prov = open_provider();
    const auto created = create(prov, u"RSA", u"never");
    ASSERT_EQ(created.status, ERROR_SUCCESS);
    const auto before = hsm_requests();
    EXPECT_EQ(VelmoraKspDeleteKey(prov, created.key, 0), ERROR_SUCCESS);
    EXPECT_EQ(hsm_requests(), before);
    EXPECT_EQ(VelmoraKspFreeKey(prov, created.key), platform::NTE_INVALID_HANDLE);
    EXPECT_EQ(VelmoraKspFinalizeKey(prov, created.key, 0), platform::NTE_INVALID_HANDLE);
}

TEST_F(KeyLifecycleCompatTest, AKeyWhoseHalvesAreGoneStaysValidAndKeepsItsFile) {
    const auto prov = open_provider();
    const auto key = make_key(prov, u"ECDSA_P256", u"vanished");
    const auto record = finalized(prov, key);
    ASSERT_TRUE(record.has_value());
    for (std::size_t i = 0; i < cluster_->size(); ++i) {
        (void)cluster_->store(i).destroy(record->private_key->handle());
        (void)cluster_->store(i).destroy(record->public_key->handle());
    }
    EXPECT_EQ(VelmoraKspDeleteKey(prov, key, 0), platform::NTE_INVALID_HANDLE);
    EXPECT_TRUE(logs_.contains(spdlog::level::err, "Failed to delete Public Key and Private Key with handle: "));
    EXPECT_TRUE(std::filesystem::exists(key_dir() / "vanished"));
    EXPECT_EQ(record_form(prov, key), 1);
    EXPECT_EQ(VelmoraKspFreeKey(prov, key), ERROR_SUCCESS);
}

// A key opened from a file that names a half no HSM holds any more opens with the other
// half; deleting it removes that half and the file, so the name is free again.
TEST_F(KeyLifecycleCompatTest, DeletingAKeyOpenedWithOneHalfGoneRemovesItsFile) {
    const auto prov = open_provider();
    for (const bool private_gone : {true, false}) {
        SCOPED_TRACE(private_gone ? "private half gone" : "public half gone");
        const auto made = make_key(prov, u"ECDSA_P256", u"half-gone");
        const auto record = finalized(prov, made);
        ASSERT_TRUE(record.has_value() && record->private_key && record->public_key);
        const std::uint64_t gone = private_gone ? record->private_key->handle() : record->public_key->handle();
        for (std::size_t i = 0; i < cluster_->size(); ++i) (void)cluster_->store(i).destroy(gone);
        ASSERT_EQ(VelmoraKspFreeKey(prov, made), ERROR_SUCCESS);

        NCRYPT_KEY_HANDLE key = 0;
        ASSERT_EQ(VelmoraKspOpenKey(prov, &key, u"half-gone", 0, 0), ERROR_SUCCESS);
        EXPECT_EQ(VelmoraKspDeleteKey(prov, key, 0), ERROR_SUCCESS);
        EXPECT_EQ(objects_named("half-gone"), (std::vector<std::vector<std::uint64_t>>{{}, {}}));
        EXPECT_FALSE(std::filesystem::exists(key_dir() / "half-gone")) << "the deleted key's file stays";
        const auto again = create(prov, u"ECDSA_P256", u"half-gone");
        EXPECT_EQ(again.status, ERROR_SUCCESS);
        if (again.status == ERROR_SUCCESS) {
            EXPECT_EQ(VelmoraKspDeleteKey(prov, again.key, 0), ERROR_SUCCESS);
        }
        std::filesystem::remove(key_dir() / "half-gone");
    }
}

// The two halves' results decide together: a half already gone is passed over with an
// INFO line, any other failure of a half fails the call and keeps the handle.
TEST_F(KeyLifecycleTest, DeletingHalvesWithMixedResults) {
    const auto prov = open_provider();
    const struct {
        const char* what;
        bool private_gone;
        bool public_gone;
        bool refuse_deletion;  // every HSM refuses the deletions that reach it
        SECURITY_STATUS status;
        std::string line;  // INFO on success, ERROR on failure
    } cases[] = {
        {"private gone", true, false, false, ERROR_SUCCESS, "Private Key not found with handle: "},
        {"public gone", false, true, false, ERROR_SUCCESS, "Public Key not found with handle: "},
        {"private gone, public refused", true, false, true, platform::NTE_INTERNAL_ERROR,
         "Failed to delete Private Key with handle: "},
        {"public gone, private refused", false, true, true, platform::NTE_INTERNAL_ERROR,
         "Failed to delete Private Key with handle: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logs_.clear();
        const auto key = make_key(prov, u"ECDSA_P256", u"halves");
        const auto record = finalized(prov, key);
        ASSERT_TRUE(record.has_value() && record->private_key && record->public_key);
        for (std::size_t i = 0; i < cluster_->size(); ++i) {
            if (c.private_gone) (void)cluster_->store(i).destroy(record->private_key->handle());
            if (c.public_gone) (void)cluster_->store(i).destroy(record->public_key->handle());
            // A deletion, of a session or a persistent object.
            for (const std::uint16_t opcode : {0x11, 0x2D}) {
                if (!c.refuse_deletion) break;
                cluster_->refusals(i).refuse(
                    {.msg_type = sim::handler_wire::kMsgLibrary, .opcode = opcode, .status = 152, .times = 1000});
            }
        }
        EXPECT_EQ(VelmoraKspDeleteKey(prov, key, 0), c.status);
        const auto level = c.status == ERROR_SUCCESS ? spdlog::level::info : spdlog::level::err;
        EXPECT_TRUE(logs_.contains(level, c.line + std::to_string(key))) << c.line;
        for (std::size_t i = 0; i < cluster_->size(); ++i) cluster_->refusals(i).clear();
        if (c.status == ERROR_SUCCESS) {
            EXPECT_EQ(VelmoraKspFreeKey(prov, key), platform::NTE_INVALID_HANDLE);
            continue;
        }
        // Refused: the handle still names the key, which a later deletion removes.
        EXPECT_EQ(record_form(prov, key), 1);
        EXPECT_EQ(VelmoraKspDeleteKey(prov, key, 0), ERROR_SUCCESS);
    }
    EXPECT_TRUE(objects_named("halves")[0].empty());
}

// The HSM objects go first, so a key file that cannot be deleted afterwards (a folder
// with something in it stands where the file was) no longer names a usable key: the call
// succeeds with a WARN line, and the name then opens nothing.
TEST_F(KeyLifecycleCompatTest, AKeyFileThatCannotBeDeletedIsLeftWithAWarning) {
    const auto prov = open_provider();
    const auto key = make_key(prov, u"ECDSA_P256", u"stuck");
    const auto path = key_dir() / "stuck";
    ASSERT_TRUE(std::filesystem::remove(path));
    std::filesystem::create_directories(path / "inside");
    ASSERT_EQ(objects_named("stuck")[0].size(), 2u);

    EXPECT_EQ(VelmoraKspDeleteKey(prov, key, 0), ERROR_SUCCESS);
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, fmt::format("Key file of deleted key {} could not be removed: ", key)));
    EXPECT_TRUE(objects_named("stuck")[0].empty());
    EXPECT_TRUE(objects_named("stuck")[1].empty());
    EXPECT_TRUE(std::filesystem::exists(path / "inside"));
    EXPECT_EQ(record_form(prov, key), -1);
}

TEST_F(KeyLifecycleTest, BadInputIsRefusedWithoutAnHsmRequest) {
    const auto prov = open_provider();
    const auto in_progress = create(prov, u"RSA", u"bad-input-target");
    ASSERT_EQ(in_progress.status, ERROR_SUCCESS);
    const auto freed = create(prov, u"RSA", u"bad-input-freed");
    ASSERT_EQ(freed.status, ERROR_SUCCESS);
    ASSERT_EQ(VelmoraKspFreeKey(prov, freed.key), ERROR_SUCCESS);
    const char16_t lone[] = {u'k', 0xD800, 0};
    NCRYPT_KEY_HANDLE out = 0;
    const NCRYPT_PROV_HANDLE unknown_prov = 0x2000000000000FFFu;

    const struct {
        const char* what;
        std::function<SECURITY_STATUS()> call;
        SECURITY_STATUS status;
    } rows[] = {
        {"create: null phKey", [&] { return VelmoraKspCreatePersistedKey(prov, nullptr, u"RSA", u"x", 0, 0); },
         platform::NTE_INVALID_PARAMETER},
        {"create: null algorithm", [&] { return VelmoraKspCreatePersistedKey(prov, &out, nullptr, u"x", 0, 0); },
         platform::NTE_INVALID_PARAMETER},
        {"create: lone surrogate in algorithm", [&] { return VelmoraKspCreatePersistedKey(prov, &out, lone, u"x", 0, 0); },
         platform::NTE_FAIL},
        {"create: lone surrogate in name", [&] { return VelmoraKspCreatePersistedKey(prov, &out, u"RSA", lone, 0, 0); },
         platform::NTE_FAIL},
        {"create: unknown flag", [&] { return VelmoraKspCreatePersistedKey(prov, &out, u"nope", u"x", 0, 0x100); },
         platform::NTE_BAD_FLAGS},
        {"create: unknown algorithm", [&] { return VelmoraKspCreatePersistedKey(prov, &out, u"rsa", u"x", 0, 0); },
         platform::NTE_NOT_SUPPORTED},
        {"create: reserved name", [&] { return VelmoraKspCreatePersistedKey(prov, &out, u"RSA", u"Lpt9.txt", 0, 0); },
         platform::NTE_INVALID_PARAMETER},
        {"create: empty name", [&] { return VelmoraKspCreatePersistedKey(prov, &out, u"RSA", u"", 0, 0); },
         platform::NTE_INVALID_PARAMETER},
        {"create: unknown provider", [&] { return VelmoraKspCreatePersistedKey(unknown_prov, &out, u"RSA", u"x", 0, 0); },
         platform::NTE_INVALID_HANDLE},
        {"create: key handle as provider",
         [&] { return VelmoraKspCreatePersistedKey(in_progress.key, &out, u"RSA", u"x", 0, 0); },
         platform::NTE_INVALID_HANDLE},
        {"finalize: unknown flag", [&] { return VelmoraKspFinalizeKey(prov, in_progress.key, 0x201); }, platform::NTE_BAD_FLAGS},
        {"finalize: legacy store", [&] { return VelmoraKspFinalizeKey(prov, in_progress.key, 0x200); },
         platform::NTE_NOT_SUPPORTED},
        {"finalize: unknown provider", [&] { return VelmoraKspFinalizeKey(unknown_prov, in_progress.key, 0); },
         platform::NTE_INVALID_HANDLE},
        {"finalize: provider as key", [&] { return VelmoraKspFinalizeKey(prov, prov, 0); }, platform::NTE_INVALID_HANDLE},
        {"finalize: freed key", [&] { return VelmoraKspFinalizeKey(prov, freed.key, 0); }, platform::NTE_INVALID_HANDLE},
        {"delete: unknown flag", [&] { return VelmoraKspDeleteKey(prov, in_progress.key, 0x41); }, platform::NTE_BAD_FLAGS},
        {"delete: unknown provider", [&] { return VelmoraKspDeleteKey(unknown_prov, in_progress.key, 0); },
         platform::NTE_INVALID_HANDLE},
        {"delete: provider as key", [&] { return VelmoraKspDeleteKey(prov, prov, 0); }, platform::NTE_INVALID_HANDLE},
        {"delete: freed key", [&] { return VelmoraKspDeleteKey(prov, freed.key, 0); }, platform::NTE_INVALID_HANDLE},
    };
    for (const auto& r : rows) {
        const auto before = hsm_requests();
        out = 0;
        EXPECT_EQ(r.call(), r.status) << r.what;
        EXPECT_EQ(out, 0u) << r.what;
        EXPECT_EQ(hsm_requests(), before) << r.what;
    }
    // The key in progress is untouched by all of it.
    EXPECT_EQ(record_form(prov, in_progress.key), 0);
}

}  // namespace key_lifecycle_test
}  // namespace velmora::ksp
