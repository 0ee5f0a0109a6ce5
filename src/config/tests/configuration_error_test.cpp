/*
 * Pins the texts of ConfigurationError and its answers to two questions: whether a failure may be
 * retried and whether it counts towards an error metric. Errors are built through the static
 * factories, then compared by debug text, display text or flag.
 */
#include "config/configuration_error.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/io_error.hpp"

namespace velmora::config {
namespace configuration_error_test {

using core::IoError;
using core::IoErrorKind;

// Quotes inside a field are escaped, so `bad"key` shows as `"bad\"key"`, and an empty field stays
// visible as `""`.
TEST(ConfigurationError, DebugFormQuotesEveryTextField) {
    struct Case {
        ConfigurationError error;
        std::string debug;
    };
    const Case cases[] = {
        {ConfigurationError::invalid_value("servers", "[]"), R"(InvalidConfigurationValue("servers", "[]"))"},
        {ConfigurationError::invalid_value("", "bad\"key"), R"(InvalidConfigurationValue("", "bad\"key"))"},
        {ConfigurationError::invalid_path("ca_cert_path", "/etc/ca", "sub: Is a directory"),
         R"(InvalidConfigurationPath("ca_cert_path", "/etc/ca", "sub: Is a directory"))"},
        {ConfigurationError::json_parse(), "JsonParseError"},
        {ConfigurationError::initialization(IoError(IoErrorKind::NotFound, "gone")), R"(InitializationError(NotFound("gone")))"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.debug(), c.debug);
}

TEST(ConfigurationError, PathTextNamesTheFileTheLocationAndTheReasonInOrder) {
    EXPECT_EQ(ConfigurationError::invalid_path("ca.pem", "/etc/v", "missing").display(),
              "Could not read configuration-referenced file ca.pem at location /etc/v: missing");
}

TEST(ConfigurationError, OnlyTheCarriedErrorDecidesARetry) {
    const IoError transient(IoErrorKind::ConnectionRefused, "refused");
    const IoError lasting(IoErrorKind::NotFound, "missing");
    // Guards the premise: if this kind stopped being retryable, the checks on the wrapped error
    // would prove nothing.
    ASSERT_TRUE(transient.is_retryable());

    const auto carried = ConfigurationError::initialization(transient);
    EXPECT_TRUE(carried.is_retryable());
    EXPECT_EQ(carried.display(), "refused");
    EXPECT_FALSE(ConfigurationError::initialization(lasting).is_retryable());

    // None of these carries an IoError, so nothing in them can ask for a retry.
    for (const auto& e : {ConfigurationError::invalid_type("x"), ConfigurationError::missing_key("client_key_path"),
                          ConfigurationError::invalid_value("hostname", "a_b"),
                          ConfigurationError::invalid_path("k", "/p", "r"),
                          ConfigurationError::missing_extended_key_usage("ClientAuth")}) {
        EXPECT_FALSE(e.is_retryable()) << e.debug();
        EXPECT_FALSE(e.should_track_error_metric()) << e.debug();
    }
    // Being retryable does not imply being counted: even the transient error stays out of the
    // metric.
    EXPECT_FALSE(carried.should_track_error_metric());
}

}  // namespace configuration_error_test
}  // namespace velmora::config
