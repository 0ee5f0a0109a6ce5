// Activating a cluster of two simulated HSMs whose "admin" is still unactivated: the
// initial password comes from the credential store, the session ends logged out, a login
// refused by any HSM leaves nobody logged in, and with no usable HSM activation (with the
// other cluster-wide operations that once reported otherwise) is disconnected.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "session/admin/cluster_activation.hpp"
#include "session/admin/key_sharing.hpp"
#include "session/lifecycle/authentication.hpp"
#include "session/mechanisms/wrap_derive/masked_object_insertion.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/share_users.hpp"
#include "sim_session_fixture.hpp"

namespace velmora::integration {
namespace cluster_activation_test {

using secret_alloc::SecretVec;
using Bytes = std::vector<std::uint8_t>;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
constexpr std::uint32_t kLoginFailureStatus = 163;
constexpr std::uint32_t kLogoutRefused = 152;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

class ClusterActivationTest : public sim::testing::SimSessionSuite {
protected:
    void SetUp() override {
        SimSessionSuite::SetUp();
        if (const char* old = std::getenv("CREDENTIALS_DIRECTORY")) saved_credentials_dir_ = old;
        credentials_ = dir_ / "activation-credentials";
        std::filesystem::create_directories(credentials_);
        ::setenv("CREDENTIALS_DIRECTORY", credentials_.c_str(), 1);
        sim::SimCluster::Options options{.nodes = 2};
        options.configure = [](std::size_t, sim::SimNodeConfig& node) {
            node.mgmt.officer_type = 6;
            node.mgmt.officer_password = bytes_of("initpass");
        };
        auto hooks = sim::testing::quick_session_hooks();
        hooks.lookup_delay = std::chrono::milliseconds(0);  // no wait when no HSM is usable
        ASSERT_NO_FATAL_FAILURE(start_session(std::move(options), std::move(hooks)));
    }
    void TearDown() override {
        if (saved_credentials_dir_) {
            ::setenv("CREDENTIALS_DIRECTORY", saved_credentials_dir_->c_str(), 1);
        } else {
            ::unsetenv("CREDENTIALS_DIRECTORY");
        }
        SimSessionSuite::TearDown();
    }
    void configure_initial_password(const std::string& password) {
        const auto file = credentials_ / "velmora_initial_admin";
        std::ofstream(file) << "admin\n" << password << "\n";
        ::chmod(file.c_str(), 0600);
    }
    std::string activate(const std::string& password) {
        auto r = rt_.run(session::activate_cluster(*session_, SecretVec::copy_of(bytes_of(password))), kLongWait);
        return r ? std::string("ok") : r.error().display();
    }
    std::string login(const std::string& password, codec::UserType type) {
        session::LoginCredentials credentials{
            connection::UserCredentials{type, marshaling::new_fixed_username("admin").value(),
                                        SecretVec::copy_of(bytes_of(password))},
            nullptr};
        auto r = rt_.run(session::session_login(session_->internal(), std::move(credentials)), kLongWait);
        return r ? std::string("ok") : r.error().display();
    }
    bool admin_on_both(std::uint32_t type, const std::string& password) {
        return cluster_->mgmt(0).user_matches("admin", type, bytes_of(password)) &&
               cluster_->mgmt(1).user_matches("admin", type, bytes_of(password));
    }
    std::size_t logged_in_sessions() const {
        return cluster_->mgmt(0).logged_in_sessions() + cluster_->mgmt(1).logged_in_sessions();
    }
    bool session_logged_in() { return rt_.run(session::get_logged_in_user(session_->internal())).has_value(); }

    std::filesystem::path credentials_;
    std::optional<std::string> saved_credentials_dir_;
};

// The configured initial password logs in; "admin" gets the new password and becomes an
// officer on both HSMs; the session ends logged out; a second activation finds nothing to do.
TEST_F(ClusterActivationTest, ActivatesWithTheConfiguredPassword) {
    configure_initial_password("initpass");
    EXPECT_EQ(activate("s3cret"), "ok");
    EXPECT_TRUE(admin_on_both(2, "s3cret"));
    EXPECT_FALSE(session_logged_in());
    EXPECT_EQ(logged_in_sessions(), 0u);

    ASSERT_EQ(login("s3cret", codec::UserType::QX_CRYPTO_OFFICER), "ok");
    const auto logins = cluster_->mgmt(0).login_requests();
    EXPECT_EQ(activate("other"), "Cluster has already been activated");
    EXPECT_TRUE(session_logged_in()) << "nothing to activate: the login stays";
    EXPECT_EQ(cluster_->mgmt(0).login_requests(), logins);
    EXPECT_TRUE(admin_on_both(2, "s3cret"));
}

// Without the setting the activation fails before asking any HSM anything; an empty
// password line counts as no setting.
TEST_F(ClusterActivationTest, FailsClearlyWithoutTheConfiguredPassword) {
    const std::string expected =
        "The initial administrator password is not configured: no stored credential \"velmora_initial_admin\" holds it";
    EXPECT_EQ(activate("s3cret"), expected);
    configure_initial_password("");
    EXPECT_EQ(activate("s3cret"), expected);
    EXPECT_EQ(cluster_->mgmt(0).login_requests() + cluster_->mgmt(1).login_requests(), 0u);
    EXPECT_TRUE(admin_on_both(6, "initpass"));
}

// Every way the administrator's login or the change can fail leaves nobody logged in and
// "admin" unactivated wherever it was not changed.
TEST_F(ClusterActivationTest, FailuresLeaveNobodyLoggedIn) {
    configure_initial_password("wrongpass");
    EXPECT_EQ(activate("s3cret"), "Incorrect authentication credentials");
    EXPECT_EQ(logged_in_sessions(), 0u);
    EXPECT_TRUE(admin_on_both(6, "initpass"));

    // One HSM refuses the login: the other took it and is logged out again.
    configure_initial_password("initpass");
    cluster_->mgmt(1).answer_next_logins({kLoginFailureStatus});
    const auto logouts = cluster_->mgmt(0).logout_requests();
    EXPECT_EQ(activate("s3cret"), "Incorrect authentication credentials");
    EXPECT_GT(cluster_->mgmt(0).logout_requests(), logouts);
    EXPECT_EQ(logged_in_sessions(), 0u);
    EXPECT_FALSE(session_logged_in());
    EXPECT_TRUE(admin_on_both(6, "initpass")) << "a partial login changes no password";

    // The new password is refused after the login: logged out, nothing changed.
    EXPECT_EQ(activate(""), "Invalid password length");
    EXPECT_EQ(logged_in_sessions(), 0u);
    EXPECT_TRUE(admin_on_both(6, "initpass"));

    // A logout that fails afterwards does not hide the change's error; it is only logged.
    cluster_->mgmt(0).answer_next_logouts({kLogoutRefused});
    cluster_->mgmt(1).answer_next_logouts({kLogoutRefused});
    logs_.clear();
    EXPECT_EQ(activate("a:b"), "Invalid password. Invalid character ':'");
    EXPECT_EQ(logs_.count(spdlog::level::warn, "Failed to logout of session: "), 1u);
    EXPECT_TRUE(session_logged_in()) << "the refused logout left the login in place";

    EXPECT_EQ(activate("s3cret"), "ok") << "a clean run after all that";
    EXPECT_TRUE(admin_on_both(2, "s3cret"));
}

// No usable HSM: activation, like the other cluster-wide operations, fails as disconnected
// and records nothing; it does not call the cluster activated. The same holds for masked
// object insertion, key sharing, the user listing and the share users of a new key.
TEST_F(ClusterActivationTest, ClusterWideOperationsWithoutAnyUsableHsmAreDisconnected) {
    configure_initial_password("initpass");
    log_in(codec::UserType::QX_CRYPTO_USER);
    for (std::size_t i = 0; i < 2; ++i) {
        cluster_->stop(i);  // nothing a reconnect could reach
        rt_.run(members_[i]->disconnect());
    }
    auto key = std::make_shared<session::PersistentHsmKey>();
    key->hsm_handle = session::handle_to_bytes(0x1234);
    for (std::uint32_t node : {1u, 2u}) key->available_nodes.insert(node);  // enough, as recorded
    const std::vector<std::uint8_t> masked(24, 0x5A);

    const auto text_of = [](const auto& r) { return r ? std::string("ok") : r.error().display(); };
    const struct {
        const char* what;
        std::function<std::string()> run;
    } cases[] = {
        {"insert a masked object", [&] {
             return text_of(rt_.run(session::session_insert_masked_object(*session_, Bytes(8, 0x01), masked), kLongWait));
         }},
        {"share a key", [&] {
             return text_of(rt_.run(session::share_key(*session_, session::HsmKey(key), "other",
                                                       core::UserRole(core::UserRoleKind::CryptoUser),
                                                       session::ShareOperation::Share, std::nullopt),
                                    kLongWait));
         }},
        {"activate", [&] { return activate("s3cret"); }},
        {"list the users", [&] { return text_of(rt_.run(session_->list_users(), kLongWait)); }},
        {"resolve the share users of a new key", [&] {
             auto listing = rt_.run(session::list_users_on_connections(session_->internal()), kLongWait);
             if (!listing) return listing.error().display();
             return text_of(session::build_node_user_map(std::move(listing->users), {"alice"}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(), "Communication with the device was lost during the execution of the function.");
        EXPECT_EQ(rt_.run(session::get_logged_in_user_type(session_->internal())), 1U) << "the login stays";
        EXPECT_EQ(key->available_nodes.snapshot(), (std::vector<std::uint32_t>{1, 2}));
    }
}

}  // namespace cluster_activation_test
}  // namespace velmora::integration
