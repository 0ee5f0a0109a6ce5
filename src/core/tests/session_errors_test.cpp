/*
 * Checks the text forms of a provider session: the bare number, the labelled form that log lines
 * embed, and the debug form built from a SessionDebugView. The second test fills one view and
 * compares the whole string, then changes that same view and looks for the fragments that should
 * differ.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>

#include "core/attribute.hpp"
#include "core/error_catalog.hpp"
#include "core/session_errors.hpp"

namespace velmora::core {
namespace {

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
    // The count becomes list entries: 2 prints as two (Weak) items.
    view.ephemeral_keys = 2;
    view.approved_services = std::vector<QuorumService>{QuorumService::SERVICE_USE_KEY};
    EXPECT_EQ(session_debug(view),
              "ReadWrite(BreltonSessionInternal { provider_connection: (Weak), session_id: ProviderSessionId { inner: "
              "42 }, ephemeral_key_tracker: Mutex { data: [(Weak), (Weak)] }, approved_quorum_token_tracker: Mutex { "
              "data: {SERVICE_USE_KEY: <approved token>}, poisoned: false, .. }, retry_strategy: None })");

    // Held trackers print as locked; a read-only session prints its own variant name.
    view.mode = SessionKind::ReadOnly;
    // An empty optional is what prints as locked; a count of 0 or an empty vector would be a
    // different state.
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
