// The lifecycle's decisions without a connection: the transitions of LifecycleState, the
// order of a connect and what the reconnect task does, each as event sequences and the
// actions and states they lead to.

#include "connection/lifecycle_fsm.hpp"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connection/connection_login.hpp"
#include "core/login_user_errors.hpp"
#include "support/error_matchers.hpp"

namespace velmora::connection {
namespace lifecycle_fsm_test {

using test_support::IsError;

using core::HsmConnectionError;
using core::HsmConnectionErrorKind;
using core::LoginErrorKind;

constexpr const char* kInProgress = "HSM is in the middle of connecting";

std::string transition(StateKind from, StateKind to) {
    return fmt::format("Can not transition from {} to {}.", core::name_of(from), core::name_of(to));
}
std::string text_of(const ConnectResult& r) { return r ? std::string("ok") : r.error().display(); }

// ---- LifecycleState ----

// A state brought to `kind` by the transitions that lead there; its connect's epoch is 1.
LifecycleState in_state(StateKind kind) {
    LifecycleState s;
    if (kind == StateKind::Disconnected) return s;
    EXPECT_EQ(s.begin_connect(), 1U);
    if (kind == StateKind::Connecting) return s;
    EXPECT_TRUE(s.install(1));
    if (kind == StateKind::Ready) {
        EXPECT_TRUE(s.become_ready());
    }
    if (kind == StateKind::FailedAuthentication) {
        EXPECT_TRUE(s.mark_failed_authentication());
    }
    return s;
}

TEST(LifecycleStateTest, TransitionsFromEveryKind) {
    using S = StateKind;
    struct Case {
        S from;
        const char* op;
        std::function<std::string(LifecycleState&)> apply;  // the answer's text, "ok" on success
        std::string answer;
        S to;
    };
    const auto begin = [](LifecycleState& s) {
        auto e = s.begin_connect();
        return e ? std::string("ok") : e.error().display();
    };
    const auto install_own = [](LifecycleState& s) { return text_of(s.install(s.epoch())); };
    const auto install_older = [](LifecycleState& s) { return text_of(s.install(s.epoch() - 1)); };
    const auto ready = [](LifecycleState& s) { return text_of(s.become_ready()); };
    const auto mark = [](LifecycleState& s) { return text_of(s.mark_failed_authentication()); };
    const auto for_reconnect = [](LifecycleState& s) { return text_of(s.disconnect_for_reconnect()); };
    const auto for_reconnect_own_look = [](LifecycleState& s) { return text_of(s.disconnect_for_reconnect(s.epoch())); };
    const auto for_reconnect_older_look = [](LifecycleState& s) {
        return text_of(s.disconnect_for_reconnect(s.epoch() - 1));
    };
    const auto disconnect = [](LifecycleState& s) {
        s.disconnect();
        return std::string("ok");
    };
    const auto abandon_own = [](LifecycleState& s) { return std::string(s.abandon(s.epoch()) ? "ok" : "left"); };
    const auto abandon_older = [](LifecycleState& s) { return std::string(s.abandon(s.epoch() - 1) ? "ok" : "left"); };
    const std::string in_progress = kInProgress;
    const std::string disconnected = "HSM is disconnected";
    const std::vector<Case> cases = {
        {S::Disconnected, "begin", begin, "ok", S::Connecting},
        {S::Connecting, "begin", begin, in_progress, S::Connecting},
        {S::Connected, "begin", begin, in_progress, S::Connected},
        {S::Ready, "begin", begin, transition(S::Ready, S::Connecting), S::Ready},
        {S::FailedAuthentication, "begin", begin, transition(S::FailedAuthentication, S::Connecting),
         S::FailedAuthentication},

        {S::Connecting, "install", install_own, "ok", S::Connected},
        {S::Connecting, "install of an older connect", install_older, transition(S::Connecting, S::Connected),
         S::Connecting},
        {S::Disconnected, "install", install_own, transition(S::Disconnected, S::Connected), S::Disconnected},
        {S::Ready, "install", install_own, transition(S::Ready, S::Connected), S::Ready},

        {S::Connected, "ready", ready, "ok", S::Ready},
        {S::Connecting, "ready", ready, in_progress, S::Connecting},
        {S::Disconnected, "ready", ready, disconnected, S::Disconnected},
        {S::Ready, "ready", ready, transition(S::Ready, S::Ready), S::Ready},
        {S::FailedAuthentication, "ready", ready, transition(S::FailedAuthentication, S::Ready),
         S::FailedAuthentication},

        {S::Connected, "mark", mark, "ok", S::FailedAuthentication},
        {S::Disconnected, "mark", mark, transition(S::Disconnected, S::FailedAuthentication), S::Disconnected},
        {S::Connecting, "mark", mark, transition(S::Connecting, S::FailedAuthentication), S::Connecting},
        {S::Ready, "mark", mark, "ok", S::FailedAuthentication},
        {S::FailedAuthentication, "mark", mark, transition(S::FailedAuthentication, S::FailedAuthentication),
         S::FailedAuthentication},

        {S::Ready, "disconnect for reconnect", for_reconnect, "ok", S::Disconnected},
        {S::FailedAuthentication, "disconnect for reconnect", for_reconnect, "ok", S::Disconnected},
        {S::Disconnected, "disconnect for reconnect", for_reconnect, "ok", S::Disconnected},
        {S::Connecting, "disconnect for reconnect", for_reconnect, in_progress, S::Connecting},
        {S::Connected, "disconnect for reconnect", for_reconnect, in_progress, S::Connected},
        // The look that decided on it saw this connect's state, or an older one.
        {S::Ready, "disconnect for reconnect, looked at this connect", for_reconnect_own_look, "ok", S::Disconnected},
        {S::Ready, "disconnect for reconnect, a newer connect since the look", for_reconnect_older_look, in_progress,
         S::Ready},
        {S::FailedAuthentication, "disconnect for reconnect, a newer connect since the look", for_reconnect_older_look,
         "ok", S::Disconnected},
        {S::Disconnected, "disconnect for reconnect, a newer connect since the look", for_reconnect_older_look, "ok",
         S::Disconnected},
        {S::Connecting, "disconnect for reconnect, looked at this connect", for_reconnect_own_look, in_progress,
         S::Connecting},

        {S::Connecting, "disconnect", disconnect, "ok", S::Disconnected},
        {S::Ready, "disconnect", disconnect, "ok", S::Disconnected},
        {S::FailedAuthentication, "disconnect", disconnect, "ok", S::Disconnected},

        // An abandoned connect undoes only what it set itself.
        {S::Connecting, "abandon", abandon_own, "ok", S::Disconnected},
        {S::Connected, "abandon", abandon_own, "ok", S::Disconnected},
        {S::Connecting, "abandon by an older connect", abandon_older, "left", S::Connecting},
        {S::Connected, "abandon by an older connect", abandon_older, "left", S::Connected},
        {S::Ready, "abandon", abandon_own, "left", S::Ready},
        {S::FailedAuthentication, "abandon", abandon_own, "left", S::FailedAuthentication},
        {S::Disconnected, "abandon", abandon_own, "left", S::Disconnected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}: {}", core::name_of(c.from), c.op));
        LifecycleState s = in_state(c.from);
        EXPECT_EQ(c.apply(s), c.answer);
        EXPECT_EQ(s.kind(), c.to);
        EXPECT_EQ(holds_record(s.kind()), c.to == S::Connected || c.to == S::Ready || c.to == S::FailedAuthentication);
    }
}

// A connect that a clean-up and a newer connect overtook cannot install, nor undo the newer one.
TEST(LifecycleStateTest, EachConnectBeginsUnderAFreshEpoch) {
    LifecycleState s;
    const auto first = s.begin_connect();
    ASSERT_TRUE(first);
    s.disconnect();
    const auto second = s.begin_connect();
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);

    EXPECT_EQ(text_of(s.install(*first)), transition(StateKind::Connecting, StateKind::Connected));
    EXPECT_FALSE(s.abandon(*first));
    EXPECT_EQ(s.kind(), StateKind::Connecting);
    EXPECT_TRUE(s.install(*second));
    EXPECT_EQ(s.kind(), StateKind::Connected);
}

// ---- ConnectFsm ----

// The outcome each action of a connect reports; the default is a connect that succeeds.
struct ConnectScript {
    ConnectResult begun;
    std::expected<std::uint32_t, HsmConnectionError> brought_up = 2U;
    ConnectResult installed;
    bool updater = true;
    std::expected<void, StateUpdateError> updated;
    ConnectResult marked;
    ConnectResult ready;
};

struct ConnectRun {
    std::vector<std::string> actions;
    ConnectResult result;
};

// Every line of the lifecycle machines goes under the connection's own target.
std::string line(const dispatcher::LogLine& l) {
    EXPECT_EQ(l.target, kHsmConnectionImplLogTarget) << l.text.view();
    return fmt::format("{}: {}", spdlog::level::to_string_view(l.level), l.text.view());
}

// Drives a connect's machine with the script's outcomes to its end.
ConnectRun run_connect(const ConnectScript& script) {
    using Step = ConnectFsm::Step;
    ConnectFsm fsm("10.0.0.1:1792");
    ConnectRun run;
    ConnectFsm::Event event = ConnectFsm::Started{};
    for (int i = 0; i < 64; ++i) {
        ConnectFsm::Action action = fsm.next(std::move(event));
        switch (action.step) {
            case Step::Log:
                run.actions.push_back(line(action.line));
                event = ConnectFsm::Completed{};
                continue;
            case Step::BeginConnecting:
                run.actions.emplace_back("begin");
                event = ConnectFsm::Begun{script.begun};
                continue;
            case Step::BringUp:
                run.actions.emplace_back("bring up");
                event = ConnectFsm::BroughtUp{script.brought_up};
                continue;
            case Step::Install:
                run.actions.emplace_back("install");
                event = ConnectFsm::Installed{script.installed};
                continue;
            case Step::StoreIdentifiers:
                run.actions.emplace_back("store identifiers");
                event = ConnectFsm::Completed{};
                continue;
            case Step::FindUpdater:
                run.actions.emplace_back("find updater");
                event = ConnectFsm::UpdaterFound{script.updater};
                continue;
            case Step::UpdateState:
                run.actions.emplace_back("update");
                event = ConnectFsm::Updated{script.updated};
                continue;
            case Step::MarkFailedAuthentication:
                run.actions.emplace_back("mark");
                event = ConnectFsm::Marked{script.marked};
                continue;
            case Step::CleanUp:
                run.actions.emplace_back("clean up");
                event = ConnectFsm::Completed{};
                continue;
            case Step::BecomeReady:
                run.actions.emplace_back("ready");
                event = ConnectFsm::BecameReady{script.ready};
                continue;
            case Step::Done:
                run.result = std::move(action.result);
                return run;
        }
    }
    ADD_FAILURE() << "the connect never ended";
    return run;
}

StateUpdateError login_refused(LoginErrorKind kind) {
    return StateUpdateError(core::UpdateHsmConnectionErrorKind::Login,
                            {core::Field::value(core::InnerErrorBox(core::LoginError(kind)))});
}
std::string login_answer(LoginErrorKind kind) {
    return HsmConnectionError::login(core::InnerErrorBox(core::LoginError(kind)), "10.0.0.1:1792").display();
}

TEST(ConnectFsmTest, OutcomesOfEachStep) {
    const std::vector<std::string> up_to_install = {"begin", "info: HSM 10.0.0.1:1792 is connecting", "bring up",
                                                    "info: HSM 10.0.0.1:1792 has fips state 2", "install"};
    const auto then = [&](std::vector<std::string> rest) {
        std::vector<std::string> all = up_to_install;
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    };
    const std::vector<std::string> to_update = {"store identifiers", "info: Updating the state of HSM 10.0.0.1:1792",
                                                "find updater", "debug: Updating internal HSM connection state", "update"};
    const auto after_update = [&](std::vector<std::string> rest) {
        std::vector<std::string> all = then(to_update);
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    };
    const std::string marking_failed =
        "error: Failed to mark connection as failed authentication, falling back to disconnected. " +
        transition(StateKind::Disconnected, StateKind::FailedAuthentication) + ".";
    const auto refused = [](ConnectScript s, StateUpdateError e) {
        s.updated = std::unexpected(std::move(e));
        return s;
    };

    struct Case {
        const char* name;
        ConnectScript script;
        std::vector<std::string> actions;
        std::string result;
    };
    ConnectScript base;
    ConnectScript no_updater = base;
    no_updater.updater = false;
    ConnectScript begin_refused = base;
    begin_refused.begun = std::unexpected(HsmConnectionError(HsmConnectionErrorKind::ConnectingInProgress));
    ConnectScript bring_up_failed = base;
    bring_up_failed.brought_up =
        std::unexpected(HsmConnectionError::with_text(HsmConnectionErrorKind::E2eInitializeError, "no session"));
    ConnectScript overtaken = base;
    overtaken.installed =
        std::unexpected(HsmConnectionError::invalid_state_transition(StateKind::Disconnected, StateKind::Connected));
    ConnectScript marking_refused = refused(base, login_refused(LoginErrorKind::UserLocked));
    marking_refused.marked =
        std::unexpected(HsmConnectionError::invalid_state_transition(StateKind::Disconnected, StateKind::FailedAuthentication));
    ConnectScript ready_refused = base;
    ready_refused.ready = std::unexpected(HsmConnectionError(HsmConnectionErrorKind::Disconnected));

    const std::vector<Case> cases = {
        {"ready with a state update", base,
         after_update({"ready", "info: HSM 10.0.0.1:1792 is connected and ready"}), "ok"},
        {"ready without a state updater", no_updater,
         then({"store identifiers", "info: Updating the state of HSM 10.0.0.1:1792", "find updater", "ready",
               "info: HSM 10.0.0.1:1792 is connected and ready"}),
         "ok"},
        {"refused at once", begin_refused, {"begin"}, kInProgress},
        {"bring-up fails", bring_up_failed,
         {"begin", "info: HSM 10.0.0.1:1792 is connecting", "bring up", "clean up"},
         "Failed to initialize E2E with the HSM. no session"},
        {"overtaken by a clean-up", overtaken, up_to_install,
         transition(StateKind::Disconnected, StateKind::Connected)},
        {"login refused: marked", refused(base, login_refused(LoginErrorKind::UserLocked)), after_update({"mark"}),
         login_answer(LoginErrorKind::UserLocked)},
        {"login refused: marking fails", marking_refused, after_update({"mark", marking_failed, "clean up"}),
         login_answer(LoginErrorKind::UserLocked)},
        {"login refused: cleaned up", refused(base, login_refused(LoginErrorKind::InvalidSession)),
         after_update({"clean up"}), login_answer(LoginErrorKind::InvalidSession)},
        {"MFA credentials: marked", refused(base, StateUpdateError(core::UpdateHsmConnectionErrorKind::MfaCredentials)),
         after_update({"mark"}),
         "Failed to initialize HSM connection. Cannot update HSM connection when MFA credentials are present."},
        {"Ready refused", ready_refused, after_update({"ready"}), "HSM is disconnected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ConnectRun run = run_connect(c.script);
        EXPECT_EQ(run.actions, c.actions);
        EXPECT_EQ(text_of(run.result), c.result);
    }
}

TEST(ConnectFsmTest, AnEventOutOfOrderEndsTheConnect) {
    ConnectFsm fsm("10.0.0.1:1792");
    EXPECT_EQ(fsm.next(ConnectFsm::Started{}).step, ConnectFsm::Step::BeginConnecting);
    const auto action = fsm.next(ConnectFsm::Completed{});  // not the answer to BeginConnecting
    ASSERT_EQ(action.step, ConnectFsm::Step::Done);
    ASSERT_THAT(action.result, IsError(HsmConnectionErrorKind::ImplementationError));
    EXPECT_EQ(fsm.next(ConnectFsm::Started{}).step, ConnectFsm::Step::Done) << "nothing after the end";
}

// ---- ReconnectFsm ----

TEST(ReconnectFsmTest, ActsOnDisconnectedOrUnhealthyReady) {
    const std::string unhealthy =
        R"(info: Connection HSM { IP: "10.0.0.1", Port: 1792 } is unhealthy, attempting to reconnect)";
    const std::string failed = R"(warning: CC000: Failed to reconnect HSM { IP: "10.0.0.1", Port: 1792 }. Error: )";
    struct Case {
        const char* name;
        ReconnectFsm::Looked looked;
        ConnectResult disconnected;
        ConnectResult connected;
        std::vector<std::string> actions;
    };
    const ConnectResult ok;
    const ConnectResult in_progress = std::unexpected(HsmConnectionError(HsmConnectionErrorKind::ConnectingInProgress));
    const ConnectResult refused = std::unexpected(HsmConnectionError(HsmConnectionErrorKind::Disconnected));
    const std::vector<Case> cases = {
        {"ready and healthy", {StateKind::Ready, true, true}, ok, ok, {"look"}},
        {"ready, a dispatcher failed", {StateKind::Ready, false, true}, ok, ok, {"look", unhealthy, "disconnect", "connect"}},
        {"ready, keep-alive gave up", {StateKind::Ready, true, false}, ok, ok, {"look", unhealthy, "disconnect", "connect"}},
        {"disconnected", {StateKind::Disconnected, false, false}, ok, ok, {"look", unhealthy, "disconnect", "connect"}},
        {"connecting", {StateKind::Connecting, false, false}, ok, ok, {"look"}},
        {"connected", {StateKind::Connected, false, false}, ok, ok, {"look"}},
        {"failed authentication", {StateKind::FailedAuthentication, false, false}, ok, ok, {"look"}},
        {"a connect overtook the look", {StateKind::Disconnected, false, false}, in_progress, ok,
         {"look", unhealthy, "disconnect", failed + kInProgress}},
        {"the connect fails", {StateKind::Disconnected, false, false}, ok, refused,
         {"look", unhealthy, "disconnect", "connect", failed + "HSM is disconnected"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(needs_reconnect(c.looked.kind, c.looked.servers_healthy, c.looked.keep_alive_healthy),
                  c.actions.size() > 1);
        ReconnectFsm fsm(R"(HSM { IP: "10.0.0.1", Port: 1792 })");
        std::vector<std::string> actions;
        ReconnectFsm::Event event = ReconnectFsm::Started{};
        for (int i = 0; i < 16; ++i) {
            const ReconnectFsm::Action action = fsm.next(std::move(event));
            if (action.step == ReconnectFsm::Step::Done) break;
            switch (action.step) {
                case ReconnectFsm::Step::Look:
                    actions.emplace_back("look");
                    event = c.looked;
                    break;
                case ReconnectFsm::Step::Log:
                    actions.push_back(line(action.line));
                    event = ReconnectFsm::Completed{};
                    break;
                case ReconnectFsm::Step::Disconnect:
                    actions.emplace_back("disconnect");
                    event = ReconnectFsm::Disconnected{c.disconnected};
                    break;
                case ReconnectFsm::Step::Connect:
                    actions.emplace_back("connect");
                    event = ReconnectFsm::Connected{c.connected};
                    break;
                case ReconnectFsm::Step::Done:
                    break;
            }
        }
        EXPECT_EQ(actions, c.actions);
    }
}

// ---- login failure kinds ----

// The user's own faults are never retried on the connection; the rest may heal with a
// reconnect. A connect's state update and a cluster login split alike.
TEST(LoginFailureKindTest, SplitsEveryLoginErrorAndTheStateUpdateAgrees) {
    using K = LoginErrorKind;
    struct Case {
        K kind;
        LoginFailureKind expected;
    };
    const Case cases[] = {
        {K::NotImplemented, LoginFailureKind::Authentication},
        {K::AlreadyLoggedIn, LoginFailureKind::Other},
        {K::AnotherUserAlreadyLoggedIn, LoginFailureKind::Other},
        {K::AuthenticationCredentialRetrievalFailure, LoginFailureKind::Other},
        {K::CryptoOfficerLoginDuringReadOnlySession, LoginFailureKind::Authentication},
        {K::Device, LoginFailureKind::Other},
        {K::Provider, LoginFailureKind::Other},
        {K::IncorrectAuthenticationCredentials, LoginFailureKind::Authentication},
        {K::InternalError, LoginFailureKind::Other},
        {K::InvalidSession, LoginFailureKind::Other},
        {K::InvalidRole, LoginFailureKind::Authentication},
        {K::UserLocked, LoginFailureKind::Authentication},
        {K::Mfa, LoginFailureKind::Authentication},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        EXPECT_EQ(login_failure_kind(core::LoginError(c.kind)), c.expected);
        EXPECT_EQ(reaction_to(login_refused(c.kind)), c.expected == LoginFailureKind::Authentication
                                                            ? StateUpdateReaction::MarkFailedAuthentication
                                                            : StateUpdateReaction::CleanUp);
    }
}

}  // namespace lifecycle_fsm_test
}  // namespace velmora::connection
