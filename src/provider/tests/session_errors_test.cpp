/*
 * Pins the fixed answers of GetHsmConnectionError: the three kinds in the table count towards the
 * error metric, refuse a retry, carry no source error and print their own enumerator name as debug
 * text.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>

#include "cluster/cluster_errors.hpp"
#include "core/error_catalog.hpp"
#include "provider/session_errors.hpp"

namespace velmora::provider {
namespace session_errors_test {

using namespace velmora::core;
using namespace velmora::cluster;

TEST(GetHsmConnectionErrors, EveryFailedChoiceCountsAndNoneIsRetried) {
    struct Case {
        GetHsmConnectionErrorKind kind;
        // Serves as the expected debug text and as the label that tells which row failed.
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
    // The display text is separate wording, not the enumerator name; it is checked for this kind
    // alone.
    EXPECT_EQ(GetHsmConnectionError(GetHsmConnectionErrorKind::HsmDisconnected).display(),
              "Underlying connection to HSM was lost");
}

}  // namespace session_errors_test
}  // namespace velmora::provider
