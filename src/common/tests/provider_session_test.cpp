/*
 * Tests how HSM credentials are found in the environment or in a directory of stored files, split
 * into user name and password, and used to open, log in to and close a provider session. Fakes
 * replace the cluster: the provider hands out a session that the test also holds, so its counters
 * and recorded fields show afterwards what the login was given. The environment and the logger
 * belong to the whole process, so the fixture resets them around each test. Blocking calls need a
 * live runtime, which a test keeps in a local variable until it ends.
 */
#include "common/provider_session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/logging.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace velmora::common {
namespace provider_session_test {

using test_support::IsError;

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Inner error that displays exactly the text it was built with, so a test can recognise it after
// wrapping: "HSM gone" comes back as "Failed to logout: HSM gone".
class TextError final : public core::VelmoraInnerError {
public:
    explicit TextError(std::string text) : text_(std::move(text)) {}
    [[nodiscard]] std::string display() const override { return text_; }
    [[nodiscard]] std::string debug() const override { return "TextError"; }
    [[nodiscard]] bool should_track_error_metric() const noexcept override { return true; }
    [[nodiscard]] bool is_retryable() const noexcept override { return false; }
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override { return std::make_unique<TextError>(*this); }

private:
    std::string text_;
};

// Records what the login read and refuses incomplete credentials as the HSM login does.
class FakeSession final : public LoginSession {
public:
    asio::awaitable<std::expected<void, core::InnerErrorBox>> session_login(const CredentialSource& source) override {
        // Counted before the credentials are read, so a refused login still counts as one; the
        // lookup table expects 1 even for incomplete credentials.
        ++logins;
        UserCredentials creds = co_await source.get_user_credentials();
        // Both values are recorded before the checks below, so a test can also inspect what a
        // failed login received.
        seen_user = creds.username;
        // The bytes are copied because `creds` dies with the coroutine. A missing password stays
        // nullopt, distinct from an empty one.
        seen_password = creds.password ? std::optional<std::string>(std::string(creds.password->as_string_view())) : std::nullopt;
        // The user name is checked first, so credentials that lack both parts report the user
        // name; the lookup table builds its expected text on this order.
        if (!creds.username) co_return std::unexpected(core::InnerErrorBox(TextError("username missing from UserCredentials")));
        if (!creds.password) co_return std::unexpected(core::InnerErrorBox(TextError("password missing from UserCredentials")));
        co_return std::expected<void, core::InnerErrorBox>{};
    }
    asio::awaitable<std::expected<void, core::InnerErrorBox>> session_logout() override {
        // Failed attempts count too: one good and one failing logout give 2.
        ++logouts;
        if (fail_logout) co_return std::unexpected(core::InnerErrorBox(TextError("HSM gone")));
        co_return std::expected<void, core::InnerErrorBox>{};
    }
    int logins = 0;
    int logouts = 0;
    bool fail_logout = false;
    std::optional<std::string> seen_user;
    std::optional<std::string> seen_password;
};

// Returns the same session on each call, which lets a test compare the opened session with its own
// pointer. A null session turns create_session into a failure.
class FakeProvider final : public ClusterProvider {
public:
    explicit FakeProvider(std::shared_ptr<FakeSession> session) : session_(std::move(session)) {}
    asio::awaitable<std::expected<std::shared_ptr<LoginSession>, core::InnerErrorBox>> create_session(bool read_only) override {
        read_only_asked = read_only;
        if (!session_) co_return std::unexpected(core::InnerErrorBox(TextError("no session for you")));
        co_return std::shared_ptr<LoginSession>(session_);
    }
    // Starts as true so that finding false after an open proves create_session ran and was asked
    // for a writable session.
    bool read_only_asked = true;

private:
    std::shared_ptr<FakeSession> session_;
};

// Each variable these tests set. One left out here would leak into later tests of the same process
// and change which source their lookup finds.
const char* const kVariables[] = {"VELMORA_PIN", "kelvault_password", "CREDENTIALS_DIRECTORY"};

class Credentials : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_logger();
        for (const char* v : kVariables) ::unsetenv(v);
        // The process id and the test name keep concurrent runs and different tests out of each
        // other's directory.
        dir_ = fs::temp_directory_path() / ("velmora-creds-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a run that ended before TearDown may have left under the same name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        for (const char* v : kVariables) ::unsetenv(v);
        fs::remove_all(dir_);
        testing::reset_logger();
    }
    // Stores one credential as a file named after its target. The directory variable is set only
    // here, so a test that never calls this has no credential store. The mode is applied after
    // writing, which makes it independent of the umask.
    void store(const std::string& target, const std::string& content, mode_t mode = 0600) {
        ::setenv("CREDENTIALS_DIRECTORY", dir_.c_str(), 1);
        // The temporary stream closes at the end of this statement, so the content is written out
        // before the mode changes or a lookup reads the file.
        std::ofstream(dir_ / target) << content;
        ::chmod((dir_ / target).c_str(), mode);
    }
    // Uses a configuration with exactly one cluster, since create() refuses none or several. The
    // caller must hold the result: releasing the last reference shuts the runtime down.
    static std::shared_ptr<WindowsRuntime> start_runtime() {
        auto started = initialize_runtime(
            R"({"clusters":[{"type":"ark1","cluster":{"hsm_ca_file":"/ca","servers":[{"hostname":"h","port":1,"enable":true}]}}]})");
        return std::move(*WindowsRuntime::create(std::move(*started)));
    }
    fs::path dir_;
};

// Each row fills some of four places, and the expected user shows which one won: VELMORA_PIN, then
// kelvault_password, then the stored VELMORA_PIN, then the stored velmora_client.
TEST_F(Credentials, LookupOrderAndSplitting) {
    struct Case {
        const char* name;
        std::optional<std::string> pin;               // VELMORA_PIN
        std::optional<std::string> legacy;            // kelvault_password
        std::optional<std::string> pin_target;        // stored "VELMORA_PIN"
        std::optional<std::string> client_target;     // stored "velmora_client"
        // With 0644 the stored PIN file is passed over and the lookup goes on to velmora_client,
        // hence "dave" instead of "carol".
        mode_t pin_target_mode;
        // Whether a source is returned at all, which is separate from being usable: an empty
        // VELMORA_PIN is found and hides "bob:x", yet yields neither user nor password.
        bool found;
        std::optional<std::string> user;
        std::optional<std::string> password;
    };
    // Variables split at the first colon, so "alice:pa:ss" gives "alice" and "pa:ss". Stored text
    // splits by line, so "carol\nsecret pw\n" gives "carol" and "secret pw", and "carol\n" gives a
    // user without a password.
    const Case cases[] = {
        {"EnvironmentFirst", "alice:pa:ss", "bob:x", "carol\ny\n", std::nullopt, 0600, true, "alice", "pa:ss"},
        {"NoDelimiter", "alice", "bob:x", std::nullopt, std::nullopt, 0600, true, "*****", std::nullopt},
        {"EmptyValueIsFoundButUnusable", "", "bob:x", std::nullopt, std::nullopt, 0600, true, std::nullopt, std::nullopt},
        {"LegacyVariable", std::nullopt, "bob:x", "carol\ny\n", std::nullopt, 0600, true, "bob", "x"},
        {"StoredPinTarget", std::nullopt, std::nullopt, "carol\nsecret pw\n", "dave\nz\n", 0600, true, "carol", "secret pw"},
        {"LooseFileSkipped", std::nullopt, std::nullopt, "carol\ny\n", "dave\nz\n", 0644, true, "dave", "z"},
        {"StoredWithoutPassword", std::nullopt, std::nullopt, "carol\n", "dave\nz\n", 0600, true, "carol", std::nullopt},
        {"NothingAnywhere", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0600, false, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once per test, not per row, so variables and files of the previous row have
        // to be removed here.
        for (const char* v : kVariables) ::unsetenv(v);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // An engaged optional holding "" sets an empty variable, which the lookup treats
        // differently from an unset one.
        if (c.pin) ::setenv("VELMORA_PIN", c.pin->c_str(), 1);
        if (c.legacy) ::setenv("kelvault_password", c.legacy->c_str(), 1);
        if (c.pin_target) store("VELMORA_PIN", *c.pin_target, c.pin_target_mode);
        if (c.client_target) store("velmora_client", *c.client_target);

        auto source = find_credential_source();
        ASSERT_EQ(source != nullptr, c.found);
        if (!source) continue;
        // Not used by name below, but it keeps the runtime alive; without it the login would end
        // in RuntimeError before reaching the session.
        auto runtime = start_runtime();
        auto session = std::make_shared<FakeSession>();
        auto result = authenticate_session(session);
        EXPECT_EQ(session->logins, 1);
        EXPECT_EQ(session->seen_user, c.user);
        EXPECT_EQ(session->seen_password, c.password);
        // The login must succeed exactly when both parts are present.
        EXPECT_EQ(result.has_value(), c.user && c.password);
        if (!result) {
            EXPECT_THAT(result, IsError(CredentialLoginError::Kind::Login,
                                        std::string("Failed to login: ") +
                                        (c.user ? "password" : "username") + " missing from UserCredentials"));
        }
    }
}

TEST_F(Credentials, EnvironmentCredentialsWarnOnceWithoutTheirValue) {
    test_support::LogCapture logs;
    // The record that a warning was given outlasts a single test, so an earlier lookup could
    // otherwise have used it up.
    testing::forget_environment_warning();
    store("velmora_client", "dave\nz\n");
    ASSERT_NE(find_credential_source(), nullptr);  // the store warns nothing
    EXPECT_EQ(logs.count(spdlog::level::warn, "environment variable"), 0u);
    ::setenv("kelvault_password", "bob:hidden-pw", 1);
    for (int i = 0; i < 3; ++i) ASSERT_NE(find_credential_source(), nullptr);
    ::setenv("VELMORA_PIN", "alice:other-pw", 1);
    // VELMORA_PIN now takes precedence, yet no second warning follows: the limit is one for both
    // variables together, not one for each.
    ASSERT_NE(find_credential_source(), nullptr);
    EXPECT_EQ(logs.count(spdlog::level::warn, "environment variable kelvault_password"), 1u);
    // The shorter text matches a warning about either variable, so a count of 1 here shows that
    // the kelvault_password warning was the only one.
    EXPECT_EQ(logs.count(spdlog::level::warn, "environment variable"), 1u);
    // Looks through the captured records of every level, as a secret must not appear in a debug
    // line either.
    for (const auto& r : logs.records()) {
        EXPECT_EQ(r.message.find("hidden-pw"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("other-pw"), std::string::npos) << r.message;
    }
}

TEST_F(Credentials, PinFormsOfBothSources) {
    // Copies the PIN out as a string because `p` ends with the lambda, and keeps "no PIN" apart
    // from an empty one.
    auto run = [](const CredentialSource& s) {
        PinCredentials p = test_support::run_sync(s.get_pin());
        return p.pin ? std::optional<std::string>(std::string(p.pin->as_string_view())) : std::nullopt;
    };
    EXPECT_EQ(run(UsernamePasswordBasedAuthentication("user", SecretVec::from_string("pw"))), "user:pw");
    // A user without a password still yields the colon; with both missing there is no PIN at all.
    EXPECT_EQ(run(UsernamePasswordBasedAuthentication("user", std::nullopt)), "user:");
    EXPECT_EQ(run(UsernamePasswordBasedAuthentication(std::nullopt, std::nullopt)), std::nullopt);
    EXPECT_EQ(run(PinBasedAuthentication(SecretVec::from_string("a:b"))), "a:b");
    EXPECT_EQ(run(PinBasedAuthentication(std::nullopt)), std::nullopt);
}

// A PIN without ':' gives no password and a user name that is not the PIN: its length and
// its NULs, which are all the user name checks look at, stay those of the PIN.
TEST_F(Credentials, APinWithoutADelimiterGivesAStandInForTheUserName) {
    // Built in steps because constructing a string from a literal stops at its first NUL. The
    // result has 7 characters with the NUL at index 3.
    std::string with_nul = "abc";
    with_nul += '\0';
    with_nul += "def";
    for (const std::string& pin : {std::string("alice"), std::string(32, 'p'), with_nul}) {
        SCOPED_TRACE(pin.size());
        // The span carries the length explicitly, so the bytes after the embedded NUL are part of
        // the PIN.
        const PinBasedAuthentication source(
            SecretVec::copy_of(std::span(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size())));
        const UserCredentials read = test_support::run_sync(source.get_user_credentials());
        EXPECT_FALSE(read.password.has_value());
        ASSERT_TRUE(read.username.has_value());
        // Stops the test on a length mismatch, so the loop below cannot index past a shorter name.
        ASSERT_EQ(read.username->size(), pin.size());
        for (std::size_t i = 0; i < pin.size(); ++i) {
            EXPECT_EQ((*read.username)[i], pin[i] == '\0' ? '\0' : PinBasedAuthentication::kPinStandIn) << i;
        }
    }
}

TEST_F(Credentials, NoCredentialsFailsTheProviderOpen) {
    auto runtime = start_runtime();
    auto session = std::make_shared<FakeSession>();
    // The coroutine reads its captures through this closure, so `factory` has to outlive the open
    // call. The checks inside are EXPECT because ASSERT expands to a plain return, which a
    // coroutine does not allow.
    ClusterProviderFactory factory = [&](std::vector<config::VelmoraCluster> clusters,
                                         core::ClientInfo info) -> asio::awaitable<std::vector<ClusterProviderOutcome>> {
        EXPECT_EQ(clusters.size(), 1u);
        EXPECT_EQ(info.kind, core::ClientKind::Ksp);
        co_return std::vector<ClusterProviderOutcome>{std::make_shared<FakeProvider>(session)};
    };
    auto r = open_provider_session(runtime, core::ClientKind::Ksp, factory);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r, IsError(ProviderSessionError::Kind::Authentication,
                           "Authentication error: Unable to locate HSM credentials"));
    // The failure comes before any login attempt on the session.
    EXPECT_EQ(session->logins, 0);
}

TEST_F(Credentials, OpenAndCloseAProviderSession) {
    ::setenv("VELMORA_PIN", "alice:pw", 1);
    auto runtime = start_runtime();
    auto session = std::make_shared<FakeSession>();
    auto provider = std::make_shared<FakeProvider>(session);
    ClusterProviderFactory factory = [&](std::vector<config::VelmoraCluster>,
                                         core::ClientInfo) -> asio::awaitable<std::vector<ClusterProviderOutcome>> {
        // An error listed after a usable provider does not fail the open.
        co_return std::vector<ClusterProviderOutcome>{provider, std::unexpected(core::InnerErrorBox(TextError("ignored")))};
    };
    auto opened = open_provider_session(runtime, core::ClientKind::Ksp, factory);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_FALSE(provider->read_only_asked);
    EXPECT_EQ(session->logins, 1);
    EXPECT_EQ(opened->session.get(), session.get());

    EXPECT_TRUE(block_on_logout(opened->session).has_value());
    // The same session is logged out a second time, now failing, to see the inner text behind the
    // "Failed to logout: " prefix.
    session->fail_logout = true;
    auto failed = block_on_logout(opened->session);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "Failed to logout: HSM gone");
    EXPECT_EQ(session->logouts, 2);
}

// Credentials and runtime are both in place, so the failures can come only from the factory's
// outcomes or from create_session.
TEST_F(Credentials, FactoryAndSessionFailures) {
    ::setenv("VELMORA_PIN", "alice:pw", 1);
    auto runtime = start_runtime();
    struct Case {
        const char* name;
        std::function<std::vector<ClusterProviderOutcome>()> outcomes;
        std::string display;
        // False only for the empty list, where no inner error exists that could be exposed as the
        // source.
        bool source_is_inner;
    };
    const Case cases[] = {
        {"NoOutcome", [] { return std::vector<ClusterProviderOutcome>{}; }, "Initialization error: Unexpected Initialization Error",
         false},
        {"FactoryError",
         [] { return std::vector<ClusterProviderOutcome>{std::unexpected(core::InnerErrorBox(TextError("no HSM reachable")))}; },
         "Initialization error: no HSM reachable", true},
        {"SessionError", [] { return std::vector<ClusterProviderOutcome>{std::make_shared<FakeProvider>(nullptr)}; },
         "Initialization error: no session for you", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClusterProviderFactory factory = [&](std::vector<config::VelmoraCluster>,
                                             core::ClientInfo) -> asio::awaitable<std::vector<ClusterProviderOutcome>> {
            co_return c.outcomes();
        };
        auto r = open_provider_session(runtime, core::ClientKind::Ksp, factory);
        ASSERT_FALSE(r.has_value());
        EXPECT_THAT(r, IsError(ProviderSessionError::Kind::Initialization, c.display));
        // Checked with ASSERT because the next line dereferences the pointer.
        ASSERT_NE(r.error().initialization_error(), nullptr);
        EXPECT_EQ(r.error().initialization_error()->source() != nullptr, c.source_is_inner);
    }
}

// Credentials are set and the session is usable, so the absent runtime is the one cause of
// failure.
TEST_F(Credentials, LoginAndLogoutWithoutRuntime) {
    ::setenv("VELMORA_PIN", "alice:pw", 1);
    auto session = std::make_shared<FakeSession>();
    auto login = authenticate_session(session);
    ASSERT_FALSE(login.has_value());
    EXPECT_THAT(login, IsError(CredentialLoginError::Kind::RuntimeError, "Runtime is not initialized"));
    auto logout = block_on_logout(session);
    EXPECT_THAT(logout, IsError(CredentialLoginError::Kind::RuntimeError));
    // Both counters only ever grow, so a zero sum proves that neither coroutine body of the
    // session ran.
    EXPECT_EQ(session->logins + session->logouts, 0);

    // An internal error shows the event loop's own text without a prefix and reports no source.
    const auto internal = ProviderSessionError::internal(EventLoopError(EventLoopError::Kind::NotInitialized));
    EXPECT_EQ(internal.display(), "Async Runtime is not initialized");
    EXPECT_EQ(internal.source(), nullptr);
}

}  // namespace provider_session_test
}  // namespace velmora::common
