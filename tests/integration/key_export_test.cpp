// Key export through a session on two simulated HSMs: a private key leaves in clear only
// when the cluster's option and the key's extractable attribute both allow it, the
// export format query tells the same apart, and public keys export whatever the option
// says, parsed back by OpenSSL.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "ecdsa_keys.hpp"
#include "rsa_keys.hpp"
#include "session/mechanisms/wrap_derive/key_export.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_matchers.hpp"

namespace velmora::integration {
namespace key_export_test {

using test_support::IsError;

using Bytes = std::vector<std::uint8_t>;
using session::KeyExportErrorKind;
constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
// Both opcodes are compared with the request headers that the simulated HSMs recorded. Counting
// them shows how far an export got: nothing sent, only the wrap, or the wrap and then the
// decryption.
constexpr std::uint16_t kWrapOpcode = 0xE1;
constexpr std::uint16_t kKeyDataOpcode = 0xE3;

// Absent and False are kept apart so that leaving the option out can be shown to refuse in the
// same way as switching it off.
enum class Option { Absent, False, True };
enum class Kind { Rsa, Ec, Aes };

// True leaves the switch and returns at the end, so the function has a return value on every path.
std::string option_text(Option o) {
    switch (o) {
        case Option::Absent: return {};
        case Option::False: return R"({"clear_key_extraction": false})";
        case Option::True: break;
    }
    return R"({"clear_key_extraction": true})";
}

// Each test starts a cluster with one setting of the option, puts a key on both nodes under one
// handle, and calls the session's export operations. The outcome is judged by the result, by the
// requests counted in received() and by the log.
class KeyExportTest : public sim::testing::SimSessionSuite {
protected:
    // May be called again within a test to change the option. Session, members and provider are
    // dropped before the cluster they are connected to, and the new cluster starts with request
    // counts of zero.
    void start(Option option) {
        session_.reset();
        members_ = {};
        provider_.reset();
        cluster_.reset();
        ASSERT_NO_FATAL_FAILURE(
            start_session(sim::SimCluster::Options{.nodes = 2}, sim::testing::quick_session_hooks(), option_text(option)));
        log_in(codec::UserType::QX_CRYPTO_USER);
        logs_.clear();
    }
    // A key of `kind` on both nodes; `extractable` nothing leaves the attribute unset.
    std::uint64_t make_key(Kind kind, std::optional<bool> extractable) {
        sim::Attributes attrs;
        // Leaving the entry out is a case of its own, not the same as writing 0, even though the
        // HSM ends up treating both as unextractable.
        if (extractable) attrs[sim::attr::kExtractable] = std::uint64_t{*extractable ? 1u : 0u};
        switch (kind) {
            case Kind::Rsa: return rsa_keys::rsa_pair_on_both(*cluster_, rsa_keys::rsa_key(2048), {}, attrs).private_handle;
            case Kind::Ec: {
                std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
                const auto h = cluster_->store(0).import_key(key, sim::kClassPrivateKey, attrs);
                EXPECT_TRUE(h.has_value());
                // Node 0 chose the handle. The copy restored on node 1 has to come back under the
                // same one, since a key object names its key by a single handle for the whole
                // cluster.
                EXPECT_EQ(cluster_->store(1).restore(*cluster_->store(0).object(*h), key, {}), *h);
                return *h;
            }
            case Kind::Aes: break;
        }
        // The fixed value of 32 bytes 0x5C is what the export test later expects to get back.
        const auto h = cluster_->store(0).import_secret(sim::kKeyTypeAes, Bytes(32, 0x5C), attrs);
        EXPECT_TRUE(h.has_value());
        EXPECT_EQ(cluster_->store(1).restore(*cluster_->store(0).object(*h), nullptr, Bytes(32, 0x5C)), *h);
        return *h;
    }
    // Also works for a handle that neither node holds, which the test with an unknown key uses.
    session::HsmKey key(std::uint64_t handle) { return ecdsa_keys::persistent_key(*cluster_, handle); }
    // Adds up both nodes, so it does not matter which of them served a request. The count runs for
    // the life of the cluster, so tests that export several keys compare it before and after.
    std::size_t received(std::uint16_t opcode) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < 2; ++i) {
            for (const auto& h : cluster_->hsm(i).received_headers()) n += h.opcode == opcode ? 1 : 0;
        }
        return n;
    }
    // Not limited to one log target, so comparing the complete list also shows that nothing else
    // was logged at that level.
    std::vector<std::string> lines(spdlog::level::level_enum level) const {
        std::vector<std::string> out;
        for (const auto& r : logs_.records()) {
            if (r.level == level) out.push_back(r.message);
        }
        return out;
    }
    // Whether any log line carries `secret` written out in hex.
    bool logged_in_hex(const Bytes& secret) const {
        // Lowercase digits, once run together and once separated by spaces: two bytes 0x5C are
        // looked for as 5c5c and as 5c 5c. The secret has to appear in full to match.
        const std::string hex = fmt::format("{:02x}", fmt::join(secret, ""));
        const std::string spaced = fmt::format("{:02x}", fmt::join(secret, " "));
        for (const auto& r : logs_.records()) {
            if (r.message.find(hex) != std::string::npos || r.message.find(spaced) != std::string::npos) return true;
        }
        return false;
    }
};

bool same_private_key(EVP_PKEY* original, const secret_alloc::SecretVec& exported) {
    // d2i_AutoPrivateKey moves the pointer past what it has read, so it gets a copy. It works out
    // the key type from the encoding, which lets RSA and EC share this helper.
    const unsigned char* p = exported.data();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> parsed(
        d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(exported.size())), EVP_PKEY_free);
    // A failed parse gives null and has to be ruled out first. EVP_PKEY_eq can return negative
    // values, which would count as true, hence the comparison with 1.
    return parsed && EVP_PKEY_eq(parsed.get(), original) == 1;
}

// The option is checked in the session, so with it absent or false no wrap is sent. The attribute
// is judged by the HSM, so an unextractable key costs one wrap request before the refusal.
TEST_F(KeyExportTest, PrivateKeyLeavesOnlyWhenOptionAndAttributeAllow) {
    const struct {
        const char* what;
        Option option;
        std::optional<bool> extractable;
        std::optional<KeyExportErrorKind> refusal;
        bool wrap_sent;
    } cases[] = {
        {"option absent", Option::Absent, true, KeyExportErrorKind::ClearExtractionDisabled, false},
        {"option false", Option::False, true, KeyExportErrorKind::ClearExtractionDisabled, false},
        {"option true, attribute unset (the HSM makes it unextractable)", Option::True, std::nullopt,
         KeyExportErrorKind::KeyUnextractable, true},
        {"option true, extractable", Option::True, true, std::nullopt, true},
        {"option true, unextractable", Option::True, false, KeyExportErrorKind::KeyUnextractable, true},
    };
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(start(c.option));
        for (const Kind kind : {Kind::Rsa, Kind::Ec, Kind::Aes}) {
            SCOPED_TRACE(std::string(c.what) + ", kind " + std::to_string(static_cast<int>(kind)));
            const std::uint64_t handle = make_key(kind, c.extractable);
            const std::size_t wraps = received(kWrapOpcode);
            const std::size_t decryptions = received(kKeyDataOpcode);
            // From here the log covers the export alone, so the search for the secret further down
            // is not affected by how the key was made.
            logs_.clear();
            auto exported = rt_.run(session_->export_private_key(key(handle)), kLongWait);
            EXPECT_EQ(received(kWrapOpcode) - wraps, c.wrap_sent ? 1u : 0u);
            // The internal key's decryption is sent only after an accepted wrap.
            EXPECT_EQ(received(kKeyDataOpcode) - decryptions, c.refusal ? 0u : 1u);
            if (c.refusal) {
                ASSERT_THAT(exported, IsError(*c.refusal));
                // A key that may not leave is an expected answer and does not count towards the
                // error metric.
                EXPECT_FALSE(exported.error().should_track_error_metric());
                continue;
            }
            ASSERT_TRUE(exported.has_value()) << exported.error().debug();
            // An AES key comes out as its raw bytes and is compared directly; RSA and EC keys come
            // out encoded and have to be parsed.
            if (kind == Kind::Aes) {
                EXPECT_EQ(Bytes(exported->data(), exported->data() + exported->size()), Bytes(32, 0x5C));
            } else {
                EXPECT_TRUE(same_private_key(cluster_->store(0).evp_pkey(handle).get(), *exported));
            }
            EXPECT_FALSE(logged_in_hex(Bytes(exported->data(), exported->data() + exported->size())));
        }
    }
}

// Both lists are compared whole, so the info line and the error line must each appear exactly once
// and be the sole message at their level.
TEST_F(KeyExportTest, UnextractableKeyIsReportedOnceAtInfoThenAsTheWrapFailure) {
    ASSERT_NO_FATAL_FAILURE(start(Option::True));
    const std::uint64_t handle = make_key(Kind::Aes, false);
    auto exported = rt_.run(session_->export_private_key(key(handle)), kLongWait);
    ASSERT_FALSE(exported.has_value());
    EXPECT_EQ(lines(spdlog::level::info), std::vector<std::string>{"Key does not have the extractable attribute set to true"});
    EXPECT_EQ(lines(spdlog::level::err),
              std::vector<std::string>{"Failed to process wrap response for private key export: The key's attributes do "
                                       "not allow it to be extracted."});
}

TEST_F(KeyExportTest, ExportFormatTellsExportableKeysAndTheirKind) {
    const struct {
        const char* what;
        Option option;
        Kind kind;
        std::optional<bool> extractable;
        // Nothing means not exportable, true is expected for RSA and EC, and false for AES. False
        // is therefore a positive answer about an exportable key, not a refusal.
        std::optional<bool> format;
    } cases[] = {
        {"option absent", Option::Absent, Kind::Rsa, true, std::nullopt},
        {"option false", Option::False, Kind::Aes, true, std::nullopt},
        {"RSA", Option::True, Kind::Rsa, true, true},
        {"EC", Option::True, Kind::Ec, true, true},
        {"EC, attribute unset", Option::True, Kind::Ec, std::nullopt, std::nullopt},
        {"AES", Option::True, Kind::Aes, true, false},
        {"unextractable RSA", Option::True, Kind::Rsa, false, std::nullopt},
        {"unextractable AES", Option::True, Kind::Aes, false, std::nullopt},
    };
    std::optional<Option> running;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts a new cluster only when the option changes. An empty optional differs from every
        // Option, so the first row always starts one; with the rows grouped by option, that makes
        // three starts.
        if (running != c.option) {
            ASSERT_NO_FATAL_FAILURE(start(c.option));
        }
        running = c.option;
        const std::uint64_t handle = make_key(c.kind, c.extractable);
        const std::size_t wraps = received(kWrapOpcode);
        auto format = rt_.run(session_->get_key_export_format(key(handle)), kLongWait);
        ASSERT_TRUE(format.has_value()) << format.error().debug();
        EXPECT_EQ(*format, c.format);
        // The probe learns whether the key is extractable by really asking for a wrap, so with the
        // option on it sends one even for a key that turns out to be unextractable.
        EXPECT_EQ(received(kWrapOpcode) - wraps, c.option == Option::True ? 1u : 0u);
    }
    // Counts on the cluster that is running at the end, which has served all the rows with the
    // option on.
    EXPECT_EQ(received(kKeyDataOpcode), 0u) << "the probe never decrypts";
}

// Only the HSM's refusal of the key means "not exportable": an unknown key is an error of
// both operations, not an empty answer.
TEST_F(KeyExportTest, OtherWrapRefusalsAreErrors) {
    ASSERT_NO_FATAL_FAILURE(start(Option::True));
    const std::uint64_t missing = 0x7777;
    auto format = rt_.run(session_->get_key_export_format(key(missing)), kLongWait);
    ASSERT_FALSE(format.has_value());
    // Only the outer error kind is compared. The point is that the query fails instead of
    // returning an empty format, which would read as not exportable.
    EXPECT_TRUE(format.error().debug().starts_with("Provider(InternalError(")) << format.error().debug();
    auto exported = rt_.run(session_->export_private_key(key(missing)), kLongWait);
    ASSERT_FALSE(exported.has_value());
    EXPECT_TRUE(exported.error().debug().starts_with("Provider(InternalError(")) << exported.error().debug();
    EXPECT_EQ(received(kKeyDataOpcode), 0u);
}

TEST_F(KeyExportTest, KeyOnOneHsmIsRefusedBeforeAnythingIsSent) {
    ASSERT_NO_FATAL_FAILURE(start(Option::True));
    const std::uint64_t handle = make_key(Kind::Aes, true);
    auto record = std::make_shared<session::PersistentHsmKey>();
    record->hsm_handle = session::handle_to_bytes(handle);
    // The key is made on both nodes, but this record starts out naming node 0 alone.
    record->available_nodes.insert(cluster_->node_id(0));
    // The refresh finds the key on both nodes unless node 1 loses it first.
    ASSERT_TRUE(cluster_->store(1).destroy(handle));
    const session::HsmKey one(record);
    // The handle appears in decimal here. All three operations have to fail with this same text,
    // so the availability check does not depend on what is being asked for.
    const std::string expected = fmt::format(
        "Key {} does not meet the availability requirements - The key must be available on at least 2 HSMs before "
        "being used.",
        handle);
    auto exported = rt_.run(session_->export_private_key(one), kLongWait);
    ASSERT_FALSE(exported.has_value());
    EXPECT_EQ(exported.error().display(), expected);
    auto exported_public = rt_.run(session_->export_public_key(one), kLongWait);
    ASSERT_FALSE(exported_public.has_value());
    EXPECT_EQ(exported_public.error().display(), expected);
    auto format = rt_.run(session_->get_key_export_format(one), kLongWait);
    ASSERT_FALSE(format.has_value());
    EXPECT_EQ(format.error().display(), expected);
    // The cluster is new in this test and no export came before, so the total can be compared with
    // zero directly.
    EXPECT_EQ(received(kWrapOpcode), 0u);
}

TEST_F(KeyExportTest, PublicKeysExportWhateverTheOptionAndParseWithOpenSsl) {
    ASSERT_NO_FATAL_FAILURE(start(Option::Absent));
    {
        SCOPED_TRACE("RSA: a SubjectPublicKeyInfo");
        const auto pair = rsa_keys::rsa_pair_on_both(*cluster_, rsa_keys::rsa_key(2048), {}, {});
        // The private handle has to give the same public key as the public one.
        for (const std::uint64_t handle : {pair.public_handle, pair.private_handle}) {
            auto exported = rt_.run(session_->export_public_key(key(handle)), kLongWait);
            ASSERT_TRUE(exported.has_value()) << exported.error().debug();
            // d2i_PUBKEY advances this pointer, so it must not be the buffer's own.
            const unsigned char* p = exported->data();
            std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> parsed(
                d2i_PUBKEY(nullptr, &p, static_cast<long>(exported->size())), EVP_PKEY_free);
            ASSERT_NE(parsed, nullptr);
            EXPECT_EQ(EVP_PKEY_eq(parsed.get(), rsa_keys::rsa_key(2048).get()), 1);
        }
    }
    {
        SCOPED_TRACE("EC P-256: the uncompressed point");
        std::shared_ptr<EVP_PKEY> original(EVP_EC_gen("P-256"), EVP_PKEY_free);
        const auto h = cluster_->store(0).import_key(original, sim::kClassPublicKey, {});
        ASSERT_TRUE(h.has_value());
        // As in make_key, the public key has to be on both nodes under one handle, or the export
        // would fail the availability check.
        ASSERT_EQ(cluster_->store(1).restore(*cluster_->store(0).object(*h), original, {}), *h);
        auto exported = rt_.run(session_->export_public_key(key(*h)), kLongWait);
        ASSERT_TRUE(exported.has_value()) << exported.error().debug();
        // An array, because OSSL_PARAM takes a pointer to non-const characters; prime256v1 is
        // OpenSSL's name for P-256. A bare point does not say which curve it belongs to, so the
        // group has to be supplied next to it.
        char group[] = "prime256v1";
        // The entries point into `group` and `exported` without copying, so both have to stay
        // alive until EVP_PKEY_fromdata has run.
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, exported->data(), exported->size()),
            OSSL_PARAM_construct_end(),
        };
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                        EVP_PKEY_CTX_free);
        // Has to start as null so that EVP_PKEY_fromdata allocates a new key, which the test then
        // owns and frees below.
        EVP_PKEY* parsed = nullptr;
        ASSERT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
        ASSERT_EQ(EVP_PKEY_fromdata(ctx.get(), &parsed, EVP_PKEY_PUBLIC_KEY, params), 1);
        EXPECT_EQ(EVP_PKEY_eq(parsed, original.get()), 1);
        EVP_PKEY_free(parsed);
    }
    // Neither the RSA nor the EC export asked for a wrap, which fits with public keys not
    // depending on the option.
    EXPECT_EQ(received(kWrapOpcode), 0u);
}

}  // namespace key_export_test
}  // namespace velmora::integration
