/*
 * Builds an AttributeEncodingError through a VelmoraInnerError pointer and compares its whole
 * display text.
 */
#include <gtest/gtest.h>

#include "core/attribute.hpp"
#include "core/attribute_value_errors.hpp"
#include "core/error_catalog.hpp"

namespace velmora::core {
namespace {

TEST(ProviderErrorsText, PlaceholdersAndNestedTexts) {
    const struct {
        std::unique_ptr<VelmoraInnerError> error;
        std::string text;
    } cases[] = {
        {std::make_unique<AttributeEncodingError>(AttributeEncodingErrorKind::KeyTypeConversionError,
                                                  Fields{Field::name(KeyTypeId::KEY_TYPE_ANY)}),
         "Ark1 key type KEY_TYPE_ANY could not be converted to a u32."},
    };
    // The key type's enumerator name is filled into the message as KEY_TYPE_ANY, and a mismatch
    // also prints the error's debug form.
    for (const auto& c : cases) EXPECT_EQ(c.error->display(), c.text) << c.error->debug();
}

}  // namespace
}  // namespace velmora::core
