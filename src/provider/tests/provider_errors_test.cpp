#include <gtest/gtest.h>

#include "core/attribute.hpp"
#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"
#include "provider/provider_errors.hpp"

namespace velmora::provider {
namespace provider_errors_test {

using namespace velmora::core;

TEST(ProviderErrorsText, PlaceholdersAndNestedTexts) {
    const struct {
        std::unique_ptr<VelmoraInnerError> error;
        std::string text;
    } cases[] = {
        {std::make_unique<KeyMitigationError>(KeyMitigationErrorKind::SessionHandleRetrieval,
                                              Fields{Field::optional_text(std::nullopt)}),
         "Session handle retrieval failed. Reason: "},
        {std::make_unique<KeyMitigationError>(
             KeyMitigationErrorKind::OperationTrackerUnavailable,
             Fields{Field::value(OperationTrackerError(OperationTrackerErrorKind::KeyUnavailable, {Field::number(9)}))}),
         "Operation tracker is unavailable. Reason: Key with hsm-handle 9 is not available on any HSMs."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error->display(), c.text) << c.error->debug();
}

TEST(ProviderErrorsAnswers, MetricAndTransientPerVariant) {
    const struct {
        const char* what;
        std::unique_ptr<VelmoraInnerError> error;
        bool counts;
        bool transient;
    } cases[] = {
        {"tracker key unavailable",
         std::make_unique<OperationTrackerError>(OperationTrackerErrorKind::KeyUnavailable, Fields{Field::number(1)}),
         false, false},
        {"tracker mitigating",
         std::make_unique<OperationTrackerError>(OperationTrackerErrorKind::MitigationInProgress, Fields{Field::number(1)}),
         true, false},
        {"tracker connection",
         std::make_unique<OperationTrackerError>(OperationTrackerErrorKind::GetProviderConnection,
                                                 Fields{Field::optional_text("gone")}),
         true, true},
        {"mitigation extract",
         std::make_unique<KeyMitigationError>(KeyMitigationErrorKind::ExtractMaskedObject,
                                              Fields{Field::optional_text(std::nullopt)}),
         true, false},
        {"mitigation connection",
         std::make_unique<KeyMitigationError>(KeyMitigationErrorKind::GetProviderConnection,
                                              Fields{Field::optional_text(std::nullopt)}),
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error->should_track_error_metric(), c.counts);
        EXPECT_EQ(c.error->is_retryable(), c.transient);
    }
}

}  // namespace provider_errors_test
}  // namespace velmora::provider
