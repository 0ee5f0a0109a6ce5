// The cluster login and logout of a session against two simulated HSMs: a login on
// both, a password one node refuses, a node failing during the login and logged in again
// by the pool's monitor, a node that joins after the login, multi-factor logins with a
// signer holding an RSA key, and the logout with its reconnects. The pool's reconnects
// are counted per node through the monitor's hook; tests wait on those counts and on the
// simulator's own events, never on time.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/notifier.hpp"
#include "common/config_file.hpp"
#include "common/credentials.hpp"
#include "common/provider_session.hpp"
#include "common/runtime.hpp"
#include "connection/reconnect.hpp"
#include "provider/provider_factory.hpp"
#include "session/binding/brelton_session.hpp"
#include "session/binding/cluster_provider_adapter.hpp"
#include "session/lifecycle/authentication.hpp"
#include "session/lifecycle/mfa_tokens.hpp"
#include "session/records/hsm_key.hpp"
#include "sim/client_runtime.hpp"
#include "sim/handlers_mgmt.hpp"
#include "sim/object_store.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_cluster_fixture.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace velmora::integration {
namespace session_login_test {

using test_support::IsError;

using namespace std::chrono_literals;
using connection::StateKind;
using core::LoginErrorKind;
using session::ClusterLoginErrorKind;
using session::LogoutErrorKind;
using session::TokenSignErrorKind;

// An upper limit for calls that reach the nodes. Tests of order wait on counters and log lines
// instead, so raising it hides no race.
constexpr std::chrono::seconds kLongWait{120};
// Unusual on purpose of the search in expect_no_secrets: a common word as the user name could
// match ordinary log text and fail a test for no reason.
constexpr std::string_view kUser = "qzuser";
constexpr std::string_view kPassword = "Pa55-word-never-logged";

sim::Bytes bytes_of(std::string_view text) { return sim::Bytes(text.begin(), text.end()); }

// A source giving what it was built with.
class FixedSource final : public common::CredentialSource {
public:
    // An absent password stays absent all the way to the login, which is how the multi-factor
    // table gets its row without one.
    FixedSource(common::UserType type, std::optional<std::string> user, std::optional<std::string> password)
        : type_(std::move(type)), user_(std::move(user)), password_(std::move(password)) {}
    // Carries the user type but no PIN; these tests log in through get_user_credentials.
    [[nodiscard]] boost::asio::awaitable<common::PinCredentials> get_pin() const override {
        co_return common::PinCredentials{type_, std::nullopt};
    }
    // Builds a new SecretVec from a copy at each call, so one source can serve several logins, as
    // in the test that logs in twice with the same object.
    [[nodiscard]] boost::asio::awaitable<common::UserCredentials> get_user_credentials() const override {
        std::optional<common::SecretVec> password;
        if (password_) password = common::SecretVec::from_string(std::string(*password_));
        co_return common::UserCredentials{type_, user_, std::move(password)};
    }

private:
    common::UserType type_;
    std::optional<std::string> user_;
    std::optional<std::string> password_;
};

FixedSource crypto_user(std::string_view password = kPassword) {
    return FixedSource(common::UserType::crypto_user(), std::string(kUser), std::string(password));
}

// An RSA-2048 key signing tokens the way the simulator checks them; `mode` spoils one
// part of the answer.
class RsaSigner final : public session::TokenSigner {
public:
    // WrongToken and BadSignature spoil an answer that was first made correctly, each in one
    // place. Refuse returns an error before anything is signed.
    enum class Mode { Right, WrongToken, BadSignature, Refuse };

    // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so the cast is needed: a
    // plain int would be passed with another type than the one read.
    RsaSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048))) {}
    ~RsaSigner() override { EVP_PKEY_free(key_); }
    // The destructor frees key_, so a copy would free the same key twice.
    RsaSigner(const RsaSigner&) = delete;
    RsaSigner& operator=(const RsaSigner&) = delete;

    // With a null `out`, i2d_PUBKEY allocates the buffer itself and returns its length, so the
    // buffer has to go back through OPENSSL_free. A result of zero or less gives an empty vector.
    // The bytes are what start() registers with the user on both nodes.
    [[nodiscard]] sim::Bytes public_key_der() const {
        unsigned char* out = nullptr;
        const int n = i2d_PUBKEY(key_, &out);
        sim::Bytes der(out, out + (n > 0 ? n : 0));
        OPENSSL_free(out);
        return der;
    }

    // Set by the test before the login; sign_tokens reads it while it builds the answer.
    Mode mode = Mode::Right;
    std::size_t calls = 0;
    // One entry per call, holding the number of tokens in that call. Both counters are updated
    // before `mode` is looked at, so a refused request is counted as well.
    std::vector<std::size_t> token_counts;

    [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<session::SignedToken>, session::TokenSignError>>
    sign_tokens(std::vector<session::UnsignedToken> tokens) override {
        ++calls;
        token_counts.push_back(tokens.size());
        if (mode == Mode::Refuse) {
            co_return std::unexpected(session::TokenSignError(TokenSignErrorKind::InvalidPublicKey));
        }
        std::vector<session::SignedToken> out;
        // Takes each token by value: the flip below then changes the copy that goes into the
        // answer and leaves the request alone.
        for (auto token : tokens) {
            // Signed before either flip. In WrongToken the signature therefore still fits the
            // token that was asked for, and only the returned token fails to match; in
            // BadSignature the token matches and only the signature is wrong.
            std::vector<std::uint8_t> signature = sign(token);
            if (mode == Mode::BadSignature) signature[10] ^= 0xFF;
            if (mode == Mode::WrongToken) token[0] ^= 0xFF;
            out.push_back({{token.begin(), token.end()}, std::move(signature)});
        }
        co_return out;
    }

private:
    // The token is passed to EVP_PKEY_sign as a finished digest, and nothing is hashed here. With
    // SHA-256 set as the signature digest, the token has to be 32 bytes long or the call fails.
    std::vector<std::uint8_t> sign(const session::UnsignedToken& token) const {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
        // 2048 bits make a signature of 256 bytes. `len` goes in as the room available and comes
        // back as the length written.
        std::vector<std::uint8_t> out(256);
        std::size_t len = out.size();
        // The chain stops at the first failing step, so a null context is not used further.
        // EVP_PKEY_CTX_free accepts null, which lets the clean-up run in either case.
        const bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
                        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                        EVP_PKEY_sign(ctx, out.data(), &len, token.data(), token.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        // EXPECT and not ASSERT, since ASSERT returns without a value and does not compile in a
        // function that returns a vector.
        EXPECT_TRUE(ok);
        out.resize(len);
        return out;
    }

    EVP_PKEY* key_;
};

// The monitor's reconnects of each node, counted before the connection's own task runs;
// while `held`, a pass is counted and reconnects nothing.
struct ReconnectCounts {
    // Indexed like the nodes of the cluster, the same as `hosts`.
    std::array<test_support::Counter, 2> per_node;
    // Plain strings without a lock: start() fills them before it builds the provider, and so
    // before a hook can read them.
    std::array<std::string, 2> hosts;
    // Atomic because the test changes it while the monitor's coroutine may be reading it.
    std::atomic<bool> held{false};
};

// The hook captures the shared_ptr by value, so the counts live as long as any provider that still
// holds the hook.
provider::ProviderHooks login_hooks(std::shared_ptr<ReconnectCounts> counts, std::chrono::milliseconds lookup_delay = 0ms) {
    auto hooks = sim::testing::quick_session_hooks();
    // Frequent checks so that the monitor's rounds are events the tests can count.
    hooks.pool.monitor.period = 50ms;
    hooks.pool.monitor.reconnect = [counts](std::shared_ptr<connection::HsmConnection> member,
                                            connection::StateUpdaterRef updater) -> boost::asio::awaitable<void> {
        // A member is told apart by its IP address, which is enough because each node of the
        // cluster has its own host.
        for (std::size_t i = 0; i < counts->hosts.size(); ++i) {
            if (member->hsm_info().ip() == counts->hosts[i]) counts->per_node[i].add();
        }
        // The count comes first and the hold second, so tests can still wait for passes while
        // reconnects are held back.
        if (counts->held) co_return;
        // The usual reconnect task, so apart from counting and holding the monitor acts as it
        // would without this hook.
        co_await connection::reconnect_task(std::move(member), std::move(updater));
    };
    hooks.lookup_delay = lookup_delay;
    return hooks;
}

// Holds the provider's login record for writing until `release` is notified.
boost::asio::awaitable<void> hold_login_record(std::shared_ptr<cluster::ClusterStateUpdater> updater,
                                               test_support::Counter& held, async::Notifier& release) {
    // `access` lives in the coroutine's frame, so the record stays taken across the wait below and
    // is given back when the coroutine ends. The count is added only once the access is granted,
    // which tells the test that others will now have to wait. Both references must outlive the
    // coroutine.
    auto access = co_await updater->write_login();
    held.add();
    co_await release.notified();
}

class SessionLoginTest : public sim::testing::SimClusterSuite {
protected:
    // Two nodes knowing the user (node `wrong_on`, if any, with another password); the
    // provider built from the written configuration; one read-write session.
    void start(std::optional<std::size_t> wrong_on = std::nullopt, bool node1_down = false,
               const sim::Bytes& mfa_key = {}) {
        // The order matters: users are added and hosts recorded first, then node 1 is stopped if
        // asked, and only then is the provider built. A node stopped here is therefore down from
        // the provider's first attempt to connect.
        cluster_ = std::make_unique<sim::SimCluster>(*pki_, sim::SimCluster::Options{.nodes = 2});
        for (std::size_t i = 0; i < 2; ++i) {
            // The name exists on both nodes and only the password differs, so the node in question
            // refuses the password and not an unknown user.
            const bool wrong = wrong_on && *wrong_on == i;
            cluster_->mgmt(i).add_user(
                sim::SimUser{std::string(kUser), 1, bytes_of(wrong ? "other-password" : kPassword), {}, mfa_key});
            counts_->hosts[i] = cluster_->host(i);
        }
        if (node1_down) cluster_->stop(1);
        written_ = cluster_->write_config(dir_);
        auto text = common::read_config_file(written_.path);
        ASSERT_TRUE(text.has_value());
        auto sdk = common::SdkConfig::create(*text);
        ASSERT_TRUE(sdk.has_value());
        auto built = rt_.run(provider::instantiate_cluster_providers(
                                 sdk->config().clusters,
                                 core::build_client_info(core::ClientKind::Ksp, std::string("test-os")), std::nullopt,
                                 login_hooks(counts_, lookup_delay_)),
                             kLongWait);
        // One configured cluster gives one entry, and each entry carries its own result. Both are
        // checked before front() is dereferenced.
        ASSERT_EQ(built.size(), 1u);
        ASSERT_TRUE(built.front().has_value()) << built.front().error().display();
        provider_ = *built.front();
        session_ = rt_.run(session::create_session(provider_, true));
    }
    // Releases the client's side before the simulator it talks to. Tables call this and SetUp
    // between rows; after the last row the test framework runs it once more on a fixture with null
    // pointers, which reset() accepts. counts_ is not renewed, so its values go on rising from row
    // to row.
    void TearDown() override {
        session_.reset();
        provider_.reset();
        cluster_.reset();
        SimClusterSuite::TearDown();
    }

    // Asks the pool anew at each call and matches by address, so the result does not depend on the
    // pool's order. It is null when no member has the host of `node`; callers that dereference it
    // directly rely on the member being in the pool.
    std::shared_ptr<connection::HsmConnection> member(std::size_t node) {
        for (const auto& m : rt_.run(provider_->connection_pool()->get_all_connections())) {
            if (m->hsm_info().ip() == cluster_->host(node)) return m;
        }
        return nullptr;
    }
    // A member that is not in the pool reads as Disconnected, so comparisons with Ready fail
    // cleanly and do not crash.
    StateKind state(std::size_t node) {
        auto m = member(node);
        return m ? m->state().kind() : StateKind::Disconnected;
    }
    // Counted by the simulator, so it shows what the nodes believe and not what the client has
    // recorded.
    std::array<std::size_t, 2> sessions_logged_in() {
        return {cluster_->mgmt(0).logged_in_sessions(), cluster_->mgmt(1).logged_in_sessions()};
    }
    // Running totals, which do not fall when a connection closes. An unchanged pair thus means
    // that nobody connected in between, even briefly.
    std::array<std::size_t, 2> accepted() {
        return {cluster_->hsm(0).connections_accepted(), cluster_->hsm(1).connections_accepted()};
    }
    // Counts requests and not successes: a login refused for a bad signature raises it too.
    std::array<std::size_t, 2> login_requests() {
        return {cluster_->mgmt(0).login_requests(), cluster_->mgmt(1).login_requests()};
    }
    std::optional<std::string> username() { return rt_.run(session_->get_logged_in_username()); }
    // Credentials never reach a log line.
    void expect_no_secrets() {
        // Sees only what the capture holds at this moment. A logs_.clear() earlier in the same
        // test would leave the lines before it unchecked.
        for (const auto& r : logs_.records()) {
            EXPECT_EQ(r.message.find(kPassword), std::string::npos) << r.message;
            EXPECT_EQ(r.message.find(kUser), std::string::npos) << r.message;
        }
    }

    // Declared first of these members and so destroyed last, which keeps the capture in place
    // while the runtime and the provider shut down.
    test_support::LogCapture logs_;
    sim::ClientRuntime rt_{2};
    std::shared_ptr<ReconnectCounts> counts_ = std::make_shared<ReconnectCounts>();
    // Read by start() when it builds the hooks, so a test has to set it before that call.
    std::chrono::milliseconds lookup_delay_{0};
    std::unique_ptr<sim::SimCluster> cluster_;
    sim::SimClusterConfig written_;
    std::shared_ptr<provider::Ark1Connection> provider_;
    std::shared_ptr<session::BreltonSession> session_;
};

TEST_F(SessionLoginTest, LoginOnBothNodesAndTheGettersReadTheRecord) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto source = crypto_user();
    auto login = rt_.run(session_->login_detailed(source), kLongWait);
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value. The other checks of this form rely on the same.
    ASSERT_TRUE(login.has_value()) << login.error().display();
    EXPECT_EQ(sessions_logged_in(), (std::array<std::size_t, 2>{1, 1}));
    EXPECT_EQ(username(), std::string(kUser));
    EXPECT_EQ(rt_.run(session_->get_logged_in_user_role()), core::UserRole(core::UserRoleKind::CryptoUser));
    // The same 1 that start() gave the simulated user as its type. With nobody logged in the
    // getter returns 0, as checked after the logout.
    EXPECT_EQ(rt_.run(session::get_logged_in_user_type(session_->internal())), 1U);
    EXPECT_TRUE(logs_.contains(spdlog::level::trace, "Retrieved 2 hsm_connections to login."));

    auto logout = rt_.run(session_->logout(), kLongWait);
    ASSERT_TRUE(logout.has_value()) << logout.error().display();
    EXPECT_EQ(sessions_logged_in(), (std::array<std::size_t, 2>{0, 0}));
    EXPECT_EQ(username(), std::nullopt);
    EXPECT_EQ(rt_.run(session_->get_logged_in_user_role()), std::nullopt);
    EXPECT_EQ(rt_.run(session::get_logged_in_user_type(session_->internal())), 0U);
    // The logout's clean-up wakes the pool monitor, whose reconnect may be the one still
    // running when the logout returns: wait for it, then both are back.
    for (std::size_t node : {0u, 1u}) rt_.run(member(node)->state_reached(StateKind::Ready), kLongWait);
    EXPECT_EQ(state(0), StateKind::Ready);
    EXPECT_EQ(state(1), StateKind::Ready);
    expect_no_secrets();
}

// Both rows are turned down by the client itself. The proof is the number of login requests, which
// must be the same before and after on both nodes.
TEST_F(SessionLoginTest, RefusalsBeforeAnyHsmIsAsked) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        const char* name;
        FixedSource source;
        LoginErrorKind kind;
    };
    // The second row has the right password, so its refusal comes from the name alone. It is
    // reported with the same kind as a wrong password.
    const Case cases[] = {
        {"internal role", FixedSource(common::UserType{common::UserType::Kind::Internal, "APPLIANCE_USER"},
                                      std::string(kUser), std::string(kPassword)),
         LoginErrorKind::InvalidRole},
        {"name of 32 bytes", FixedSource(common::UserType::crypto_user(), std::string(32, 'u'), std::string(kPassword)),
         LoginErrorKind::IncorrectAuthenticationCredentials},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = login_requests();
        auto login = rt_.run(session_->login_detailed(c.source), kLongWait);
        ASSERT_THAT(login, IsError(ClusterLoginErrorKind::Login));
        // first_error gives a pointer, so it is checked before the next line dereferences it.
        ASSERT_NE(session::first_error(login.error()), nullptr);
        EXPECT_EQ(session::first_error(login.error())->kind(), c.kind);
        EXPECT_EQ(login_requests(), before);
        EXPECT_EQ(username(), std::nullopt);
    }

    // Without the provider the session cannot log in.
    const auto source = crypto_user();
    // Empties only the session's own link; the fixture still holds the provider. It comes last
    // because this session cannot log in any more.
    session_->internal().provider_connection.reset();
    auto gone = rt_.run(session_->login(source), kLongWait);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().debug(), "Device(Disconnected)");
    EXPECT_TRUE(logs_.contains(spdlog::level::err, "Failed to login because provider is disconnected."));
}

TEST_F(SessionLoginTest, AWrongPasswordEverywhereLeavesEverythingAsItWas) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto before = accepted();
    const auto source = crypto_user("not-the-password");
    auto login = rt_.run(session_->login(source), kLongWait);
    EXPECT_THAT(login, IsError(LoginErrorKind::IncorrectAuthenticationCredentials));
    EXPECT_EQ(username(), std::nullopt);
    // When every node refuses, the fault is taken to lie in the credentials and no member is
    // marked. Compare the next test, where one refusal among two leaves that member in
    // FailedAuthentication.
    EXPECT_EQ(state(0), StateKind::Ready);
    EXPECT_EQ(state(1), StateKind::Ready);
    EXPECT_FALSE(logs_.contains(spdlog::level::warn, "CC001"));
    // Two rounds of the monitor later, nobody was reconnected.
    const auto rounds = counts_->per_node[1].value();
    // With 5 passes counted so far this waits for the 7th. Passes 6 and 7 both start after the
    // login has ended, so a member wrongly left for reconnecting would have been picked up by
    // then.
    ASSERT_TRUE(counts_->per_node[1].wait_for_at_least(rounds + 2));
    EXPECT_EQ(accepted(), before);
}

TEST_F(SessionLoginTest, APasswordOneNodeRefusesFailsThatNodeOnlyAndNobodyReconnectsIt) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    const auto before = accepted();
    const auto source = crypto_user();
    // The detailed form is used because it reports a partial login as an error with counts; the
    // simple form, called at the end, hides it.
    auto detailed = rt_.run(session_->login_detailed(source), kLongWait);
    ASSERT_THAT(detailed, IsError(ClusterLoginErrorKind::ConnectionFailures));
    EXPECT_EQ(session::failed_connections(detailed.error()), 1U);
    EXPECT_EQ(session::total_connections(detailed.error()), 2U);
    EXPECT_EQ(detailed.error().display(), "Login failed on 1 of 2 connections: Incorrect authentication credentials");
    // One node accepted, so the login record is kept although the detailed result is an error.
    EXPECT_EQ(username(), std::string(kUser));
    EXPECT_EQ(sessions_logged_in(), (std::array<std::size_t, 2>{1, 0}));
    // The node that refused the password is marked; the one that took it stays Ready.
    EXPECT_EQ(state(0), StateKind::Ready);
    EXPECT_EQ(state(1), StateKind::FailedAuthentication);
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "CC001: Login unsuccessful on connection: "));
    EXPECT_FALSE(logs_.contains(spdlog::level::err, "Failed to mark connection as failed authentication "));
    EXPECT_TRUE(logs_.contains(spdlog::level::err, "Failed to login to HSM. 1 connections failed, out of 2."));

    // The monitor passes the node by: no new connection however often it looks.
    const auto rounds = counts_->per_node[1].value();
    ASSERT_TRUE(counts_->per_node[1].wait_for_at_least(rounds + 2));
    // Compares both nodes: the refused one was not connected again, and the accepted one was left
    // alone.
    EXPECT_EQ(accepted(), before);
    EXPECT_EQ(cluster_->mgmt(1).logged_in_sessions(), 0U);

    // The simple form calls the partial login a success.
    auto again = rt_.run(session_->login(source), kLongWait);
    EXPECT_TRUE(again.has_value()) << again.error().display();
    expect_no_secrets();
}

TEST_F(SessionLoginTest, ANodeFailingDuringTheLoginIsLoggedInByTheMonitor) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto before = accepted();
    // Queues an answer for one login only. The next login on node 1, made by the monitor's
    // reconnect, is handled in the usual way and succeeds.
    cluster_->mgmt(1).answer_next_logins({152});
    const auto source = crypto_user();
    auto login = rt_.run(session_->login(source), kLongWait);
    // The login still counts as done because node 0 accepted it.
    ASSERT_TRUE(login.has_value()) << login.error().display();
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "CC001: Login unsuccessful on connection: "));
    // Cleaned up, then connected anew and logged in with the record.
    EXPECT_TRUE(cluster_->hsm(1).wait_until([&] { return cluster_->mgmt(1).logged_in_sessions() == 1; }));
    // Strictly more than before, which proves that the second login came over a new connection.
    // Node 0 must show no change.
    EXPECT_GT(cluster_->hsm(1).connections_accepted(), before[1]);
    EXPECT_EQ(cluster_->hsm(0).connections_accepted(), before[0]);
    // A second wait is needed: the simulator can count the login before the client has set the
    // member to Ready.
    EXPECT_TRUE(counts_->per_node[1].wait_until([&] { return state(1) == StateKind::Ready; }));
    EXPECT_EQ(sessions_logged_in(), (std::array<std::size_t, 2>{1, 1}));
    expect_no_secrets();
}

TEST_F(SessionLoginTest, ANodeJoiningLaterIsLoggedInWithTheStoredRecord) {
    ASSERT_NO_FATAL_FAILURE(start(std::nullopt, true));
    const auto source = crypto_user();
    auto login = rt_.run(session_->login_detailed(source), kLongWait);
    ASSERT_TRUE(login.has_value()) << login.error().display();
    // Node 1 was down and the login still has no error, so a member that is not connected is not
    // counted as a failed one.
    EXPECT_EQ(cluster_->mgmt(1).login_requests(), 0U);

    cluster_->restart(1);
    // No further login call is made by the test. The record kept from the first one is all the
    // reconnect has to log in with.
    EXPECT_TRUE(cluster_->hsm(1).wait_until([&] { return cluster_->mgmt(1).logged_in_sessions() == 1; }));
    EXPECT_TRUE(counts_->per_node[1].wait_until([&] { return state(1) == StateKind::Ready; }));
    expect_no_secrets();
}

TEST_F(SessionLoginTest, LogoutOutcomes) {
    struct Case {
        const char* name;
        // The answers queued for the next logouts of each node; an empty list leaves the node to
        // answer as usual.
        std::vector<std::uint32_t> node0, node1;
        bool ok;
        bool still_logged_in;
    };
    // One node that logs out is enough for success and for clearing the record. Only when both
    // fail is the user still logged in.
    const Case cases[] = {
        {"one node fails", {}, {152}, true, false},
        {"every node fails", {152}, {152}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start());
        const auto source = crypto_user();
        ASSERT_TRUE(rt_.run(session_->login(source), kLongWait).has_value());
        cluster_->mgmt(0).answer_next_logouts(c.node0);
        cluster_->mgmt(1).answer_next_logouts(c.node1);
        logs_.clear();
        auto logout = rt_.run(session_->logout(), kLongWait);
        EXPECT_EQ(logout.has_value(), c.ok);
        EXPECT_EQ(username().has_value(), c.still_logged_in);
        // One line for each failing node: 0 + 1 gives 1 in the first row, 1 + 1 gives 2 in the
        // second.
        EXPECT_EQ(logs_.count(spdlog::level::info, "Failed to logout of "), c.node0.size() + c.node1.size());
        TearDown();
        // Leaves a fresh fixture behind for the next row, or for the framework's own TearDown
        // after the last one.
        SetUp();
    }
}

// A logout gives every member fresh sessions with nobody logged in; one for a provider
// that is released right after sets up no connection again.
TEST_F(SessionLoginTest, ALogoutReconnectsEveryMemberUnlessTheProviderCloses) {
    const struct {
        const char* name;
        session::AfterLogout after;
        bool reconnects;
    } cases[] = {
        {"reconnect", session::AfterLogout::Reconnect, true},
        {"closing", session::AfterLogout::Closing, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_TRUE(rt_.run(session_->login(crypto_user()), kLongWait).has_value());
        const auto before = accepted();
        logs_.clear();
        auto logout = rt_.run(session::logout(session_->internal(), c.after), kLongWait);
        ASSERT_TRUE(logout.has_value()) << logout.error().display();
        EXPECT_EQ(sessions_logged_in(), (std::array<std::size_t, 2>{0, 0}));
        EXPECT_EQ(username(), std::nullopt);
        // One line per member when reconnecting, hence 2, and none when closing.
        EXPECT_EQ(logs_.count(spdlog::level::debug, "during logout"), c.reconnects ? 2U : 0U);
        if (c.reconnects) {
            // The clean-up also wakes the pool monitor, which may be the one to reconnect.
            for (std::size_t node : {0u, 1u}) rt_.run(member(node)->state_reached(StateKind::Ready), kLongWait);
            // Each member opens two sockets, so a total of 4 before must become at least 6. It is
            // a lower bound because the monitor may reconnect the same member as well.
            const auto after = accepted();
            EXPECT_GE(after[0], before[0] + 2);  // a management and a cryptographic socket each
            EXPECT_GE(after[1], before[1] + 2);
        } else {
            // With Closing the existing connections are kept as they are, so the totals stay equal
            // and both members remain Ready with nobody logged in.
            EXPECT_EQ(accepted(), before);
            EXPECT_EQ(state(0), StateKind::Ready);
            EXPECT_EQ(state(1), StateKind::Ready);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(SessionLoginTest, LogoutDeletesTheSessionKeysOfEveryOpenSession) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto source = crypto_user();
    ASSERT_TRUE(rt_.run(session_->login(source), kLongWait).has_value());
    // One session key on each node, the second in another session of the provider.
    auto other = rt_.run(session::create_session(provider_, true));
    // Different handles, so each can be looked up on its own in the provider's table, which goes
    // by handle.
    const std::array<std::uint64_t, 2> handles{0x20201, 0x20202};
    std::vector<std::shared_ptr<session::EphemeralHsmKey>> keys;
    for (std::size_t node = 0; node < 2; ++node) {
        sim::SimObject object{.handle = handles[node], .object_class = sim::kClassSecretKey,
                              .key_type = sim::kKeyTypeAes};
        (void)cluster_->store(node).restore(std::move(object), nullptr, sim::Bytes(16, 0x11));
        keys.push_back(*session::create_ephemeral_key(handles[node], member(node), std::nullopt).ephemeral());
        // The key on node 1 belongs to `other`, which does not log out itself. Its deletion shows
        // that the logout covers all open sessions of the provider.
        auto& owner = node == 0 ? session_->internal() : other->internal();
        rt_.run(session::track_session_key(owner, keys.back()));
    }
    auto logout = rt_.run(session_->logout(), kLongWait);
    ASSERT_TRUE(logout.has_value()) << logout.error().display();
    for (std::size_t node = 0; node < 2; ++node) {
        EXPECT_FALSE(cluster_->store(node).object(handles[node]).has_value()) << node;
        EXPECT_FALSE(provider_->tracked_session_keys().keys.contains(handles[node])) << node;
    }
    EXPECT_EQ(sessions_logged_in(), (std::array<std::size_t, 2>{0, 0}));
    EXPECT_EQ(username(), std::nullopt);
    EXPECT_EQ(state(0), StateKind::Ready);
    EXPECT_EQ(state(1), StateKind::Ready);
}

// A logout deleting a session key while both nodes stop, and a pool monitor pass during
// that key's connection lookup: the pass cleans the members up under their state locks and
// reaches the session's keys; the lookup asks every member's health, which needs those
// locks. Neither waits for the other: the logout ends, later lookups end, and the monitor
// brings both nodes back once they listen again.
TEST_F(SessionLoginTest, ALogoutDeletingKeysAndAReconnectPassDoNotWaitForEachOther) {
    lookup_delay_ = 500ms;  // the production wait between two looks at the pool
    // Holds the monitor back from the start, so that no pass cleans the members up before the
    // logout has reached the point this test is about.
    counts_->held = true;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(rt_.run(session_->login(crypto_user()), kLongWait).has_value());
    constexpr std::uint64_t kHandle = 0x20301;
    sim::SimObject object{.handle = kHandle, .object_class = sim::kClassSecretKey, .key_type = sim::kKeyTypeAes};
    (void)cluster_->store(0).restore(std::move(object), nullptr, sim::Bytes(16, 0x11));
    auto key = *session::create_ephemeral_key(kHandle, member(0), std::nullopt).ephemeral();
    rt_.run(session::track_session_key(session_->internal(), key));

    // The logout fetches both members, then waits here for the login record.
    test_support::Counter login_held;
    // The coroutine holds references to this and to the counter, so it has to finish before they
    // go out of scope; holder.get() sees to that.
    async::Notifier release_login;
    auto holder = boost::asio::co_spawn(rt_.executor(), hold_login_record(provider_->state_updater(), login_held, release_login),
                                        boost::asio::use_future);
    // The logout must start after the record is taken; started earlier, it could pass the point
    // where it is meant to stop.
    ASSERT_TRUE(login_held.wait_for_at_least(1));
    auto logout = boost::asio::co_spawn(rt_.executor(), session_->logout(), boost::asio::use_future);
    // This line shows that the logout has its two members and next needs the record. Only now may
    // the nodes stop: stopped earlier, the logout could have found no member.
    ASSERT_TRUE(logs_.wait_for(spdlog::level::trace, "Retrieved 2 hsm_connections currently logged in."));

    cluster_->stop(0);
    cluster_->stop(1);
    const auto both_unhealthy = [&] {
        return !member(0)->is_healthy() && !member(1)->is_healthy();
    };
    // The condition looks at both members and not at the count. Passes are still counted while
    // held, and so the wait goes on being checked.
    ASSERT_TRUE(counts_->per_node[0].wait_until(both_unhealthy));
    // Cleared before the release, so the two waits that follow can be met only by lines written
    // after it.
    logs_.clear();
    release_login.notify_one();
    // Waits until the coroutine has ended and given the record back, and rethrows anything it
    // threw.
    holder.get();

    // The key's deletion finds no usable member and will look again: a reconnect pass now.
    ASSERT_TRUE(logs_.wait_for(spdlog::level::warn, "For Operation get_hsm_connection. Going to retry. Attempts 1/7"));
    // The lookup now sleeps 500 ms before its next try, and the monitor runs every 50 ms. About
    // ten passes fit in that gap, so one meets the lookup halfway.
    counts_->held = false;
    // Proof that the pass has got as far as this session's keys while the logout is still deleting
    // them, which is the overlap under test.
    ASSERT_TRUE(logs_.wait_for(spdlog::level::trace,
                               fmt::format("Cleaning up ephemeral keys for session Session id: {}", session_->session_id())));

    // A bounded wait and not a plain get(), so that a deadlock shows up as a failed assertion and
    // does not hang the test run.
    ASSERT_EQ(logout.wait_for(test_support::kSafetyLimit), std::future_status::ready) << "the logout and the reconnect wait for each other";
    EXPECT_THAT(logout.get(), IsError(LogoutErrorKind::Device));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "Could not clean up ephemeral key from HSM. Reason: "));
    // The entry is forgotten although node 0 could not be reached to delete the object, so a
    // failed clean-up leaves no stale handle on the client.
    EXPECT_FALSE(provider_->tracked_session_keys().keys.contains(kHandle));

    cluster_->restart(0);
    cluster_->restart(1);
    for (std::size_t node : {0u, 1u}) rt_.run(member(node)->state_reached(StateKind::Ready), kLongWait);
    // Would fail if the earlier overlap had left a lock taken, because the lookup asks each member
    // for its health.
    EXPECT_EQ(rt_.run(provider_->retry_get_hsm_connection(), kLongWait).size(), 2U) << "later lookups find both";
}

TEST_F(SessionLoginTest, LogoutWithoutALoginSendsNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto logout = rt_.run(session_->logout(), kLongWait);
    // Refused on the client, from the absent record; the sum below confirms that neither node was
    // asked.
    EXPECT_THAT(logout, IsError(LogoutErrorKind::UserNotLoggedIn, "No valid login found to logout"));
    EXPECT_EQ(cluster_->mgmt(0).logout_requests() + cluster_->mgmt(1).logout_requests(), 0U);
}

TEST_F(SessionLoginTest, MultiFactorLogins) {
    struct Case {
        const char* name;
        RsaSigner::Mode mode;
        std::optional<std::string> error;  // none: logged in on both
        // Whether a login request reached a node. It separates an answer that the client rejects,
        // as with a wrong token, from one that a node rejects, as with a bad signature.
        bool sent;
        bool with_password = true;
    };
    const Case cases[] = {
        {"right signer", RsaSigner::Mode::Right, std::nullopt, true},
        {"wrong token", RsaSigner::Mode::WrongToken, "One or more required tokens missing from signed token file",
         false},
        {"bad signature", RsaSigner::Mode::BadSignature, "Incorrect authentication credentials", true},
        {"signer refuses", RsaSigner::Mode::Refuse, "Failed to decode the PEM formatted RSA public key", false},
        // Nothing prepared: the signer is still asked, with no token.
        {"no password", RsaSigner::Mode::Right, "Incorrect authentication credentials", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new signer per row means a new key pair and counters at zero. Its public key has to be
        // given to start(), or the nodes could not check what it signs.
        auto signer = std::make_shared<RsaSigner>();
        signer->mode = c.mode;
        ASSERT_NO_FATAL_FAILURE(start(std::nullopt, false, signer->public_key_der()));
        const auto before = login_requests();
        const FixedSource source(common::UserType::crypto_user(), std::string(kUser),
                                 c.with_password ? std::optional<std::string>(kPassword) : std::nullopt);
        auto login = rt_.run(session_->login_with_token_signer(source, signer), kLongWait);
        EXPECT_EQ(signer->calls, 1U);
        // The braces make a list with one element, not a vector of that length: a single call with
        // 2 tokens, one per node, or with 0 when there is no password to prepare them from.
        EXPECT_EQ(signer->token_counts, std::vector<std::size_t>{c.with_password ? 2U : 0U});
        if (!c.error) {
            ASSERT_TRUE(login.has_value()) << login.error().display();
            EXPECT_EQ(sessions_logged_in(), (std::array<std::size_t, 2>{1, 1}));
        } else {
            ASSERT_FALSE(login.has_value());
            EXPECT_EQ(login.error().display(), *c.error);
            EXPECT_EQ(username(), std::nullopt);
        }
        // Arrays compare as a whole, so this is true as soon as one of the nodes has received a
        // request.
        EXPECT_EQ(login_requests() != before, c.sent);
        expect_no_secrets();
        TearDown();
        SetUp();
    }
}

TEST_F(SessionLoginTest, SessionsOfTheAdapterAreReadWriteAndLogInFromTheEnvironment) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Created directly, false gives a read-only session. The adapter is given false as well and
    // must still make a read-write one.
    EXPECT_TRUE(rt_.run(session::create_session(provider_, false))->is_read_only());
    session::SessionClusterProvider adapter(provider_);
    auto made = rt_.run(adapter.create_session(false));
    ASSERT_TRUE(made.has_value());
    // The adapter returns a pointer to a more general type, so it has to be cast back to ask
    // whether the session is read-only.
    EXPECT_FALSE(std::dynamic_pointer_cast<session::BreltonSession>(*made)->is_read_only());

    // The key storage layer's whole opening: factory, read-write session, login.
    ::setenv("VELMORA_PIN", (std::string(kUser) + ":" + std::string(kPassword)).c_str(), 1);
    auto started = common::initialize_runtime(written_.text);
    ASSERT_TRUE(started.has_value());
    auto runtime = common::WindowsRuntime::create(std::move(*started));
    ASSERT_TRUE(runtime.has_value());
    // Builds a second provider on the same nodes, sharing the counts. The environment variable is
    // removed right after this call and before its result is checked, so a failed assertion cannot
    // leave it set for later tests.
    auto opened = common::open_provider_session(*runtime, core::ClientKind::Ksp,
                                                session::make_cluster_provider_factory(login_hooks(counts_)));
    ::unsetenv("VELMORA_PIN");
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    // One session per node is the opened one alone: the fixture's own session and the adapter's
    // were not logged in.
    EXPECT_EQ(sessions_logged_in(), (std::array<std::size_t, 2>{1, 1}));
    EXPECT_TRUE(common::block_on_logout(opened->session).has_value());
    EXPECT_EQ(sessions_logged_in(), (std::array<std::size_t, 2>{0, 0}));
    expect_no_secrets();
}

}  // namespace session_login_test
}  // namespace velmora::integration
