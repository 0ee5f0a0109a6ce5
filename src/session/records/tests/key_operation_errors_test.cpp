/*
 * Builds errors of the key lookup, the key builder and the ML-DSA code and checks their display
 * text and their answers on metric counting and retrying. Both tests run over tables of errors
 * held through a common base pointer, so one loop serves several types. An error can carry another
 * in a field, and the carried one then shows in the text or decides an answer.
 */
#include <gtest/gtest.h>

#include "core/attribute.hpp"
#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"
#include "session/keys/key_errors.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {
namespace key_operation_errors_test {

using namespace velmora::core;

TEST(KeyOperationErrorsText, PlaceholdersAndNestedTexts) {
    // The fields fill the text in order. The number 3 gives "Found 3 keys"; in the second row the
    // name comes first and the device error's own text follows "Error: ".
    const struct {
        std::unique_ptr<VelmoraInnerError> error;
        std::string text;
    } cases[] = {
        {std::make_unique<FindKeyError>(FindKeyErrorKind::TooManyKeysFound, Fields{Field::number(3)}),
         "UX000: Expected to find utmost 1 key. Found 3 keys"},
        {std::make_unique<FindKeyError>(
             FindKeyErrorKind::InvalidSubTemplate,
             Fields{Field::name(SubTemplateKind::WrapTemplate), Field::value(DeviceError(DeviceErrorKind::DeviceMemory))}),
         "Invalid sub template WrapTemplate for Ark1. Error: The device does not have sufficient memory to perform the "
         "requested function."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error->display(), c.text) << c.error->debug();
}

TEST(KeyOperationErrorsAnswers, MetricAndTransientPerVariant) {
    // The retry answer can follow the carried error: the kind Device is retryable with Throttled
    // inside but not with Disconnected. HsmConnectionDisconnected carrying Throttled is retryable
    // too, whatever its own name suggests.
    const struct {
        const char* what;
        std::unique_ptr<VelmoraInnerError> error;
        bool counts;
        bool transient;
    } cases[] = {
        {"key not found", std::make_unique<FindKeyError>(FindKeyErrorKind::KeyNotFound), false, true},
        {"too many keys", std::make_unique<FindKeyError>(FindKeyErrorKind::TooManyKeysFound, Fields{Field::number(2)}),
         true, false},
        {"device throttled",
         std::make_unique<FindKeyError>(FindKeyErrorKind::Device, Fields{Field::value(DeviceError(DeviceErrorKind::Throttled))}),
         true, true},
        {"device disconnected",
         std::make_unique<FindKeyError>(FindKeyErrorKind::Device,
                                        Fields{Field::value(DeviceError(DeviceErrorKind::Disconnected))}),
         true, false},
        {"builder disconnected asks inner",
         std::make_unique<KeyBuilderError>(KeyBuilderErrorKind::HsmConnectionDisconnected,
                                           Fields{Field::value(DeviceError(DeviceErrorKind::Throttled))}),
         true, true},
        {"mldsa wrong attribute", std::make_unique<MldsaAlgorithmError>(MldsaAlgorithmErrorKind::IncorrectAttributeResponse),
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error->should_track_error_metric(), c.counts);
        EXPECT_EQ(c.error->is_retryable(), c.transient);
    }
}

}  // namespace key_operation_errors_test
}  // namespace velmora::session
