// The client's TLS private key over a provider's whole life, through the function table: the
// open brings up two simulated HSMs (a management and a cryptographic connection each, every
// one with its outer and its end-to-end TLS context), node 1 goes down and comes back, and the
// last handle is freed. The key is decoded once, when the configuration is read, and that one
// key serves every context: the freed blocks hold no more of it than that one decode leaves
// inside OpenSSL's decoders, and one decoded copy lives while the provider is open. Each key
// has a control row that decodes it once per context instead, which the probe must see.
#include "secret_probe/freed_block_probe.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "integration/sim_cluster_fixture.hpp"
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "sim/sim_cluster.hpp"
#include "support/log_capture.hpp"
#include "tls/client_identity.hpp"

namespace tls_key_probe_test {

namespace probe = velmora::test::probe;
namespace fs = std::filesystem;
namespace sim = velmora::sim;
namespace platform = velmora::platform;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::string_view kUser = "probeuser";
constexpr std::string_view kPassword = "probe-password-for-the-hsm";
constexpr std::chrono::seconds kLongWait{120};

// Blocks the one decode of a key leaves inside OpenSSL's decoders, which no caller can wipe:
// 4 or 5 for RSA-2048 and EC P-256 keys, one more when the heap hands such a block out again
// and it is freed a second time with the stale copy still in it.
constexpr std::size_t kDecodeResidue = 6;
// The outer and end-to-end contexts of a provider's life here: two connections on each of the
// two HSMs, then node 1's two again after its return.
constexpr std::size_t kContexts = 6;

// The private numbers of a PEM key, big-endian: RSA's exponent and primes, EC's scalar. The
// first is the one a decoded key holds once.
std::vector<Bytes> secret_numbers(const std::string& key_pem) {
    const probe::Pause pause;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                  BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    if (!key) throw std::runtime_error("test key unreadable");
    const bool rsa = EVP_PKEY_is_a(key.get(), "RSA") == 1;
    const std::vector<const char*> names = rsa ? std::vector<const char*>{OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1,
                                                                           OSSL_PKEY_PARAM_RSA_FACTOR2}
                                               : std::vector<const char*>{OSSL_PKEY_PARAM_PRIV_KEY};
    std::vector<Bytes> out;
    for (const char* name : names) {
        BIGNUM* n = nullptr;
        if (EVP_PKEY_get_bn_param(key.get(), name, &n) != 1) throw std::runtime_error("test key number");
        Bytes bytes(static_cast<std::size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, bytes.data());
        BN_clear_free(n);
        out.push_back(std::move(bytes));
    }
    return out;
}

// Every number in both byte orders (OpenSSL keeps its limbs least significant first).
struct Needles {
    std::vector<Bytes> numbers;
    std::vector<Bytes> reversed;

    explicit Needles(std::vector<Bytes> n) : numbers(std::move(n)) {
        const probe::Pause pause;
        for (const Bytes& b : numbers) reversed.emplace_back(b.rbegin(), b.rend());
    }
    void arm() const {
        if (numbers.size() == 1) {
            probe::arm({numbers[0], reversed[0]});
        } else {
            probe::arm({numbers[0], reversed[0], numbers[1], reversed[1], numbers[2], reversed[2]});
        }
    }
    // Live blocks holding the first number, in either order.
    [[nodiscard]] std::size_t live_copies() const {
        return probe::live_copies(numbers[0]) + probe::live_copies(reversed[0]);
    }
};

enum class Layer { Outer, EndToEnd };
enum class Run { Provider, DecodePerContext };

struct Case {
    const char* name;
    sim::KeyKind key;
    Layer layer;  // which TLS connection presents the case's key
    Run run;
};

// What a case saw: freed blocks holding the key and its live copies while in use.
struct Seen {
    std::size_t freed = 0;
    std::size_t live = 0;
    std::string stacks;
};

class TlsKeyProbe : public sim::testing::SimClusterSuite {
protected:
    static void SetUpTestSuite() {
        SimClusterSuite::SetUpTestSuite();
        // Before any capture: the bootstrap replaces the process's logger.
        (void)velmora::ksp::ensure_log_bootstrap();
    }

    void TearDown() override {
        probe::disarm();
        {
            const probe::Pause pause;
            cluster_.reset();
        }
        for (const char* v : {"VELMORA_CONFIG_FILENAME", "VELMORA_PROFILE_DIR", "VELMORA_PIN"}) ::unsetenv(v);
        SimClusterSuite::TearDown();
    }

    void write(const fs::path& path, const std::string& text) const {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

    // Two nodes knowing the user, asking for an end-to-end client certificate when `e2e`, and
    // the configuration that presents `probed` on the connection `layer` names.
    void start_cluster(Layer layer, const sim::IssuedCert& probed) {
        const bool e2e = layer == Layer::EndToEnd;
        cluster_ = std::make_unique<sim::SimCluster>(
            *pki_, sim::SimCluster::Options{.nodes = 2, .configure = [e2e](std::size_t, sim::SimNodeConfig& node) {
                                                // The HSMs' own handling is not the client's.
                                                node.on_thread_start = [] { static thread_local const probe::Pause pause; };
                                                node.e2e_requires_client_certificate = e2e;
                                            }});
        for (std::size_t i = 0; i < cluster_->size(); ++i) {
            cluster_->mgmt(i).add_user(
                sim::SimUser{std::string(kUser), 1, sim::Bytes(kPassword.begin(), kPassword.end()), {}, {}});
        }
        auto written = cluster_->write_config(dir_);
        auto config = nlohmann::json::parse(written.text);
        auto& cluster = config["clusters"][0]["cluster"];
        if (e2e) {
            write(dir_ / "e2e-client.pem", probed.cert_pem);
            write(dir_ / "e2e-client.key", probed.key_pem);
            cluster["client_cert_hsm_tls_path"] = (dir_ / "e2e-client.pem").string();
            cluster["client_key_hsm_tls_path"] = (dir_ / "e2e-client.key").string();
        } else {
            write(dir_ / "client.pem", probed.cert_pem);
            write(dir_ / "client.key", probed.key_pem);
        }
        for (const char* key : {"client.key", "e2e-client.key"}) {
            if (fs::exists(dir_ / key)) fs::permissions(dir_ / key, fs::perms::owner_read | fs::perms::owner_write);
        }
        config["logging"] = {{"log_type", "term"}, {"log_level", "trace"}};
        write(written.path, config.dump());
        fs::create_directories(dir_ / "profile");
        ::setenv("VELMORA_CONFIG_FILENAME", written.path.c_str(), 1);
        ::setenv("VELMORA_PROFILE_DIR", (dir_ / "profile").c_str(), 1);
        ::setenv("VELMORA_PIN", (std::string(kUser) + ":" + std::string(kPassword)).c_str(), 1);
    }

    // The provider's life through the function table: open on both nodes, node 1 down and
    // back, the last handle freed. Armed throughout; the live copies are counted once node 1
    // is back.
    void provider_life(const Needles& needles, Seen& seen) {
        NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = nullptr;
        ASSERT_EQ(GetKeyStorageInterface(nullptr, &table, 0), platform::ERROR_SUCCESS);
        ASSERT_NE(table, nullptr);
        needles.arm();
        NCRYPT_PROV_HANDLE provider = 0;
        ASSERT_EQ(table->OpenProvider(&provider, u"Velmora Key Storage Provider", 0), platform::ERROR_SUCCESS);
        // Freed however the case ends: the next one reads its configuration afresh.
        struct FreeOnExit {
            NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table;
            NCRYPT_PROV_HANDLE provider;
            ~FreeOnExit() {
                if (provider != 0) (void)table->FreeProvider(provider);
            }
        } free_on_exit{table, provider};
        const std::size_t logins = cluster_->mgmt(1).login_requests();
        cluster_->stop(1);
        cluster_->restart(1);
        // Node 1 logs the user in again once both of its connections are back.
        ASSERT_TRUE(cluster_->hsm(1).wait_until([&] { return cluster_->mgmt(1).login_requests() > logins; }, kLongWait))
            << "node 1 reconnected";
        seen.live = needles.live_copies();
        free_on_exit.provider = 0;
        EXPECT_EQ(table->FreeProvider(provider), platform::ERROR_SUCCESS);
        seen.freed = probe::hits();
        seen.stacks = probe::hit_stacks();
    }

    // The control: the key decoded anew for each context, as a context that decodes its own
    // text does, each decoded key living as long as its context.
    static void decode_per_context(const std::string& key_pem, const Needles& needles, Seen& seen) {
        velmora::secret_alloc::SecretVec text;
        {
            const probe::Pause pause;
            text = velmora::secret_alloc::SecretVec::copy_of(
                {reinterpret_cast<const std::uint8_t*>(key_pem.data()), key_pem.size()});
        }
        needles.arm();
        std::vector<std::shared_ptr<const velmora::tls::ClientKey>> keys;
        for (std::size_t i = 0; i < kContexts; ++i) {
            keys.push_back(velmora::tls::ClientKey::decode(text));
            ASSERT_NE(keys.back()->key(), nullptr);
        }
        seen.live = needles.live_copies();
        keys.clear();
        seen.freed = probe::hits();
        seen.stacks = probe::hit_stacks();
    }

    // Declared first: outlives every thread that logs into it.
    velmora::test_support::LogCapture logs_;
    std::unique_ptr<sim::SimCluster> cluster_;
};

TEST_F(TlsKeyProbe, OneDecodePerCredentialOverAProvidersLife) {
    const std::vector<Case> cases = {
        {"RSA-2048, outer connection", sim::KeyKind::Rsa2048, Layer::Outer, Run::Provider},
        {"RSA-2048, outer connection, control", sim::KeyKind::Rsa2048, Layer::Outer, Run::DecodePerContext},
        {"EC P-256, outer connection", sim::KeyKind::EcP256, Layer::Outer, Run::Provider},
        {"EC P-256, outer connection, control", sim::KeyKind::EcP256, Layer::Outer, Run::DecodePerContext},
        {"RSA-2048, end-to-end session", sim::KeyKind::Rsa2048, Layer::EndToEnd, Run::Provider},
        {"RSA-2048, end-to-end session, control", sim::KeyKind::Rsa2048, Layer::EndToEnd, Run::DecodePerContext},
        {"EC P-256, end-to-end session", sim::KeyKind::EcP256, Layer::EndToEnd, Run::Provider},
        {"EC P-256, end-to-end session, control", sim::KeyKind::EcP256, Layer::EndToEnd, Run::DecodePerContext},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::CertSpec spec;
        spec.common_name = "velmora-probe-client";
        spec.extended_key_usage = {"clientAuth"};
        spec.key = c.key;
        std::optional<sim::IssuedCert> probed;
        {
            const probe::Pause pause;
            probed = pki_->ca.issue(spec);
        }
        const Needles needles(secret_numbers(probed->key_pem));
        Seen seen;
        if (c.run == Run::Provider) {
            ASSERT_NO_FATAL_FAILURE(start_cluster(c.layer, *probed));
            ASSERT_NO_FATAL_FAILURE(provider_life(needles, seen));
        } else {
            ASSERT_NO_FATAL_FAILURE(decode_per_context(probed->key_pem, needles, seen));
        }
        probe::disarm();
        std::printf("%s: %zu freed blocks holding the key, %zu live copies\n", c.name, seen.freed, seen.live);
        if (c.run == Run::Provider) {
            EXPECT_LE(seen.freed, kDecodeResidue) << seen.stacks;
            EXPECT_EQ(seen.live, 1U);
        } else {
            EXPECT_GT(seen.freed, kDecodeResidue) << "the probe sees what each decode leaves";
            EXPECT_EQ(seen.live, kContexts) << "the probe sees each decoded copy";
        }
        TearDown();
        SetUp();
    }
}

}  // namespace tls_key_probe_test
