// The stand-in router run as child processes against two simulated HSMs, as applications
// use the provider: one set of processes creates keys, later ones list, read, export,
// delete and (failing) open them, with key files and without, for every curve and modulus
// size in both modes, and a deletion beside an overwrite of the same name in another
// process. Every key property is read once, in a process of its own. The exported blob and PEM file are checked with OpenSSL against the public key
// the HSMs hold.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "common/key_files.hpp"
#include "ksp_fixture.hpp"
#include "openssl_signatures.hpp"
#include "sim/handler_wire.hpp"

extern char** environ;

namespace velmora::ksp {
namespace router_end_to_end_test {

using Bytes = std::vector<std::uint8_t>;
using Args = std::vector<std::string>;
namespace attr = sim::attr;

struct RunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string joined(const Args& args) {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    return line;
}

struct RouterKey {
    std::string algorithm;
    std::optional<std::uint32_t> length;
    std::string name;
    int bits;  // modulus or curve size
    [[nodiscard]] bool rsa() const { return algorithm == "RSA"; }
};

// Every key property is read once, each from the family where it says most.
const std::vector<std::string> kCurveKeyProperties = {"Name", "Unique Name", "Length", "Lengths", "Algorithm Name"};
const std::vector<std::string> kRsaKeyProperties = {"Key Type", "Key Usage", "Export Policy", "Algorithm Group",
                                                    "Block Length"};

class RouterEndToEndTest : public testing::KspSuite {
protected:
    void SetUp() override {
        KspSuite::SetUp();
        // The children log errors only; their output is shown when a command fails.
        auto config = nlohmann::json::parse(written_.text);
        config["logging"] = {{"log_type", "term"}, {"log_level", "error"}};
        child_config_ = dir_ / "router.json";
        std::ofstream(child_config_, std::ios::binary) << config.dump();
        out_dir_ = dir_ / "out";
        std::filesystem::create_directories(out_dir_);
        std::string sanitizer_options = "detect_leaks=0";
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) {
                sanitizer_options = std::string(*e + 13) + ":" + sanitizer_options;
            } else if (std::strncmp(*e, "VELMORA_CONFIG_FILENAME=", 24) != 0) {
                env_.emplace_back(*e);
            }
        }
        env_.push_back("VELMORA_CONFIG_FILENAME=" + child_config_.string());
        // Under the sanitizers, the library's paths are leak-checked in this program's own
        // tests; a leak check at the end of each child would double this test's time.
        env_.push_back("ASAN_OPTIONS=" + sanitizer_options);
    }

    struct Child {
        pid_t pid = -1;
        int spawn_error = 0;
        std::filesystem::path out, err;
    };

    Child start(const Args& args) {
        std::vector<char*> envp;
        for (auto& e : env_) envp.push_back(e.data());
        envp.push_back(nullptr);
        Args argv_s = {VELMORA_KSP_ROUTER, "--library", VELMORA_KSP_LIBRARY_FILE};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        Child c;
        c.out = out_dir_ / ("run" + std::to_string(runs_) + ".out");
        c.err = out_dir_ / ("run" + std::to_string(runs_) + ".err");
        ++runs_;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        c.spawn_error = posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return c;
    }

    static RunResult finish(const Child& c) {
        RunResult r;
        if (c.spawn_error != 0) {
            r.err = std::string("spawn failed: ") + std::strerror(c.spawn_error);
            return r;
        }
        int status = 0;
        while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
        }
        r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(c.out);
        r.err = slurp(c.err);
        return r;
    }

    // One command after another: the simulated HSMs give every connection of the user the
    // same session, so the first process to log out would end the login of any other.
    std::vector<RunResult> run_all(const std::vector<Args>& batch) {
        std::vector<RunResult> results;
        for (const auto& args : batch) results.push_back(finish(start(args)));
        return results;
    }

    // The batch, each command expected to succeed.
    std::vector<RunResult> all_ok(const std::vector<Args>& batch) {
        auto results = run_all(batch);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            EXPECT_EQ(results[i].exit_code, 0)
                << joined(batch[i]) << "\nstdout: " << results[i].out << "\nstderr: " << results[i].err;
        }
        return results;
    }

    std::filesystem::path key_dir() {
        auto dir = common::legacy_global_partition_dir();
        EXPECT_TRUE(dir.has_value());
        return dir ? *dir : std::filesystem::path();
    }

    // The public key the HSMs hold for the key of this name; null when there is none.
    std::shared_ptr<EVP_PKEY> hsm_public_key(const std::string& name) {
        for (std::size_t node = 0; node < cluster_->size(); ++node) {
            for (const auto handle : cluster_->store(node).find({{attr::kId, Bytes(name.begin(), name.end())}})) {
                const auto object = cluster_->store(node).object(handle);
                if (object && object->object_class == sim::kClassPublicKey) return cluster_->store(node).evp_pkey(handle);
            }
        }
        return nullptr;
    }

    // The CNG public blob, field by field, against the HSMs' public key.
    static void check_blob(const RouterKey& key, const Bytes& blob, EVP_PKEY* expected) {
        auto u32 = [&](std::size_t at) {
            std::uint32_t v = 0;
            std::memcpy(&v, blob.data() + at, 4);
            return v;
        };
        if (key.rsa()) {
            ASSERT_GE(blob.size(), 24u);
            EXPECT_EQ(u32(0), platform::BCRYPT_RSAPUBLIC_MAGIC);
            EXPECT_EQ(u32(4), static_cast<std::uint32_t>(key.bits));
            const std::uint32_t e_len = u32(8);
            const std::uint32_t n_len = u32(12);
            ASSERT_EQ(blob.size(), 24u + e_len + n_len);
            auto bytes_of = [&](const char* param) {
                BIGNUM* bn = nullptr;
                Bytes out;
                if (EVP_PKEY_get_bn_param(expected, param, &bn) == 1) {
                    out.resize(static_cast<std::size_t>(BN_num_bytes(bn)));
                    BN_bn2bin(bn, out.data());
                }
                BN_free(bn);
                return out;
            };
            EXPECT_EQ(Bytes(blob.begin() + 24, blob.begin() + 24 + e_len), bytes_of(OSSL_PKEY_PARAM_RSA_E));
            EXPECT_EQ(Bytes(blob.begin() + 24 + e_len, blob.end()), bytes_of(OSSL_PKEY_PARAM_RSA_N));
        } else {
            const std::size_t coordinate = static_cast<std::size_t>((key.bits + 7) / 8);
            ASSERT_EQ(blob.size(), 8 + 2 * coordinate);
            EXPECT_EQ(u32(4), coordinate);
            std::size_t len = 0;
            ASSERT_EQ(EVP_PKEY_get_octet_string_param(expected, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len), 1);
            Bytes point(len);
            ASSERT_EQ(EVP_PKEY_get_octet_string_param(expected, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), len, &len), 1);
            ASSERT_EQ(point.size(), 1 + 2 * coordinate);  // 04 || X || Y
            EXPECT_EQ(Bytes(blob.begin() + 8, blob.end()), Bytes(point.begin() + 1, point.end()));
        }
    }

    // The line key-property prints for the key.
    static std::string expected_property(const RouterKey& k, const std::string& property) {
        const std::string bits = std::to_string(k.bits);
        if (property == "Name" || property == "Unique Name") return property + ": " + k.name;
        if (property == "Length") return "Length: " + bits;
        if (property == "Lengths") {
            return k.rsa() ? "Lengths: min 2048 max 4096 increment 256 default 2048"
                           : fmt::format("Lengths: min {0} max {0} increment 0 default {0}", bits);
        }
        if (property == "Key Type") return "Key Type: 0";
        if (property == "Key Usage") return "Key Usage: 3";  // sign and decrypt
        if (property == "Export Policy") return "Export Policy: 1";
        if (property == "Algorithm Name") return "Algorithm Name: " + k.algorithm;
        if (property == "Algorithm Group") return k.rsa() ? "Algorithm Group: RSA" : "Algorithm Group: ECDSA";
        if (property == "Block Length") return "Block Length: " + std::to_string(k.bits / 8);
        return "?";
    }

    // A hash signed by one process and verified by another, the signature also checked with
    // OpenSSL; an OpenSSL OAEP ciphertext decrypted by a third.
    void sign_verify_decrypt(const std::string& ec, const std::string& rsa) {
        const auto ec_key = hsm_public_key(ec);
        const auto rsa_key = hsm_public_key(rsa);
        ASSERT_TRUE(ec_key && rsa_key);
        Bytes hash(32);
        for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(0xA0 + i);
        std::string hex;
        for (const auto b : hash) hex += fmt::format("{:02x}", b);
        const Bytes message = {'r', 'o', 'u', 't', 'e', 'r'};
        Bytes ciphertext(512);
        std::size_t length = ciphertext.size();
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(rsa_key.get(), nullptr);
        ASSERT_NE(ctx, nullptr);
        const bool encrypted = EVP_PKEY_encrypt_init(ctx) == 1 &&
                               EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
                               EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
                               EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1 &&
                               EVP_PKEY_encrypt(ctx, ciphertext.data(), &length, message.data(), message.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        ASSERT_TRUE(encrypted);
        ciphertext.resize(length);
        const auto in = out_dir_ / "oaep.bin";
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(ciphertext.data()),
                                                  static_cast<std::streamsize>(ciphertext.size()));
        const auto signature = out_dir_ / "ecdsa.sig";
        const auto plaintext = out_dir_ / "oaep.out";
        const auto results = all_ok({{"sign", "--name", ec, "--hash", hex, "--padding", "none", "--out", signature.string()},
                                     {"verify", "--name", ec, "--hash", hex, "--signature", signature.string(),
                                      "--padding", "none"},
                                     {"decrypt", "--name", rsa, "--padding", "oaep", "--digest", "SHA256", "--in",
                                      in.string(), "--out", plaintext.string()}});
        EXPECT_NE(results[1].out.find("Signature verified with " + ec), std::string::npos) << results[1].out;
        const std::string raw = slurp(signature);
        ASSERT_EQ(raw.size(), 64u);
        const std::span<const std::uint8_t> raw_bytes(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
        EXPECT_TRUE(testing::openssl_verifies(ec_key.get(), std::nullopt, hash, raw_bytes));
        EXPECT_EQ(slurp(plaintext), std::string(message.begin(), message.end()));
    }

    // `compat`: keys are recorded in key files. `crypto`: the first and last keys (a curve
    // and an RSA key) also sign, verify and decrypt.
    void round_trip(const std::vector<RouterKey>& keys, bool compat, std::size_t read,
                    const std::vector<std::string>& properties, bool crypto = false) {
        // One set of processes creates the keys ...
        std::vector<Args> creates;
        for (const auto& k : keys) {
            Args args = {"create", "--alg", k.algorithm, "--name", k.name};
            if (k.length) args.insert(args.end(), {"--length", std::to_string(*k.length)});
            creates.push_back(args);
        }
        const auto created = all_ok(creates);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            EXPECT_NE(created[i].out.find("created " + keys[i].name), std::string::npos) << created[i].out;
            EXPECT_EQ(std::filesystem::exists(key_dir() / keys[i].name), compat) << keys[i].name;
        }
        if (compat) {
            // A name taken by another process's key needs the overwrite flag.
            const auto again = run_all({{"create", "--alg", "ECDSA_P256", "--name", keys[read].name}});
            EXPECT_EQ(again[0].exit_code, 2);
            EXPECT_NE(again[0].err.find("CreatePersistedKey failed: 0x8009000F NTE_EXISTS"), std::string::npos)
                << again[0].err;
        }

        // ... and later ones list, read and export them; `properties` are read from `keys[read]`.
        std::vector<Args> batch = {{"list"}};
        for (const auto& p : properties) batch.push_back({"key-property", "--name", keys[read].name, p});
        const std::size_t first_export = batch.size();
        for (const auto& k : keys) {
            batch.push_back({"export", "--name", k.name, "--blob", (out_dir_ / (k.name + ".blob")).string(), "--pem",
                             (out_dir_ / (k.name + ".pem")).string()});
        }
        const auto results = all_ok(batch);
        for (const auto& k : keys) EXPECT_NE(results[0].out.find(k.name), std::string::npos) << k.name << ": " << results[0].out;
        for (std::size_t i = 0; i < properties.size(); ++i) {
            const std::string line = expected_property(keys[read], properties[i]);
            EXPECT_NE(results[1 + i].out.find(line + "\n"), std::string::npos) << line << " in " << results[1 + i].out;
        }
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const auto& k = keys[i];
            SCOPED_TRACE(k.name);
            const auto expected = hsm_public_key(k.name);
            ASSERT_NE(expected, nullptr);
            const std::string blob = slurp(out_dir_ / (k.name + ".blob"));
            check_blob(k, Bytes(blob.begin(), blob.end()), expected.get());
            const auto pem_path = out_dir_ / (k.name + ".pem");
            FILE* pem = std::fopen(pem_path.c_str(), "r");
            ASSERT_NE(pem, nullptr);
            EVP_PKEY* from_pem = PEM_read_PUBKEY(pem, nullptr, nullptr, nullptr);
            std::fclose(pem);
            ASSERT_NE(from_pem, nullptr);
            EXPECT_EQ(EVP_PKEY_eq(from_pem, expected.get()), 1);
            EVP_PKEY_free(from_pem);
            const std::string command = "openssl pkey -pubin -in '" + pem_path.string() + "' -noout";
            EXPECT_EQ(std::system(command.c_str()), 0) << command;
            EXPECT_NE(results[first_export + i].out.find("Exported " + k.name), std::string::npos);
        }

        if (crypto) sign_verify_decrypt(keys.front().name, keys.back().name);

        // Deleted by further processes: objects, key files and names are gone for good.
        std::vector<Args> deletes;
        for (const auto& k : keys) deletes.push_back({"delete", "--name", k.name});
        (void)all_ok(deletes);
        for (const auto& k : keys) {
            EXPECT_FALSE(std::filesystem::exists(key_dir() / k.name)) << k.name;
            EXPECT_EQ(hsm_public_key(k.name), nullptr) << k.name;
        }
        const auto gone = run_all({{"open", "--name", keys[read].name}});
        EXPECT_EQ(gone[0].exit_code, 2);
        EXPECT_NE(gone[0].err.find("OpenKey failed: 0x80090016 NTE_BAD_KEYSET"), std::string::npos) << gone[0].err;
    }

    std::filesystem::path child_config_;
    std::filesystem::path out_dir_;
    std::vector<std::string> env_;
    std::size_t runs_ = 0;
};

// The six kinds of key the router creates, a curve first and an RSA key last.
std::vector<RouterKey> every_kind(const std::string& prefix) {
    return {{"ECDSA_P256", {}, prefix + "-p256", 256}, {"ECDSA_P384", {}, prefix + "-p384", 384},
            {"ECDSA_P521", {}, prefix + "-p521", 521}, {"RSA", {}, prefix + "-rsa2048", 2048},
            {"RSA", 3072, prefix + "-rsa3072", 3072},  {"RSA", 4096, prefix + "-rsa4096", 4096}};
}

class RouterEndToEndCompatTest : public RouterEndToEndTest {
protected:
    [[nodiscard]] std::string cluster_options() const override { return R"({"legacy_compatibility_mode": true})"; }
};

TEST_F(RouterEndToEndTest, KeysFoundByTheirIdOutliveTheProcessThatMadeThem) {
    round_trip(every_kind("e2e-id"), false, 0, kCurveKeyProperties, true);
}

TEST_F(RouterEndToEndCompatTest, KeysRecordedInKeyFilesOutliveTheProcessThatMadeThem) {
    round_trip(every_kind("e2e-file"), true, 3, kRsaKeyProperties);
}

// Two processes on one name: one deletes the key while another overwrites it, and the
// overwrite publishes its key file while the deletion still waits for the HSMs (their
// answers to the tombstones are kept back). The name then holds the new key.
TEST_F(RouterEndToEndCompatTest, ADeletionInOneProcessLeavesTheKeyFileAnOverwriteInAnotherPublished) {
    constexpr std::uint16_t kTombstone = 0x2D;
    all_ok({{"create", "--alg", "ECDSA_P256", "--name", "shared-name"}});
    for (std::size_t i = 0; i < cluster_->size(); ++i) cluster_->hsm(i).hold_answers(sim::handler_wire::kMsgLibrary, kTombstone);
    const Child deletion = start({"delete", "--name", "shared-name"});
    struct Release {
        sim::SimCluster& cluster;
        ~Release() {
            for (std::size_t i = 0; i < cluster.size(); ++i) cluster.hsm(i).release_held_answers();
        }
    } release{*cluster_};
    bool held = true;
    for (std::size_t i = 0; i < cluster_->size(); ++i) {
        auto& node = cluster_->hsm(i);
        held = node.wait_until([&] { return node.held_answers() == 2; }) && held;
    }
    EXPECT_TRUE(held) << "the deletion's tombstones were not kept back";
    all_ok({{"create", "--alg", "ECDSA_P384", "--name", "shared-name", "--overwrite"}});
    for (std::size_t i = 0; i < cluster_->size(); ++i) cluster_->hsm(i).release_held_answers();
    const RunResult deleted = finish(deletion);
    EXPECT_EQ(deleted.exit_code, 0) << deleted.out << deleted.err;

    ASSERT_TRUE(std::filesystem::exists(key_dir() / "shared-name")) << "the deletion removed the new key's file";
    const auto opened = all_ok({{"key-property", "--name", "shared-name", "Algorithm Name"}});
    EXPECT_NE(opened[0].out.find("Algorithm Name: ECDSA_P384"), std::string::npos) << opened[0].out;
    all_ok({{"delete", "--name", "shared-name"}});
    EXPECT_FALSE(std::filesystem::exists(key_dir() / "shared-name"));
    EXPECT_EQ(hsm_public_key("shared-name"), nullptr);
}

}  // namespace router_end_to_end_test
}  // namespace velmora::ksp
