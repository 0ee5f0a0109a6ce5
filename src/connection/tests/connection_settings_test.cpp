/*
 * Checks where the TLS material of a connection comes from: first how configured options and
 * deployed defaults are merged, then how those defaults are read from disk. The merging tests work
 * on in-memory values and compare the outer (tls) and the end-to-end (e2e) part of the resulting
 * config. The loading tests put real files with chosen modes into a temporary directory and look
 * at what load_default_tls_material returns. A file it refuses shows up as an absent part together
 * with a logged error, so those tests capture the log around the load.
 */
#include "connection/connection_settings.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/log_capture.hpp"
#include "tls/client_identity.hpp"

namespace velmora::connection {
namespace connection_settings_test {

namespace fs = std::filesystem;

// The body is one letter repeated, 'a' giving "aaaaaaaa", so blocks can be told apart and compared
// as text. It is no real certificate, which suffices because these tests only split and copy the
// text.
std::string pem_block(char fill) {
    return "-----BEGIN CERTIFICATE-----\n" + std::string(8, fill) + "\n-----END CERTIFICATE-----\n";
}

ByteBuffer bytes(std::string_view text) { return ByteBuffer(text.begin(), text.end()); }

// Fills in the certificate and key text only; the test on shared keys uses
// CertificateAndKey::decoded instead, which also sets the decoded key.
CertificateAndKey credential(std::string_view cert, std::string key) {
    return CertificateAndKey{bytes(cert), secret_alloc::SecretVec::from_string(std::move(key))};
}

// Three certificates here against a single one in the configured list, so the two sources cannot
// be confused.
DefaultTlsMaterial some_defaults() {
    DefaultTlsMaterial d;
    d.trust_list = {pem_block('a'), pem_block('b'), pem_block('c')};
    d.client_credential = credential("default-cert", "default-key");
    return d;
}

// The two validation flags have opposite values, so passing one in place of the other would be
// noticed.
TlsFileOptions some_settings() {
    TlsFileOptions s;
    s.hsm_ca_file = "/etc/hsm/ca.pem";
    s.hsm_tls_client_cert_and_key = credential("inner-cert", "inner-key");
    s.disable_basic_constraints_validation = true;
    s.disable_ca_key_size_validation = false;
    return s;
}

// The trust list and the client credential are chosen independently of each other. With only the
// client configured, the result has the three default certificates next to "conf-cert".
TEST(BuildConnectionSettings, ConfiguredMaterialWinsAndDefaultsFillTheGaps) {
    struct Case {
        const char* name;
        bool configured_trust;
        bool configured_client;
        bool defaults;
        std::vector<std::string> trust;
        std::optional<std::string> client_cert;
        std::optional<std::string> client_key;
    };
    // A configured trust list replaces the defaults and is not added to them: the result is the
    // one block of 'x', not four blocks. With neither source present, the list is empty and there
    // is no client identity.
    const Case cases[] = {
        {"nothing configured", false, false, true, {pem_block('a'), pem_block('b'), pem_block('c')}, "default-cert",
         "default-key"},
        {"client configured", false, true, true, {pem_block('a'), pem_block('b'), pem_block('c')}, "conf-cert", "conf-key"},
        {"trust list configured", true, false, true, {pem_block('x')}, "default-cert", "default-key"},
        {"both configured", true, true, true, {pem_block('x')}, "conf-cert", "conf-key"},
        {"no defaults deployed", false, false, false, {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsFileOptions settings = some_settings();
        if (c.configured_trust) settings.ca_certificates = std::vector<ByteBuffer>{bytes(pem_block('x'))};
        if (c.configured_client) settings.client_cert_and_key = credential("conf-cert", "conf-key");
        const DefaultTlsMaterial defaults = c.defaults ? some_defaults() : DefaultTlsMaterial{};

        const ServerConnectionConfig config = build_connection_settings(settings, defaults);
        EXPECT_EQ(config.tls.ca_certificates, c.trust);
        // Stops the row on a mismatch, since the identity is dereferenced next. A row sets the
        // expected certificate and key together or not at all, so testing the certificate covers
        // both.
        ASSERT_EQ(config.tls.client_identity.has_value(), c.client_cert.has_value());
        if (c.client_cert) {
            EXPECT_EQ(config.tls.client_identity->certificate_pem, *c.client_cert);
            EXPECT_EQ(config.tls.client_identity->private_key_pem.as_string_view(), *c.client_key);
        }
        // The end-to-end part passes through whatever the outer part is.
        EXPECT_EQ(config.e2e.hsm_ca_file, "/etc/hsm/ca.pem");
        ASSERT_TRUE(config.e2e.client_credential);
        EXPECT_EQ(config.e2e.client_credential->certificate_chain_pem, "inner-cert");
        EXPECT_EQ(config.e2e.client_credential->private_key_pem.as_string_view(), "inner-key");
        EXPECT_TRUE(config.e2e.disable_basic_constraints_validation);
        EXPECT_FALSE(config.e2e.disable_ca_key_size_validation);
    }
}

TEST(BuildConnectionSettings, AbsentSecondCredentialStaysAbsentAndBundlesAreSplit) {
    TlsFileOptions settings;
    settings.disable_ca_key_size_validation = true;
    // One directory entry holding two certificates, then one holding no certificate at all.
    settings.ca_certificates = std::vector<ByteBuffer>{bytes("junk\n" + pem_block('p') + pem_block('q')), bytes("garbage")};
    const ServerConnectionConfig config = build_connection_settings(settings, some_defaults());
    EXPECT_EQ(config.tls.ca_certificates, (std::vector<std::string>{pem_block('p'), pem_block('q'), "garbage"}));
    // The defaults do hold a client credential, but it serves the outer connection only and must
    // not fill the gap in the end-to-end part.
    EXPECT_FALSE(config.e2e.client_credential);
    EXPECT_TRUE(config.e2e.disable_ca_key_size_validation);
}

// Every bring-up's settings carry the key decoded once with the files, not a decode of their own.
TEST(BuildConnectionSettings, BothCredentialsShareTheKeyDecodedOnce) {
    TlsFileOptions settings = some_settings();
    settings.client_cert_and_key =
        CertificateAndKey::decoded(bytes("conf-cert"), secret_alloc::SecretVec::from_string("conf-key"));
    settings.hsm_tls_client_cert_and_key =
        CertificateAndKey::decoded(bytes("inner-cert"), secret_alloc::SecretVec::from_string("inner-key"));
    // Without this check, the comparisons below would also pass if both sides were null.
    ASSERT_TRUE(settings.client_cert_and_key->key && settings.hsm_tls_client_cert_and_key->key);
    // Two rounds show that building the settings leaves the options intact and hands out the same
    // decoded key object again; the pointers are compared, not the contents.
    for (int bring_up = 0; bring_up < 2; ++bring_up) {
        const ServerConnectionConfig config = build_connection_settings(settings, DefaultTlsMaterial{});
        ASSERT_TRUE(config.tls.client_identity && config.e2e.client_credential);
        EXPECT_EQ(config.tls.client_identity->key, settings.client_cert_and_key->key);
        EXPECT_EQ(config.e2e.client_credential->key, settings.hsm_tls_client_cert_and_key->key);
    }
}

// Public: the case tables arrange it through lambdas.
class DefaultTlsMaterialTest : public ::testing::Test {
public:
    // The process id and the test name keep simultaneous runs and different tests apart. Removing
    // the directory first clears leftovers, which also lets a test call this again between its
    // rows.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("velmora-default-tls-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The temporary stream is closed at the end of its statement, before the mode is set. Setting
    // the mode explicitly makes it independent of the umask and also corrects the mode of a file
    // that existed already.
    fs::path write(std::string_view name, const std::string& content, mode_t mode = 0600) const {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << content;
        ::chmod(p.c_str(), mode);
        return p;
    }

    fs::path dir_;
};

// The trust list and the client credential fail separately: a refused key leaves the three
// certificates in place, and a refused trust list leaves the credential.
TEST_F(DefaultTlsMaterialTest, ReadsWhatIsUsableAndLeavesTheRestAbsent) {
    const std::string trust = pem_block('a') + pem_block('b') + pem_block('c');
    struct Case {
        const char* name;
        std::function<void(const DefaultTlsMaterialTest&)> arrange;
        std::size_t trust_count;
        bool credential;
        bool error_logged;
    };
    // The complete, accepted layout. The failing rows start from it and spoil one thing, so that
    // one thing is the cause of the result.
    const auto all_good = [&](const DefaultTlsMaterialTest& t) {
        t.write(kDefaultTrustListFile, trust, 0644);
        t.write(kDefaultClientCertificateFile, "cert-text", 0644);
        t.write(kDefaultClientKeyFile, "key-text", 0600);
    };
    const Case cases[] = {
        {"nothing deployed", [](const DefaultTlsMaterialTest&) {}, 0, false, false},
        {"everything deployed", all_good, 3, true, false},
        {"key readable by group",
         [&](const DefaultTlsMaterialTest& t) {
             all_good(t);
             ::chmod((t.dir_ / kDefaultClientKeyFile).c_str(), 0640);
         },
         3, false, true},
        {"key writable by others",
         [&](const DefaultTlsMaterialTest& t) {
             // Mode 0602 adds only the write bit for others to the owner's rights, as 0640 above
             // adds only the read bit for the group. Either one is enough for the key to be
             // refused.
             all_good(t);
             ::chmod((t.dir_ / kDefaultClientKeyFile).c_str(), 0602);
         },
         3, false, true},
        {"key is a symbolic link",
         [&](const DefaultTlsMaterialTest& t) {
             all_good(t);
             // The link's target has good content and mode 0600, so the link itself is the reason
             // for the refusal.
             const fs::path real = t.write("real-key.pem", "key-text", 0600);
             fs::remove(t.dir_ / kDefaultClientKeyFile);
             fs::create_symlink(real, t.dir_ / kDefaultClientKeyFile);
         },
         3, false, true},
        {"key is a directory",
         [&](const DefaultTlsMaterialTest& t) {
             all_good(t);
             // The file has to go first, because a directory cannot be created under a name that
             // is taken. Mode 0700 gives nothing to group or others, so the refusal is not about
             // permissions.
             fs::remove(t.dir_ / kDefaultClientKeyFile);
             fs::create_directory(t.dir_ / kDefaultClientKeyFile);
             ::chmod((t.dir_ / kDefaultClientKeyFile).c_str(), 0700);
         },
         3, false, true},
        {"certificate without key",
         [&](const DefaultTlsMaterialTest& t) {
             // Half a credential is reported as an error, whereas the first row, with neither
             // file, is silent.
             all_good(t);
             fs::remove(t.dir_ / kDefaultClientKeyFile);
         },
         3, false, true},
        {"trust list too large",
         [&](const DefaultTlsMaterialTest& t) {
             all_good(t);
             // One byte above the limit. Writing truncates the good trust list first, so the file
             // holds just these bytes.
             t.write(kDefaultTrustListFile, std::string(kMaxTlsFileSize + 1, 'x'), 0644);
         },
         0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the directory again, so files, links and modes of the previous row do not carry
        // over.
        SetUp();
        c.arrange(*this);
        test_support::LogCapture logs;
        const DefaultTlsMaterial m = load_default_tls_material(dir_);
        EXPECT_EQ(m.trust_list.size(), c.trust_count);
        // The index is valid only in rows that expect three certificates; finding 'c' last shows
        // that the order of the file is kept.
        if (c.trust_count == 3) {
            EXPECT_EQ(m.trust_list[2], pem_block('c'));
        }
        ASSERT_EQ(m.client_credential.has_value(), c.credential);
        if (c.credential) {
            EXPECT_EQ(m.client_credential->certificate, bytes("cert-text"));
            EXPECT_EQ(m.client_credential->private_key.as_string_view(), "key-text");
            // Decoded with the files (this text gives no key, which each context then reports).
            ASSERT_TRUE(m.client_credential->key);
            // The holder of the decoded key exists although "key-text" yields no key, so a failed
            // decoding does not make the credential absent.
            EXPECT_EQ(m.client_credential->key->key(), nullptr);
        }
        EXPECT_EQ(logs.count(spdlog::level::err, "") > 0, c.error_logged);
    }
}

// A part the configuration names itself is not read: its files' faults say nothing.
TEST_F(DefaultTlsMaterialTest, ReadsOnlyTheNeededParts) {
    write(kDefaultTrustListFile, pem_block('a'), 0644);
    write(kDefaultClientCertificateFile, "cert-text", 0644);
    // Mode 0644 lets group and others read the key. Both rows use the same files, so only the
    // requested parts differ.
    write(kDefaultClientKeyFile, "key-text", 0644);  // refused when read
    struct Case {
        const char* name;
        DefaultTlsNeeds needs;
        std::size_t trust_count;
        bool error_logged;
    };
    // In the first row the unacceptable key goes unmentioned because it is not needed. In the
    // second the trust list stays empty although its file is good, and the key is reported.
    const Case cases[] = {
        {"trust list only", {.trust_list = true, .client_credential = false}, 1, false},
        {"client credential only", {.trust_list = false, .client_credential = true}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture logs;
        const DefaultTlsMaterial m = load_default_tls_material(dir_, c.needs);
        EXPECT_EQ(m.trust_list.size(), c.trust_count);
        EXPECT_FALSE(m.client_credential.has_value());
        // Looks for the key file's name in the message, so an error about some other file would
        // not satisfy the second row.
        EXPECT_EQ(logs.count(spdlog::level::err, "default-client-key.pem is not used") > 0, c.error_logged);
    }
}

}  // namespace connection_settings_test
}  // namespace velmora::connection
