/*
 * Checks the exact text of the error for an unavailable persistent key mitigation tracker, read
 * through its base class as callers holding any inner error would; a mismatch also prints the
 * debug form.
 */
#include <gtest/gtest.h>

#include "connection/connection_errors.hpp"
#include "core/error_catalog.hpp"

namespace velmora::connection {
namespace tracker_errors_test {

using namespace velmora::core;

TEST(ProviderErrorsText, PlaceholdersAndNestedTexts) {
    const struct {
        std::unique_ptr<VelmoraInnerError> error;
        std::string text;
    } cases[] = {
        {std::make_unique<TrackerUnavailable>(), "Persistent key mitigation tracker is unavailable."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error->display(), c.text) << c.error->debug();
}

}  // namespace tracker_errors_test
}  // namespace velmora::connection
