#include "core/session_errors.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace velmora::core {
namespace {

TEST(GetHsmConnectionErrors, EveryFailedChoiceCountsAndNoneIsRetried) {
    struct Case {
        GetHsmConnectionErrorKind kind;
        const char* debug;
    };
    const Case cases[] = {
        {GetHsmConnectionErrorKind::ProviderDisconnected, "ProviderDisconnected"},
        {GetHsmConnectionErrorKind::HsmDisconnected, "HsmDisconnected"},
        {GetHsmConnectionErrorKind::NoMatchingHsmFound, "NoMatchingHsmFound"},
    };
    for (const auto& c : cases) {
        const GetHsmConnectionError error(c.kind);
        EXPECT_TRUE(error.should_track_error_metric()) << c.debug;
        EXPECT_FALSE(error.is_retryable()) << c.debug;
        EXPECT_EQ(error.debug(), c.debug);
        EXPECT_EQ(error.source(), nullptr);
    }
    EXPECT_EQ(GetHsmConnectionError(GetHsmConnectionErrorKind::HsmDisconnected).display(),
              "Underlying connection to HSM was lost");
}

TEST(SessionForms, RecordDisplaysItsNumberInsideLogLines) {
    const ProviderSessionId id{7};
    EXPECT_EQ(id.display(), "7");
    EXPECT_EQ(fmt::format("Deleting session keys for session {}", session_record_display(id)),
              "Deleting session keys for session Session id: 7");
}

TEST(SessionForms, DebugFormShowsModeFieldsAndNeverTokens) {
    SessionDebugView view;
    view.mode = SessionKind::ReadWrite;
    view.session_id = ProviderSessionId{42};
    view.ephemeral_keys = 2;
    view.approved_services = std::vector<QuorumService>{QuorumService::SERVICE_USE_KEY};
    EXPECT_EQ(session_debug(view),
              "ReadWrite(BreltonSessionInternal { provider_connection: (Weak), session_id: ProviderSessionId { inner: "
              "42 }, ephemeral_key_tracker: Mutex { data: [(Weak), (Weak)] }, approved_quorum_token_tracker: Mutex { "
              "data: {SERVICE_USE_KEY: <approved token>}, poisoned: false, .. }, retry_strategy: None })");

    // Held trackers print as locked; a read-only session prints its own variant name.
    view.mode = SessionKind::ReadOnly;
    view.ephemeral_keys.reset();
    view.approved_services.reset();
    view.retry_strategy = "StandardRetry";
    const std::string locked = session_debug(view);
    EXPECT_TRUE(locked.starts_with("ReadOnly(BreltonSessionInternal {"));
    EXPECT_NE(locked.find("ephemeral_key_tracker: Mutex { data: <locked> }"), std::string::npos);
    EXPECT_NE(locked.find("approved_quorum_token_tracker: Mutex { data: <locked>, poisoned: false, .. }"),
              std::string::npos);
    EXPECT_NE(locked.find("retry_strategy: Some(StandardRetry)"), std::string::npos);
}

}  // namespace
}  // namespace velmora::core
