#include <gtest/gtest.h>

#include "core/error_catalog.hpp"
#include "provider/provider_operation_errors.hpp"

namespace velmora::provider {

namespace provider_error_answers_test {

using namespace velmora::core;

TEST(CommandErrorText, CodesLengthsAndPayloadOrder) {
    const struct {
        std::unique_ptr<VelmoraInnerError> error;
        std::string text;
    } cases[] = {
        {std::make_unique<ConfigurationValueError>(
             ConfigurationValueErrorKind::InvalidConfigurationPath,
             Fields{Field::text("ca.pem"), Field::text("/etc/v"), Field::text("missing")}),
         "Could not read configuration-referenced file ca.pem at location /etc/v: missing"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error->display(), c.text) << c.error->debug();
}

}  // namespace provider_error_answers_test
}  // namespace velmora::provider
