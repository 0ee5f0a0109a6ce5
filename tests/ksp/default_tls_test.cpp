// A configuration that names no trust list and no client certificate for the TLS
// connection to the HSMs: the provider takes the default ones deployed beside the
// configuration file, and refuses a default key file others may read.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/runtime.hpp"
#include "connection/connection_settings.hpp"
#include "ksp_fixture.hpp"

namespace velmora::ksp {
namespace default_tls_test {

namespace fs = std::filesystem;
using platform::ERROR_SUCCESS;
using platform::NTE_FAIL;

class DefaultTls : public testing::KspSuite {
protected:
    void SetUp() override {
        KspSuite::SetUp();
        // Neither trust list nor client credential named; no pool retries, so a refused
        // connection fails the open after the connect attempts alone.
        auto config = nlohmann::json::parse(written_.text);
        auto& cluster = config["clusters"][0]["cluster"];
        for (const char* key : {"ca_cert_path", "client_cert_path", "client_key_path"}) cluster.erase(key);
        cluster["options"]["initial_connection_max_retries"] = 0;
        written_.text = config.dump();
        std::ofstream(written_.path, std::ios::binary | std::ios::trunc) << written_.text;
        beside_ = written_.path.parent_path();
    }

    void deploy(std::string_view name, const std::string& text, mode_t mode) const {
        const fs::path path = beside_ / name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    fs::path beside_;
};

TEST_F(DefaultTls, DefaultsBesideTheConfigurationCarryTheConnections) {
    struct Case {
        const char* name;
        mode_t key_mode;
        bool opens;
    };
    const Case cases[] = {
        {"key file the owner's alone", 0600, true},
        // Refused, so no client certificate is presented and the HSMs refuse the handshake.
        {"key file the group may read", 0640, false},
    };
    // The issuer of the HSMs' certificate is not the first of the list.
    const std::string trust = pki_->other_ca.cert_pem() + pki_->ca.cert_pem();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        deploy(connection::kDefaultTrustListFile, trust, 0644);
        deploy(connection::kDefaultClientCertificateFile, pki_->client.cert_pem, 0644);
        deploy(connection::kDefaultClientKeyFile, pki_->client.key_pem, c.key_mode);
        logs_.clear();

        NCRYPT_PROV_HANDLE handle = 0;
        const SECURITY_STATUS status = VelmoraKspOpenProvider(&handle, testing::kProviderNameW, 0);
        if (c.opens) {
            ASSERT_EQ(status, ERROR_SUCCESS);
            open_.push_back(handle);
            EXPECT_EQ(sessions_logged_in(), (std::vector<std::size_t>{1, 1}));
            EXPECT_FALSE(logs_.contains(spdlog::level::err, "Default TLS file"));
            ASSERT_EQ(free_provider(handle), ERROR_SUCCESS);
            EXPECT_EQ(sessions_logged_in(), (std::vector<std::size_t>{0, 0}));
        } else {
            EXPECT_EQ(status, NTE_FAIL);
            EXPECT_TRUE(logs_.contains(spdlog::level::err, "Default TLS file " + (beside_ / "default-client-key.pem").string() +
                                                               " is not used: group or others may access it."));
            EXPECT_EQ(sessions_logged_in(), (std::vector<std::size_t>{0, 0}));
        }
        EXPECT_EQ(common::testing::runtime_thread_count(), 0u);
    }
}

}  // namespace default_tls_test
}  // namespace velmora::ksp
