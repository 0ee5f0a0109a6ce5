#pragma once
// Base of the tests that call the exports against two simulated HSMs: a user both nodes
// know, the cluster's configuration file named by VELMORA_CONFIG_FILENAME (with a
// logging section at trace, so the first start of the process does not silence the
// captures), the credentials in VELMORA_PIN, key files under a profile folder of the
// test's own, and provider handles opened through the exported function and freed at
// the end of the test. Freeing the last handle stops the runtime, so every test reads
// its own configuration afresh.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"
#include "sim/handlers_mgmt.hpp"
#include "sim/hsm_simulator.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_cluster_fixture.hpp"
#include "support/log_capture.hpp"

namespace velmora::ksp::testing {

inline constexpr std::string_view kKspUser = "kspuser";
inline constexpr std::string_view kKspPassword = "Ksp-pa55-never-logged";
inline constexpr const char16_t* kProviderNameW = u"Velmora Key Storage Provider";
inline constexpr const char16_t* kLegacyProviderNameW = u"Brelton Key Storage Provider";

class KspSuite : public sim::testing::SimClusterSuite {
protected:
    static void SetUpTestSuite() {
        SimClusterSuite::SetUpTestSuite();
        // Before any capture: the bootstrap replaces the process's logger.
        (void)ensure_log_bootstrap();
    }

    // The JSON object text of the cluster's "options"; empty for none.
    [[nodiscard]] virtual std::string cluster_options() const { return {}; }

    void SetUp() override {
        SimClusterSuite::SetUp();
        // Each connection's session gets a handle of its own, as on an HSM: the logins of
        // two provider entries are then two logins on each node.
        cluster_ = std::make_unique<sim::SimCluster>(
            *pki_, sim::SimCluster::Options{.nodes = 2, .configure = [](std::size_t, sim::SimNodeConfig& node) {
                                                node.e2e_session_handle_step = 1;
                                            }});
        for (std::size_t i = 0; i < cluster_->size(); ++i) {
            cluster_->mgmt(i).add_user(sim::SimUser{std::string(kKspUser), 1,
                                                    sim::Bytes(kKspPassword.begin(), kKspPassword.end()), {}, {}});
        }
        written_ = cluster_->write_config(dir_, {}, cluster_options());
        auto config = nlohmann::json::parse(written_.text);
        config["logging"] = {{"log_type", "term"}, {"log_level", "trace"}};
        written_.text = config.dump();
        std::ofstream(written_.path, std::ios::binary | std::ios::trunc) << written_.text;
        profile_dir_ = dir_ / "profile";
        std::filesystem::create_directories(profile_dir_);
        ::setenv("VELMORA_CONFIG_FILENAME", written_.path.c_str(), 1);
        ::setenv("VELMORA_PROFILE_DIR", profile_dir_.c_str(), 1);
        set_credentials(kKspUser, kKspPassword);
    }

    void TearDown() override {
        // Newest first: the last handle of an entry logs out and stops the runtime.
        while (!open_.empty()) (void)free_provider(open_.back());
        cluster_.reset();
        for (const char* v : {"VELMORA_CONFIG_FILENAME", "VELMORA_PROFILE_DIR", "VELMORA_PIN"}) ::unsetenv(v);
        SimClusterSuite::TearDown();
    }

    static void set_credentials(std::string_view user, std::string_view password) {
        ::setenv("VELMORA_PIN", (std::string(user) + ":" + std::string(password)).c_str(), 1);
    }

    // Opens a provider handle through the export; the test fails (and 0 comes back) when
    // the open does not succeed. The handle is freed at the end of the test unless the
    // test frees it through free_provider.
    NCRYPT_PROV_HANDLE open_provider(const char16_t* name = kProviderNameW) {
        NCRYPT_PROV_HANDLE handle = 0;
        const SECURITY_STATUS status = VelmoraKspOpenProvider(&handle, name, 0);
        EXPECT_EQ(status, platform::ERROR_SUCCESS) << "VelmoraKspOpenProvider";
        if (status != platform::ERROR_SUCCESS) return 0;
        open_.push_back(handle);
        return handle;
    }

    SECURITY_STATUS free_provider(NCRYPT_PROV_HANDLE handle) {
        std::erase(open_, handle);
        return VelmoraKspFreeProvider(handle);
    }

    // Requests the simulated HSMs have answered, all kinds together but the connections'
    // keep-alive probes: those run on a timer of their own whose first tick fires as a
    // connection comes up, which on a busy machine may be after the provider opened.
    [[nodiscard]] std::size_t hsm_requests() const {
        std::size_t n = 0;
        for (std::size_t node = 0; node < cluster_->size(); ++node) {
            for (const auto& h : cluster_->hsm(node).received_headers()) n += h.msg_type != sim::kKeepAliveMsgType ? 1 : 0;
        }
        return n;
    }

    // Logins and sessions logged in, per node.
    [[nodiscard]] std::vector<std::size_t> login_requests() const {
        return {cluster_->mgmt(0).login_requests(), cluster_->mgmt(1).login_requests()};
    }
    [[nodiscard]] std::vector<std::size_t> sessions_logged_in() const {
        return {cluster_->mgmt(0).logged_in_sessions(), cluster_->mgmt(1).logged_in_sessions()};
    }

    // Declared first among the members, so it outlives the runtime threads that log into it.
    test_support::LogCapture logs_;
    std::unique_ptr<sim::SimCluster> cluster_;
    sim::SimClusterConfig written_;
    std::filesystem::path profile_dir_;
    std::vector<NCRYPT_PROV_HANDLE> open_;
};

}  // namespace velmora::ksp::testing
