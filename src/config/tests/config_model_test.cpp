/*
 * Checks how a JSON text becomes a VelmoraConfig and how records are written back as JSON. One
 * table of texts must fail in from_json with a given message; another pairs a logging section with
 * its parsed value, or with the error, and with the log record it leaves, if any. Many texts come
 * from config_text, which splices a fragment into an otherwise valid configuration. Single tests
 * cover unset keys and their defaults, input accepted leniently, and a write that must read back
 * as an equal record.
 */
#include "config/config_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::config {
namespace config_model_test {

using ::testing::HasSubstr;
using test_support::IsError;

// One cluster with one HSM; `cluster_extra` is spliced into the cluster object and
// `top_extra` into the top-level object.
std::string config_text(const std::string& cluster_extra = "", const std::string& top_extra = "") {
    // The braces after `cluster_extra` close the inner cluster object and its list entry, so a
    // non-empty fragment must bring its own leading comma. Given `,"options":null`, the inner
    // object ends in `],"options":null}`; as `top_extra` the same fragment lands after the `]` of
    // the clusters list instead.
    return R"({"clusters":[{"type":"ark1","cluster":{"hsm_ca_file":"/etc/ca.pem","servers":[{"hostname":"hsm-a","port":2223,"enable":true}])" +
           cluster_extra + "}}]" + top_extra + "}";
}

struct RejectCase {
    const char* name;
    // A std::string with an explicit length, not a C string, can carry zero bytes: in NulAlone the
    // object takes fifteen characters and the zero byte is the sixteenth, where the error is
    // reported.
    std::string text;
    std::string message;  // exact message, or a part of it when `exact` is false
    // True where the line and column are pinned too. NumberBeyondDoubleRange builds on
    // config_text, so a change to that base text moves its column 180.
    bool exact;
};

class RejectedConfig : public ::testing::TestWithParam<RejectCase> {};

TEST_P(RejectedConfig, FailsWithReaderMessage) {
    const test_support::LogCapture logs;  // keeps the reader's records out of the output
    const RejectCase& c = GetParam();
    auto result = VelmoraConfig::from_json(c.text);
    ASSERT_FALSE(result.has_value());
    if (c.exact) {
        EXPECT_THAT(result, IsError(ConfigError::Kind::Read, c.message));
    } else {
        EXPECT_THAT(result, IsError(ConfigError::Kind::Read));
        EXPECT_THAT(result.error().display(), HasSubstr(c.message));
    }
}

// Columns count from 1. A missing key is reported where its object closes, at column 70 for the
// misspelt one, and a repeated key at its own closing quote, column 25. An overflowing number is
// reported at its last digit: `{"x":1e400.5}` gives column 10, ahead of the stray `.5` and the
// absent `clusters`. SyntaxErrorInsideLogging omits a brace, so the one config_text adds closes
// the logging object and leaves the outer object open. The brackets in TooDeep balance, so only
// their depth is refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, RejectedConfig,
    ::testing::Values(
        RejectCase{"MissingRequiredKey",
                   R"({"clusters":[{"type":"ark1","cluster":{"hsm_ca_fil":"/x","servers":[]}}]})",
                   "missing field `hsm_ca_file` at line 1 column 70", true},
        RejectCase{"MissingClusters", R"({})", "missing field `clusters` at line 1 column 2", true},
        RejectCase{"DuplicateTopLevelKey", R"({"clusters":[],"clusters":[]})", "duplicate field `clusters` at line 1 column 25",
                   true},
        RejectCase{"DuplicateServers", config_text(R"(,"servers":[])"), "duplicate field `servers`", false},
        RejectCase{"PortWithFraction",
                   R"({"clusters":[{"type":"ark1","cluster":{"hsm_ca_file":"/x","servers":[{"hostname":"h","port":8443.0,"enable":true}]}}]})",
                   "invalid type: floating point `8443.0`, expected u16 at line 1 column 93", true},
        RejectCase{"NegativePort",
                   R"({"clusters":[{"type":"ark1","cluster":{"hsm_ca_file":"/x","servers":[{"hostname":"h","port":-1,"enable":true}]}}]})",
                   "invalid value: integer `-1`, expected u16", false},
        RejectCase{"PortAboveRange",
                   R"({"clusters":[{"type":"ark1","cluster":{"hsm_ca_file":"/x","servers":[{"hostname":"h","port":65536,"enable":true}]}}]})",
                   "invalid value: integer `65536`, expected u16", false},
        RejectCase{"EnableAsString",
                   R"({"clusters":[{"type":"ark1","cluster":{"hsm_ca_file":"/x","servers":[{"hostname":"h","port":1,"enable":"true"}]}}]})",
                   "invalid type: string \"true\", expected a boolean", false},
        RejectCase{"RequiredKeyNull",
                   R"({"clusters":[{"type":"ark1","cluster":{"hsm_ca_file":null,"servers":[]}}]})",
                   "invalid type: null, expected a string", false},
        RejectCase{"RetryModeWrongCase", config_text(R"(,"retries":{"default":{"mode":"Standard"}})"),
                   "unknown variant `Standard`, expected `off` or `standard`", false},
        RejectCase{"ProxyTypeWrongCase", config_text(R"(,"proxy_hostnames":{"proxy_type":"Loose","proxy_map":[]})"),
                   "unknown variant `Loose`, expected one of `passthrough`, `strict`, `loose`", false},
        RejectCase{"EnumNotAString", config_text(R"(,"retries":{"default":{"mode":1}})"),
                   "invalid type: integer `1`, expected variant identifier", false},
        RejectCase{"RecordOfWrongType", config_text(R"(,"options":[])"), "invalid type: sequence, expected struct Options",
                   false},
        RejectCase{"TopLevelNotAnObject", R"([1])", "invalid type: sequence, expected struct VelmoraConfig at line 1 column 1",
                   true},
        RejectCase{"U32OutOfRange", config_text(R"(,"options":{"initial_connection_max_retries":4294967296})"),
                   "invalid value: integer `4294967296`, expected u32", false},
        RejectCase{"MapValueNotString", config_text(R"(,"network_data":{"translation_type":"loose","address_map":{"a":1}})"),
                   "invalid type: integer `1`, expected a string", false},
        RejectCase{"ByteOrderMark", "\xEF\xBB\xBF" + config_text(), "expected value at line 1 column 1", true},
        RejectCase{"TrailingText", config_text() + "x", "line 1 column", false},
        RejectCase{"SyntaxErrorInsideLogging", config_text("", R"(,"logging":{"log_type":"term")"), "syntax error", false},
        RejectCase{"EmptyText", "", "line 1 column", false},
        RejectCase{"NulAfterTheObject", config_text() + std::string("\0{\"clusters\":[]}", 16), "trailing characters", false},
        RejectCase{"NulAlone", std::string("{\"clusters\":[]}\0", 16), "trailing characters at line 1 column 16", true},
        RejectCase{"NumberBeyondDoubleRange", config_text(R"(,"options":{"client_execution_timeout_in_seconds":1e400})"),
                   "number overflow parsing '1e400' at line 1 column 180", true},
        RejectCase{"NegativeNumberBeyondDoubleRange", "{\"clusters\":[],\n\"x\":-1e999}",
                   "number overflow parsing '-1e999' at line 2 column 10", true},
        RejectCase{"NumberBeyondDoubleRangeBeforeASign", "{\"clusters\":[],\n\"x\":-1e999-}",
                   "number overflow parsing '-1e999' at line 2 column 10", true},
        RejectCase{"NumberBeyondDoubleRangeBeforeADot", "{\"x\":1e400.5}",
                   "number overflow parsing '1e400' at line 1 column 10", true},
        RejectCase{"TooDeep", config_text("", R"(,"extra":)" + std::string(200, '[') + std::string(200, ']')),
                   "recursion limit exceeded", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A key set to null counts as unset, just like one left out: `options` is null here while
// `retries` and `logging` are absent, and all three come back empty.
TEST(ConfigDefaults, OptionalKeysStayUnsetAndConsumersApplyDefaults) {
    auto config = VelmoraConfig::from_json(config_text(R"(,"options":null)"));
    ASSERT_TRUE(config.has_value()) << config.error().display();
    ASSERT_EQ(config->clusters.size(), 1u);
    const ClusterDetails& cluster = config->clusters[0].cluster;
    EXPECT_FALSE(cluster.options.has_value());
    EXPECT_FALSE(cluster.retries.has_value());
    EXPECT_FALSE(config->logging.has_value());
    // An absent record is replaced by an empty one, whose `_or_default` methods supply the values,
    // so an unset record and an unset key end at the same defaults.
    const Options options = cluster.options.value_or(Options{});
    EXPECT_TRUE(options.validate_key_at_init_or_default());
    EXPECT_EQ(options.client_execution_timeout_or_default(), 20u);
    EXPECT_EQ(options.initial_connection_max_retries_or_default(), 5u);
    EXPECT_FALSE(options.legacy_compatibility_mode_or_default());
    // No `retries` section means retries are on with the standard settings, not off.
    EXPECT_EQ(retry_policy(cluster.retries), StandardRetrySettings{});
}

// Only an explicit Off gives no policy; a `retries` record without a default still gets one.
TEST(ConfigDefaults, RetryPolicyFollowsMode) {
    EXPECT_FALSE(retry_policy(Retries{RetryDetails{RetryMode::Off}}).has_value());
    EXPECT_TRUE(retry_policy(Retries{RetryDetails{RetryMode::Standard}}).has_value());
    EXPECT_TRUE(retry_policy(Retries{std::nullopt}).has_value());
}

// Marks where the reader is lenient: unknown keys are skipped whatever they nest, and a value of
// the right type can pass here even though a later step checks it.
TEST(ConfigReading, AcceptedValues) {
    // The first argument lands inside the cluster and the second at the top level, so the text
    // holds two separate `options` records. The misspelt `hsm_ca_fil` is harmless because
    // config_text supplies the required key as well.
    auto config = VelmoraConfig::from_json(config_text(
        R"(,"hsm_ca_fil":"misspelt and ignored","unknown":{"nested":[1,2,{"x":null}]},)"
        R"("network_data":{"translation_type":"Whatever","address_map":{"a":"x:1","a":"y:2"}},)"
        R"("options":{"enable_ecdsa_with_weak_hash":false,"pkcs_aes_key_wrap_mapping":{"k":"v"}})",
        R"(,"options":{"validate_cluster_connection_at_init":true})"));
    ASSERT_TRUE(config.has_value()) << config.error().display();
    const ClusterDetails& cluster = config->clusters[0].cluster;
    ASSERT_TRUE(cluster.network_data.has_value());
    // A translation mode is only checked at cluster set-up; a repeated map key keeps the later value.
    EXPECT_EQ(cluster.network_data->translation_type, "Whatever");
    // Record fields are stricter than map keys: a second `servers` or `log_level` fails the whole
    // read.
    EXPECT_EQ(cluster.network_data->address_map, (StringMap{{"a", "y:2"}}));
    // A stated false must stay distinct from an unset key, or a default could replace it, so the
    // comparison is with a filled optional.
    EXPECT_EQ(cluster.options->enable_ecdsa_with_weak_hash, std::optional<bool>(false));
    EXPECT_FALSE(cluster.options->validate_key_at_init.has_value());
    EXPECT_EQ(config->options->validate_cluster_connection_at_init, std::optional<bool>(true));

    // Zero is the low end of the u16 range and is accepted; -1 and 65536 in RejectedConfig are the
    // values just outside it.
    auto port_zero = VelmoraConfig::from_json(
        R"({"clusters":[{"type":"ark1","cluster":{"hsm_ca_file":"/x","servers":[{"hostname":"h","port":0,"enable":false}]}}]})");
    ASSERT_TRUE(port_zero.has_value());
    EXPECT_EQ(port_zero->clusters[0].cluster.servers[0].port, 0);

    // An empty list will do; it is leaving the key out that fails, as in MissingClusters.
    auto empty_clusters = VelmoraConfig::from_json(R"({"clusters":[]})");
    ASSERT_TRUE(empty_clusters.has_value());
    EXPECT_TRUE(empty_clusters->clusters.empty());
}

// One `logging` value and its outcome. With `expected` set, `error_part` is not looked at; with
// nullopt the read must fail with a message containing it. `record` is checked either way.
struct LoggingCase {
    const char* name;
    std::string logging;                  // the value of "logging"
    std::optional<LogDetails> expected;   // nullopt: the configuration fails
    // An empty text is found in any message, so a failing case has to fill this in to check more
    // than the failure itself.
    std::string error_part;               // part of the reader message when it fails
    // Empty means that nothing may be logged, not that records are ignored.
    std::string record;                   // error record expected, if any
};

class LoggingSection : public ::testing::TestWithParam<LoggingCase> {};

TEST_P(LoggingSection, ReadsOrFailsTheConfiguration) {
    const LoggingCase& c = GetParam();
    // Has to exist before from_json runs, since the records are made during the read.
    test_support::LogCapture logs;
    auto config = VelmoraConfig::from_json(config_text("", R"(,"logging":)" + c.logging));
    auto records = logs.take();
    if (c.expected) {
        ASSERT_TRUE(config.has_value()) << config.error().display();
        EXPECT_EQ(config->logging, c.expected);
    } else {
        ASSERT_FALSE(config.has_value());
        EXPECT_THAT(config.error().display(), HasSubstr(c.error_part));
    }
    if (c.record.empty()) {
        EXPECT_TRUE(records.empty());
    } else {
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].target, "velmora_config::serde_helpers");
        EXPECT_EQ(records[0].level, spdlog::level::err);
        // Comparing the whole text is what proves the escaping. In
        // LogFileWithNewlineIsEscapedInRecord the JSON `\n` decodes to a line feed, and the record
        // must show it as a backslash and an n, keeping it on one line.
        EXPECT_EQ(records[0].message, c.record);
    }
}

// Shared ending of the records for refused level texts; for `0` the whole record is `Invalid value
// 0. Error ` followed by this.
const std::string kLevelError =
    "error parsing level: expected one of \"error\", \"warn\", \"info\", \"debug\", \"trace\", or a number 1-5";

// As level texts, `3` is info and `+005` is trace, since a plus sign and leading zeros are
// allowed, while `0`, `6` and `-1` are out of range. A bare number 3 is a type error. Without a
// level, term logs use error and file logs use info, with daily rotation. A refused level, path or
// interval leaves one record; a wrong type, a missing or repeated key or a bad tag leaves none.
// The tag may also be an index, 0 for term and 1 for file, with the same required keys.
INSTANTIATE_TEST_SUITE_P(
    Values, LoggingSection,
    ::testing::Values(
        LoggingCase{"TermOnly", R"({"log_type":"term"})", LogDetails{TermLogDetails{LogLevel::Error}}, "", ""},
        LoggingCase{"FileDefaults", R"({"log_file":"/var/log/ksp.log","log_type":"file"})",
                    LogDetails{FileLogDetails{"/var/log/ksp.log", LogLevel::Info, LogInterval::Daily}}, "", ""},
        LoggingCase{"NumericLevels", R"({"log_type":"term","log_level":"3"})", LogDetails{TermLogDetails{LogLevel::Info}}, "", ""},
        LoggingCase{"PlusAndZeros", R"({"log_type":"term","log_level":"+005"})", LogDetails{TermLogDetails{LogLevel::Trace}}, "",
                    ""},
        LoggingCase{"MixedCaseNames", R"({"log_type":"file","log_file":"/l/k.log","log_level":"Warn","log_interval":"NEVER"})",
                    LogDetails{FileLogDetails{"/l/k.log", LogLevel::Warn, LogInterval::Never}}, "", ""},
        LoggingCase{"Hourly", R"({"log_type":"file","log_file":"/l/k.log","log_interval":"Hourly","other":1})",
                    LogDetails{FileLogDetails{"/l/k.log", LogLevel::Info, LogInterval::Hourly}}, "", ""},
        LoggingCase{"NullLevelIsDefault", R"({"log_type":"term","log_level":null})", LogDetails{TermLogDetails{}}, "", ""},
        LoggingCase{"LevelZero", R"({"log_type":"term","log_level":"0"})", std::nullopt,
                    "invalid value: string \"0\", expected Log level - trace, debug, info, warn, error",
                    "Invalid value 0. Error " + kLevelError},
        LoggingCase{"LevelSix", R"({"log_type":"term","log_level":"6"})", std::nullopt, "expected Log level",
                    "Invalid value 6. Error " + kLevelError},
        LoggingCase{"LevelNegative", R"({"log_type":"term","log_level":"-1"})", std::nullopt, "expected Log level",
                    "Invalid value -1. Error " + kLevelError},
        LoggingCase{"LevelWarning", R"({"log_type":"term","log_level":"warning"})", std::nullopt, "expected Log level",
                    "Invalid value warning. Error " + kLevelError},
        LoggingCase{"LevelNotAString", R"({"log_type":"term","log_level":3})", std::nullopt,
                    "invalid type: integer `3`, expected a string", ""},
        LoggingCase{"RelativeLogFile", R"({"log_type":"file","log_file":"ksp.log"})", std::nullopt,
                    "invalid value: string \"ksp.log\", expected An absolute path string",
                    "log file must be an absolute path. Found ksp.log"},
        LoggingCase{"LogFileWithNewlineIsEscapedInRecord", R"({"log_type":"file","log_file":"k\nINFO fake"})", std::nullopt,
                    "An absolute path string", "log file must be an absolute path. Found k\\nINFO fake"},
        LoggingCase{"BadInterval", R"({"log_type":"file","log_file":"/l/k.log","log_interval":"weekly"})", std::nullopt,
                    "invalid value: string \"weekly\", expected The log rotation interval. Either daily, hourly, or never",
                    "The log rotation interval must be daily, hourly, or never. Found: weekly"},
        LoggingCase{"MissingTag", R"({"log_level":"info"})", std::nullopt, "missing field `log_type`", ""},
        LoggingCase{"UnknownTag", R"({"log_type":"syslog"})", std::nullopt, "unknown variant `syslog`, expected `term` or `file`",
                    ""},
        LoggingCase{"MissingLogFile", R"({"log_type":"file"})", std::nullopt, "missing field `log_file`", ""},
        LoggingCase{"TagIndexTerm", R"({"log_type":0,"log_level":"debug"})", LogDetails{TermLogDetails{LogLevel::Debug}}, "", ""},
        LoggingCase{"TagIndexFile", R"({"log_type":1,"log_file":"/l/k.log"})",
                    LogDetails{FileLogDetails{"/l/k.log", LogLevel::Info, LogInterval::Daily}}, "", ""},
        LoggingCase{"TagIndexTwo", R"({"log_type":2})", std::nullopt,
                    "invalid value: integer `2`, expected variant index 0 <= i < 2", ""},
        LoggingCase{"TagIndexNegative", R"({"log_type":-1})", std::nullopt,
                    "invalid type: integer `-1`, expected variant identifier", ""},
        LoggingCase{"TagIndexFileNeedsItsFile", R"({"log_type":1})", std::nullopt, "missing field `log_file`", ""},
        LoggingCase{"RepeatedKey", R"({"log_type":"term","log_level":"info","log_level":"info"})", std::nullopt,
                    "duplicate field `log_level`", ""},
        LoggingCase{"RepeatedTag", R"({"log_type":"term","log_type":"term"})", std::nullopt, "duplicate field `log_type`", ""},
        LoggingCase{"NotAnObject", R"("term")", std::nullopt,
                    "invalid type: string \"term\", expected internally tagged enum LogDetails", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The text is compared byte for byte, which pins the key order: `client_cert_path` comes first
// although it is assigned after `hsm_ca_file` and `cluster_id`.
TEST(ConfigWriting, ClusterJsonKeepsDeclarationOrderAndOmitsUnsetKeys) {
    VelmoraCluster cluster;
    cluster.type = "ark2x";
    cluster.cluster.hsm_ca_file = "/ca";
    cluster.cluster.cluster_id = "c1";
    cluster.cluster.client_cert_path = "/cert";
    cluster.cluster.servers = {HsmDetails{"node-a", 2223, true}};
    cluster.cluster.options = Options{};
    cluster.cluster.options->legacy_compatibility_mode = true;
    // A present `retries` with no default is written as `"default":null`, unlike the unset keys of
    // `options`, which are left out.
    cluster.cluster.retries = Retries{};
    cluster.cluster.proxy_hostnames = ProxyHostnames{ProxyType::Loose, {ProxyEntry{"node-a", ":9000"}}};
    auto text = cluster.to_json();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              R"({"type":"ark2x","cluster":{"client_cert_path":"/cert","hsm_ca_file":"/ca","cluster_id":"c1",)"
              R"("servers":[{"hostname":"node-a","port":2223,"enable":true}],"options":{"legacy_compatibility_mode":true},)"
              R"("retries":{"default":null},"proxy_hostnames":{"proxy_type":"loose","proxy_map":[{"hsm_hostname":"node-a","proxy_hostname":":9000"}]}}})");

    // What is written reads back to the same record.
    auto back = VelmoraConfig::from_json(R"({"clusters":[)" + *text + "]}");
    ASSERT_TRUE(back.has_value()) << back.error().display();
    // `"default":null` has to come back as a present `retries` with an empty default, not as an
    // absent `retries`, for the two to be equal.
    EXPECT_EQ(back->clusters[0], cluster);
}

TEST(ConfigWriting, HsmEntryJson) {
    struct Case {
        HsmDetails hsm;
        std::string json;
    };
    // Ports 0 and 65535 are the two ends of the u16 range. The last hostname holds a real quote,
    // backslash and line feed; the raw string beside it shows each as its two-character JSON
    // escape.
    const Case cases[] = {
        {{"node-a", 2223, true}, R"({"hostname":"node-a","port":2223,"enable":true})"},
        {{"h", 0, false}, R"({"hostname":"h","port":0,"enable":false})"},
        {{"h", 65535, true}, R"({"hostname":"h","port":65535,"enable":true})"},
        {{"a\"b\\c\n", 1, true}, R"({"hostname":"a\"b\\c\n","port":1,"enable":true})"},
    };
    for (const Case& c : cases) {
        auto text = c.hsm.to_json();
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, c.json);
    }
    // A 0xFF byte is never valid UTF-8, so the write must fail with a Write error rather than emit
    // altered text.
    auto invalid = HsmDetails{"\xFF", 1, true}.to_json();
    EXPECT_THAT(invalid, IsError(ConfigError::Kind::Write));
}

}  // namespace config_model_test
}  // namespace velmora::config
