// How a one-HSM lookup's failure reads as a search failure.

#include "session/keys/find_key_by_handle.hpp"

#include <gtest/gtest.h>

#include "core/attribute.hpp"
#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "session/keys/key_errors.hpp"
#include "session/records/key_operation_errors.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace find_key_by_handle_test {

using test_support::IsError;

using core::DeviceError;
using core::DeviceErrorKind;
using core::Field;
using core::Fields;

// Device and TooManyKeysFound keep their kind, the three attribute and sub-template kinds fold
// into Attribute, and KeyNotFound and Internal both end as InternalError.
TEST(FindKeyByHandleConversion, LookupFailuresAsSearchFailures) {
    const auto label = core::Attribute::of<core::AttributeTag::Label>("k1");
    const auto memory = Field::value(DeviceError(DeviceErrorKind::DeviceMemory));
    struct Case {
        const char* name;
        FindKeyError source;
        KeyReferenceErrorKind kind;
        // Number of error-level records that must carry the source error's own text; only the
        // conversions to Attribute log one.
        std::size_t error_lines;
    };
    const Case cases[] = {
        {"device moves across", FindKeyError(FindKeyErrorKind::Device, Fields{Field::value(DeviceError(DeviceErrorKind::Throttled))}),
         KeyReferenceErrorKind::Device, 0},
        {"too many keys keeps its count", FindKeyError(FindKeyErrorKind::TooManyKeysFound, Fields{Field::number(2)}),
         KeyReferenceErrorKind::TooManyKeysFound, 0},
        {"not found is boxed", FindKeyError(FindKeyErrorKind::KeyNotFound), KeyReferenceErrorKind::InternalError, 0},
        {"internal is boxed", FindKeyError(FindKeyErrorKind::Internal, Fields{memory}),
         KeyReferenceErrorKind::InternalError, 0},
        {"unsupported attribute", FindKeyError(FindKeyErrorKind::UnsupportedAttribute, Fields{Field::attribute(label)}),
         KeyReferenceErrorKind::Attribute, 1},
        {"invalid attribute", FindKeyError(FindKeyErrorKind::InvalidAttribute, Fields{Field::attribute(label), memory}),
         KeyReferenceErrorKind::Attribute, 1},
        {"invalid sub-template",
         FindKeyError(FindKeyErrorKind::InvalidSubTemplate, Fields{Field::name(core::SubTemplateKind::WrapTemplate), memory}),
         KeyReferenceErrorKind::Attribute, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case keeps the lines of one conversion out of the next one's
        // count.
        test_support::LogCapture logs;
        const auto converted = search_error_from_lookup_error(c.source);
        EXPECT_THAT(converted, IsError(c.kind));
        EXPECT_EQ(logs.count(spdlog::level::err, c.source.display()), c.error_lines);
        // The text must survive unchanged only for these two kinds. TooManyKeysFound is left out
        // because its wording is checked on its own below, and the Attribute cases are checked by
        // kind and log line.
        if (c.kind == KeyReferenceErrorKind::InternalError || c.kind == KeyReferenceErrorKind::Device) {
            EXPECT_EQ(converted.display(), c.source.display());
        }
    }
    // The source carries just the count, 2, and no limit. The converted text still names one:
    // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value.
    EXPECT_EQ(search_error_from_lookup_error(FindKeyError(FindKeyErrorKind::TooManyKeysFound, Fields{Field::number(2)}))
                  .display(),
              "Expected to find utmost 18446744073709551615 keys. Found 2 keys");
}

}  // namespace find_key_by_handle_test
}  // namespace velmora::session
