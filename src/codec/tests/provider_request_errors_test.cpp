/*
 * Checks the text, the metric flag and the retry flag of provider request errors through pointers
 * to their common base class, so the overrides of each concrete type are what run.
 */
#include <gtest/gtest.h>

#include "codec/provider_request_errors.hpp"
#include "core/attribute_value_errors.hpp"
#include "core/error_catalog.hpp"

namespace velmora::codec {
namespace provider_request_errors_test {

using namespace velmora::core;

TEST(ProviderErrorsText, PlaceholdersAndNestedTexts) {
    // The error is nested three levels deep, yet the expected text is a single fixed sentence: the
    // inner errors must not leak into it. The debug form is printed when a comparison fails.
    const struct {
        std::unique_ptr<VelmoraInnerError> error;
        std::string text;
    } cases[] = {
        {std::make_unique<AttributeEncodingError>(
             AttributeEncodingErrorKind::SubtemplateAttributeError,
             Fields{Field::value(SubTemplateEncodingError(
                 SubTemplateEncodingErrorKind::AttributeConversion,
                 {Field::value(AttributeConversionError(AttributeConversionErrorKind::ConversionToBufferFailed))}))}),
         "UX000: Failed to create Attribute request."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error->display(), c.text) << c.error->debug();
}

TEST(ProviderErrorsAnswers, MetricAndTransientPerVariant) {
    // The two flags are separate answers, so a row states both. An invalid parameter neither
    // counts towards the metric nor invites a retry.
    const struct {
        const char* what;
        std::unique_ptr<VelmoraInnerError> error;
        bool counts;
        bool transient;
    } cases[] = {
        {"key cache parameters", std::make_unique<KeyCacheRequestError>(KeyCacheRequestErrorKind::InvalidNodeIdListParameter),
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error->should_track_error_metric(), c.counts);
        EXPECT_EQ(c.error->is_retryable(), c.transient);
    }
}

}  // namespace provider_request_errors_test
}  // namespace velmora::codec
