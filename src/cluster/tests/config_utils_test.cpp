/*
 * Checks the functions that turn a parsed cluster configuration into what the connection code
 * needs: a server list, an address translation, a retry strategy and the contents of the TLS
 * files. Larger tests are tables whose rows hold an input and the expected result or error text,
 * run by a loop that names the row in its failure messages. Log output counts as part of the
 * behaviour, so several loops open a capture before calling the function and compare its records
 * afterwards. The TLS tests share one certificate authority per suite, while each test writes its
 * files into a temporary directory of its own.
 */
#include "cluster/config_utils.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"
#include "sim/test_pki.hpp"
#include "tls/certificate_checks.hpp"
#include "utils/format.hpp"

namespace velmora::cluster {
namespace config_utils_test {

using test_support::IsError;

namespace fs = std::filesystem;
using config::ClusterDetails;
using config::HsmDetails;
using config::ProxyType;
using config::TranslatedAddress;
using spdlog::level::level_enum;

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the trailing X characters in place, so the template has to be a
        // mutable string and not a literal. After the call the same string holds the real
        // directory name.
        std::string pattern = (fs::temp_directory_path() / "velmora-cluster-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        // The overload taking an error_code reports failure without throwing. A destructor is
        // noexcept by default, so an exception from the removal would end the whole test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would hold the same path, and whichever copy was destroyed first would delete the
    // directory under the other.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Only joins the names and touches nothing on disk, so it also serves to name files that are
    // meant to be missing.
    [[nodiscard]] std::string path(const std::string& name) const { return (path_ / name).string(); }
    [[nodiscard]] std::string root() const { return path_.string(); }
    std::string write(const std::string& name, const std::string& content) const {
        // Binary mode keeps the bytes as given, which the tests on line ends and non-text content
        // rely on. The stream is a temporary, so it is flushed and closed at the end of this
        // statement and the file is complete before its path is returned. The parent directory
        // must exist already, because opening a stream creates none.
        std::ofstream(path_ / name, std::ios::binary) << content;
        return path(name);
    }
    std::string mkdir(const std::string& name) const {
        // Creates missing parents as well, so "with-sub/nested" makes two directories in one call,
        // and it accepts a directory that is already there.
        fs::create_directories(path_ / name);
        return path(name);
    }

private:
    fs::path path_;
};

std::string text_of(const connection::ByteBuffer& bytes) { return std::string(bytes.begin(), bytes.end()); }

// ---------------------------------------------------------------- server list

struct Server {
    std::string host;
    std::uint16_t port;
    // std::set needs this ordering: host first, then port. Hosts compare byte by byte, so "hsm-a"
    // and "HSM-A" are two different servers here.
    bool operator<(const Server& o) const { return std::tie(host, port) < std::tie(o.host, o.port); }
    // Lets EXPECT_EQ compare whole sets of servers.
    bool operator==(const Server&) const = default;
};

// Reduces the built list to a set, so that the tests do not depend on its order. It uses EXPECT
// and not ASSERT because a fatal assertion returns without a value, which a function with a result
// cannot do.
std::set<Server> servers_of(const std::vector<connection::HsmInfo>& list) {
    std::set<Server> out;
    for (const auto& info : list) {
        EXPECT_EQ(info.flag(), 1);
        out.insert({info.ip(), info.port()});
    }
    // The set silently merges equal entries, so a repeated server would vanish from the
    // comparison. Comparing the sizes brings it back: two equal entries give a list of 2 but a set
    // of 1.
    EXPECT_EQ(out.size(), list.size()) << "a server is listed twice";
    return out;
}

TEST(ServerInfoList, KeepsEveryEnabledDistinctServerOnce) {
    // Three labels of 63, one of 62 and three dots make 63 * 3 + 62 + 3 = 254. No label is longer
    // than the 63 characters DNS permits, so only the total length can be the reason for a
    // refusal.
    const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                  std::string(62, 'd');  // 254 characters
    ASSERT_EQ(long_name.size(), 254u);
    struct Case {
        const char* what;
        std::vector<HsmDetails> servers;
        std::set<Server> expected;  // when it succeeds
        std::string error;          // debug form, when it fails
        // Defaults to zero, so that only the row with a true duplicate has to state a count.
        std::size_t duplicate_warnings = 0;
    };
    // Disabled entries are left out of the result but are still validated: "bad_name" and port 0
    // fail the whole configuration even with enable set to false. Having no entries at all is an
    // error, whereas a list whose entries are all disabled succeeds with an empty result. Two
    // entries are duplicates only when host and port both match, so "hsm-a" on 2223 and 2224 gives
    // two servers and no warning.
    const Case cases[] = {
        {"same host and port twice", {{"hsm-a", 2223, true}, {"hsm-a", 2223, true}}, {{"hsm-a", 2223}}, "", 1},
        {"same host, two ports", {{"hsm-a", 2223, true}, {"hsm-a", 2224, true}}, {{"hsm-a", 2223}, {"hsm-a", 2224}}, ""},
        {"names differing in case", {{"hsm-a", 1, true}, {"HSM-A", 1, true}}, {{"hsm-a", 1}, {"HSM-A", 1}}, ""},
        {"IPv4 and IPv6 addresses", {{"10.0.0.1", 1, true}, {"fe80::1", 1, true}}, {{"10.0.0.1", 1}, {"fe80::1", 1}}, ""},
        {"disabled valid entry skipped", {{"hsm-a", 1, true}, {"hsm-b", 1, false}}, {{"hsm-a", 1}}, ""},
        {"every entry disabled", {{"hsm-a", 1, false}, {"hsm-b", 1, false}}, {}, ""},
        {"disabled entry with a bad name", {{"hsm-a", 1, true}, {"bad_name", 1, false}}, {},
         R"(InvalidConfigurationValue("hostname", "bad_name"))"},
        {"label starting with a hyphen", {{"-hsm.example", 1, true}}, {},
         R"(InvalidConfigurationValue("hostname", "-hsm.example"))"},
        {"254-character name", {{long_name, 1, true}}, {},
         "InvalidConfigurationValue(\"hostname\", \"" + long_name + "\")"},
        {"bracketed IPv6", {{"[fe80::1]", 1, true}}, {}, R"(InvalidConfigurationValue("hostname", "[fe80::1]"))"},
        {"empty list", {}, {}, R"(InvalidConfigurationValue("servers", "[]"))"},
        {"port 0", {{"hsm-a", 0, true}}, {}, R"(InvalidConfigurationValue("port", "0"))"},
        {"port 0 on a disabled entry", {{"hsm-a", 1, true}, {"hsm-b", 0, false}}, {},
         R"(InvalidConfigurationValue("port", "0"))"},
    };
    for (const Case& c : cases) {
        // Created anew for each row, so that a warning from one row is not counted in the next.
        test_support::LogCapture logs;
        auto list = build_server_info_list(c.servers);
        if (c.error.empty()) {
            // Has to be fatal, since the next line dereferences the result. A fatal assertion
            // leaves the whole test, so the rows after a failing one do not run.
            ASSERT_TRUE(list.has_value()) << c.what << ": " << list.error().debug();
            EXPECT_EQ(servers_of(*list), c.expected) << c.what;
        } else {
            ASSERT_FALSE(list.has_value()) << c.what;
            EXPECT_EQ(list.error().debug(), c.error) << c.what;
        }
        // Stands outside both branches, so rows that fail are also held to their warning count,
        // which is zero for them.
        EXPECT_EQ(logs.count(spdlog::level::warn, "Duplicate addresses found in config. Please remove duplicate HSMs "
                                                  "from the config."),
                  c.duplicate_warnings)
            << c.what;
    }
}

TEST(ServerInfoList, LogsEachEntryUnderTheModuleTarget) {
    test_support::LogCapture logs;
    ASSERT_TRUE(build_server_info_list({{"hsm-a", 2223, true}, {"hsm-b", 2224, false}}).has_value());
    // Each entry gives two records in configuration order: first the entry as JSON at debug level,
    // then at trace level what was decided about it. The list is complete, so an additional log
    // line in the function makes the test fail.
    const std::vector<std::pair<level_enum, std::string>> expected = {
        {spdlog::level::debug, R"(server_info_map: {"hostname":"hsm-a","port":2223,"enable":true})"},
        {spdlog::level::trace, "Found server with address: hsm-a"},
        {spdlog::level::debug, R"(server_info_map: {"hostname":"hsm-b","port":2224,"enable":false})"},
        {spdlog::level::trace, "Skipping connection initialization for disabled server with address hsm-b"},
    };
    const auto records = logs.records();
    // Fatal, because the loop indexes the expected list with positions taken from the records.
    ASSERT_EQ(records.size(), expected.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].target, kConfigUtilsLogTarget);
        EXPECT_EQ(records[i].level, expected[i].first);
        EXPECT_EQ(records[i].message, expected[i].second);
    }
}

TEST(ServerInfoList, FailuresLogOnlyWhatTheyMust) {
    {
        // Each half has its own scope, so the first capture has ended before the second one
        // begins.
        test_support::LogCapture logs;
        ASSERT_FALSE(build_server_info_list({}).has_value());
        const auto records = logs.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, spdlog::level::err);
        EXPECT_EQ(records[0].target, kConfigUtilsLogTarget);
        EXPECT_EQ(records[0].message, R"(Invalid configuration. Error: InvalidConfigurationValue("servers", "[]"))");
    }
    {
        // A name that is not UTF-8 cannot be written as JSON; the entries after it are never looked at.
        test_support::LogCapture logs;
        // The byte 0xC3 opens a two-byte UTF-8 sequence, and the string ends before its second
        // byte. The bad entry sits in the middle, so that one entry is handled before it and one
        // is left over behind it.
        auto list = build_server_info_list({{"hsm-a", 1, true}, {"caf\xC3", 1, true}, {"hsm-c", 1, true}});
        ASSERT_FALSE(list.has_value());
        EXPECT_TRUE(logs.contains(spdlog::level::debug, "server_info_map: Serialization Error!"));
        EXPECT_FALSE(logs.contains(spdlog::level::debug, "hsm-c"));
        EXPECT_EQ(logs.count(spdlog::level::err, ""), 0u);
        EXPECT_EQ(logs.count(spdlog::level::warn, ""), 0u);
    }
}

// ---------------------------------------------------------------- address translation

TEST(AddressTranslation, BuiltFromTheClusterEntry) {
    // Again 254 characters made of labels within the limit of 63, so the key is refused for its
    // total length alone.
    const std::string long_key = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                 std::string(62, 'd');
    // Each of the two helpers fills one configuration key and leaves the other absent, so a row
    // exercises a single source. The entries are a vector and can therefore hold the same host
    // twice, which the row on the later entry winning needs.
    const auto proxies = [](ProxyType type, std::vector<config::ProxyEntry> map) {
        ClusterDetails c;
        c.proxy_hostnames = config::ProxyHostnames{type, std::move(map)};
        return c;
    };
    const auto network = [](std::string type, config::StringMap map) {
        ClusterDetails c;
        c.network_data = config::OldNetworkData{std::move(type), std::move(map)};
        return c;
    };
    // Both keys are present but their maps are empty, so it is the presence of the two together
    // that is refused, whatever they contain.
    ClusterDetails both = proxies(ProxyType::Loose, {});
    both.network_data = config::OldNetworkData{"loose", {}};

    using Map = std::map<std::string, TranslatedAddress>;
    struct Case {
        const char* what;
        ClusterDetails cluster;
        // The mode and the map are compared only when the row expects success. Failing rows leave
        // them value-initialized.
        ProxyType mode;
        Map map;
        std::string error;  // display text, when it fails
    };
    // A target is split at its colon and either side may be missing: ":9000" sets only the port,
    // "proxy:" only the host, and ":" neither. The port may carry a plus sign and leading zeros,
    // so "proxy:+08443" gives 8443, but 0 and 99999 are refused. Passthrough skips the check of
    // the map altogether. The same fault in a key reads differently by source: proxy_hostnames
    // names hsm_hostname in the error, while network_data leaves that name blank.
    const Case cases[] = {
        {"neither", ClusterDetails{}, ProxyType::Passthrough, {}, ""},
        {"both", both, {}, {},
         "Provided configuration type is invalid: The fields network_data and proxy_hostnames can not be present "
         "together in configuration."},
        {"proxy passthrough ignores a bad map", proxies(ProxyType::Passthrough, {{"bad name", "a:b:c"}}),
         ProxyType::Passthrough, {}, ""},
        {"proxy target forms",
         proxies(ProxyType::Strict, {{"hsm-port", ":9000"}, {"hsm-host", "proxy"}, {"hsm-colon", "proxy:"},
                                     {"hsm-both", "proxy:+08443"}, {"hsm-none", ":"}}),
         ProxyType::Strict,
         Map{{"hsm-port", {std::nullopt, 9000}},
             {"hsm-host", {"proxy", std::nullopt}},
             {"hsm-colon", {"proxy", std::nullopt}},
             {"hsm-both", {"proxy", 8443}},
             {"hsm-none", {}}},
         ""},
        {"later proxy entry wins", proxies(ProxyType::Loose, {{"hsm-a", "p1:1"}, {"hsm-a", "p2:2"}}), ProxyType::Loose,
         Map{{"hsm-a", {"p2", 2}}}, ""},
        {"proxy key with a blank", proxies(ProxyType::Loose, {{"bad name", "p"}}), {}, {},
         "Config key hsm_hostname has invalid value bad name"},
        {"proxy key IPv6", proxies(ProxyType::Strict, {{"fe80::1", "p"}}), {}, {},
         "Config key hsm_hostname has invalid value fe80::1"},
        {"proxy key starting with a hyphen", proxies(ProxyType::Strict, {{"-a.b", "p"}}), {}, {},
         "Config key hsm_hostname has invalid value -a.b"},
        {"proxy key of 254 characters", proxies(ProxyType::Loose, {{long_key, "p"}}), {}, {},
         "Config key hsm_hostname has invalid value " + long_key},
        {"proxy target with two colons", proxies(ProxyType::Loose, {{"hsm-a", "p:1:2"}}), {}, {},
         "Config key hsm-a has invalid value p:1:2"},
        {"proxy target with a bad host", proxies(ProxyType::Loose, {{"hsm-a", "p_x:1"}}), {}, {},
         "Config key hsm-a has invalid value p_x:1"},
        {"network passthrough ignores a bad map", network("passthrough", {{"bad_key", "x:y:z"}}),
         ProxyType::Passthrough, {}, ""},
        {"network strict", network("strict", {{"hsm-a", "p:1"}, {"hsm-b", ":2"}}), ProxyType::Strict,
         Map{{"hsm-a", {"p", 1}}, {"hsm-b", {std::nullopt, 2}}}, ""},
        {"network type with a capital", network("Loose", {}), {}, {},
         "Provided configuration type is invalid: Invalid proxy type provided: Loose. The valid values are loose, "
         "passthrough, strict."},
        {"network key invalid", network("strict", {{"bad_key", "x"}}), {}, {}, "Config key  has invalid value bad_key"},
        {"network key IPv6", network("loose", {{"fe80::1", "x"}}), {}, {}, "Config key  has invalid value fe80::1"},
        {"network value out of range", network("strict", {{"hsm-a", "p:99999"}}), {}, {},
         "Config key hsm-a has invalid value p:99999"},
        {"proxy target on port 0", proxies(ProxyType::Loose, {{"hsm-a", "p:0"}}), {}, {},
         "Config key hsm-a has invalid value p:0"},
        {"proxy target of port 0 alone", proxies(ProxyType::Strict, {{"hsm-a", ":+0"}}), {}, {},
         "Config key hsm-a has invalid value :+0"},
        {"network value on port 0", network("strict", {{"hsm-a", "p:0"}}), {}, {},
         "Config key hsm-a has invalid value p:0"},
    };
    for (const Case& c : cases) {
        test_support::LogCapture logs;
        auto translation = build_address_translation(c.cluster);
        if (c.error.empty()) {
            // The message calls error() only when the assertion fails, which is when the result
            // holds an error.
            ASSERT_TRUE(translation.has_value()) << c.what << ": " << translation.error().display();
            EXPECT_EQ(translation->mode(), c.mode) << c.what;
            EXPECT_EQ(translation->mappings(), c.map) << c.what;
        } else {
            ASSERT_FALSE(translation.has_value()) << c.what;
            EXPECT_EQ(translation.error().display(), c.error) << c.what;
        }
        // The deprecation notice comes with the older key alone, before its checks.
        const bool old_key_alone = c.cluster.network_data && !c.cluster.proxy_hostnames;
        const auto records = logs.records();
        // Exact in both directions, and fatal because the first record is read just below.
        ASSERT_EQ(records.size(), old_key_alone ? 1u : 0u) << c.what;
        if (old_key_alone) {
            EXPECT_EQ(records[0].level, spdlog::level::info);
            EXPECT_EQ(records[0].target, kConfigUtilsLogTarget);
            EXPECT_EQ(records[0].message,
                      "The field network_data is deprecated. Please use proxy_hostnames to provide proxy hostnames "
                      "mapping information.");
        }
    }
}

TEST(AddressTranslation, StrictMapAppliedAtConnectTime) {
    ClusterDetails c;
    // The target has a port and no host, so the two halves of the translation behave differently:
    // the host comes back as it was asked for, while port 2223 becomes 9000.
    c.proxy_hostnames = config::ProxyHostnames{ProxyType::Strict, {{"hsm-a", ":9000"}}};
    auto translation = build_address_translation(c);
    ASSERT_TRUE(translation.has_value());
    EXPECT_EQ(translation->translate_host("hsm-a"), "hsm-a");
    EXPECT_EQ(translation->translate_port("hsm-a", 2223), 9000);
    // Strict mode turns a host without a mapping into an error instead of passing it through.
    auto missing = translation->translate_host("hsm-b");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "Address not found in translation map: hsm-b.");
}

// ---------------------------------------------------------------- retry strategy

TEST(RetryStrategy, OffMeansNone) {
    using config::RetryDetails;
    using config::RetryMode;
    struct Case {
        const char* what;
        std::optional<config::Retries> retries;
        bool standard;
    };
    // The setting is optional at two levels: the retries entry may be absent, or present without a
    // default. Both lead to the standard strategy, so retrying is on unless the configuration says
    // Off.
    const Case cases[] = {
        {"no retries", std::nullopt, true},
        {"no default", config::Retries{std::nullopt}, true},
        {"standard", config::Retries{RetryDetails{RetryMode::Standard}}, true},
        {"off", config::Retries{RetryDetails{RetryMode::Off}}, false},
    };
    for (const Case& c : cases) {
        ClusterDetails cluster;
        cluster.retries = c.retries;
        const auto strategy = build_retry_strategy(cluster);
        if (!c.standard) {
            // Off is represented by a null pointer and not by a strategy that never retries, so
            // callers have to test the pointer before using it.
            EXPECT_EQ(strategy, nullptr) << c.what;
            continue;
        }
        // The cast gives null both for a missing strategy and for one of another type, so the
        // assertion below catches either.
        const auto* standard = dynamic_cast<const dispatcher::StandardRetry*>(strategy.get());
        ASSERT_NE(standard, nullptr) << c.what;
        EXPECT_EQ(standard->max_retry_count(), 2u) << c.what;
        EXPECT_EQ(standard->max_retry_duration(), std::chrono::seconds(20)) << c.what;
    }
}

// ---------------------------------------------------------------- TLS files

sim::CertSpec spec(std::vector<std::string> usage, bool critical) {
    sim::CertSpec out;
    out.common_name = "client";
    out.extended_key_usage = std::move(usage);
    out.extended_key_usage_critical = critical;
    return out;
}

// GoogleTest builds a new fixture object for each test, so the directory member starts empty every
// time, while the static members last for the whole suite. Tests must treat the authority and the
// client certificate as shared.
class TlsFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ca_ = std::make_unique<sim::CertificateAuthority>("Cluster Test CA");
        client_ = ca_->issue(spec({"clientAuth"}, false));
    }
    // Releases only the authority. The issued certificate is a static value and lives until the
    // program ends.
    static void TearDownTestSuite() { ca_.reset(); }

    // A cluster entry naming the given files of the temporary directory.
    ClusterDetails cluster() const {
        ClusterDetails c;
        // No file of this name is ever written. Loads that succeed with this entry therefore show
        // that the path is handed on without being opened.
        c.hsm_ca_file = dir_.path("not-opened.pem");
        return c;
    }

    static std::unique_ptr<sim::CertificateAuthority> ca_;
    static sim::IssuedCert client_;
    TempDir dir_;
};

std::unique_ptr<sim::CertificateAuthority> TlsFiles::ca_;
sim::IssuedCert TlsFiles::client_;

TEST_F(TlsFiles, ReadsEveryNamedFileWhole) {
    const std::string ca_dir = dir_.mkdir("ca");
    // Names without a certificate-like extension are read too.
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"first.pem", ca_->cert_pem()},
        {"second", sim::CertificateAuthority("Second CA").cert_pem()},
        {".hidden", ca_->cert_pem() + sim::CertificateAuthority("Third CA").cert_pem()},
    };
    // Looked up by name because a directory iterator returns entries in an unspecified order,
    // which need not be the order of writing.
    std::map<std::string, std::string> by_name;
    for (const auto& [name, pem] : entries) {
        dir_.write("ca/" + name, pem);
        by_name[name] = pem;
    }

    ClusterDetails c = cluster();
    c.ca_cert_path = ca_dir;
    c.client_cert_path = dir_.write("client.pem", client_.cert_pem);
    c.client_key_path = dir_.write("client.key", client_.key_pem);
    c.client_cert_hsm_tls_path = dir_.write("e2e.pem", client_.cert_pem);
    // The added line end makes this file differ from the other key file. The comparison at the end
    // of the test would then notice both trimming and a mix-up of the two pairs.
    c.client_key_hsm_tls_path = dir_.write("e2e.key", client_.key_pem + "\n");
    // The options are optional, so they must be given a value before a member can be set.
    c.options = config::Options{};
    // Only one of the two switches is turned on, so the checks below would notice if they were
    // crossed.
    c.options->disable_ca_key_size_validation = true;

    auto files = load_tls_file_options(c);
    ASSERT_TRUE(files.has_value()) << files.error().display();
    EXPECT_EQ(files->hsm_ca_file, c.hsm_ca_file);
    EXPECT_FALSE(files->disable_basic_constraints_validation);
    EXPECT_TRUE(files->disable_ca_key_size_validation);

    // One buffer per entry, in the directory listing's own order, each usable PEM.
    std::vector<std::string> listing;
    // Lists the directory a second time to learn its order. This relies on nothing being added or
    // removed since the load, so that both listings agree.
    for (const auto& e : fs::directory_iterator(ca_dir)) listing.push_back(e.path().filename().string());
    ASSERT_TRUE(files->ca_certificates.has_value());
    // Fatal, because the positions in the listing are used as indexes into the buffers.
    ASSERT_EQ(files->ca_certificates->size(), listing.size());
    for (std::size_t i = 0; i < listing.size(); ++i) {
        const std::string text = text_of((*files->ca_certificates)[i]);
        // A name that was never written would make operator[] insert an empty string, and the
        // comparison would then fail against the real content.
        EXPECT_EQ(text, by_name[listing[i]]) << listing[i];
        auto parsed = tls::parse_pem_certificates(text);
        ASSERT_TRUE(parsed.has_value()) << listing[i];
        // A file is not split into its certificates: ".hidden" holds two PEM blocks and still
        // arrives as one buffer, which parses to 2.
        EXPECT_EQ(parsed->size(), listing[i] == ".hidden" ? 2u : 1u);
    }

    ASSERT_TRUE(files->client_cert_and_key.has_value());
    EXPECT_EQ(text_of(files->client_cert_and_key->certificate), client_.cert_pem);
    EXPECT_EQ(files->client_cert_and_key->private_key.as_string_view(), client_.key_pem);
    ASSERT_TRUE(files->hsm_tls_client_cert_and_key.has_value());
    EXPECT_EQ(text_of(files->hsm_tls_client_cert_and_key->certificate), client_.cert_pem);
    EXPECT_EQ(files->hsm_tls_client_cert_and_key->private_key.as_string_view(), client_.key_pem + "\n");
}

TEST_F(TlsFiles, NothingNamedLeavesEverythingAbsent) {
    // With no directory named, the list of authorities is absent and not empty. An empty directory
    // gives the other result, a list that is present with no elements, so the two cases can be
    // told apart.
    auto files = load_tls_file_options(cluster());
    ASSERT_TRUE(files.has_value());
    EXPECT_FALSE(files->ca_certificates.has_value());
    EXPECT_FALSE(files->client_cert_and_key.has_value());
    EXPECT_FALSE(files->hsm_tls_client_cert_and_key.has_value());
    EXPECT_FALSE(files->disable_basic_constraints_validation);
    EXPECT_FALSE(files->disable_ca_key_size_validation);
}

TEST_F(TlsFiles, CaDirectoryFaults) {
    {
        ClusterDetails c = cluster();
        // An existing directory without files is accepted and is no error.
        c.ca_cert_path = dir_.mkdir("empty");
        auto files = load_tls_file_options(c);
        ASSERT_TRUE(files.has_value());
        ASSERT_TRUE(files->ca_certificates.has_value());
        EXPECT_TRUE(files->ca_certificates->empty());
    }
    const std::string with_sub = dir_.mkdir("with-sub/nested");
    // A usable certificate beside the subdirectory means that "nested" alone is at fault, in
    // whichever order the two are visited.
    dir_.write("with-sub/ca.pem", ca_->cert_pem());
    dir_.mkdir("big");
    dir_.write("big/huge.pem", "");
    // Grows the file to 1048577 bytes without writing the content by hand. That is one byte over
    // the limit and so the smallest size that is refused.
    fs::resize_file(dir_.path("big/huge.pem"), kMaxReferencedFileSize + 1);
    // Content that is not text fails the configuration, even beside a usable certificate:
    // a DER encoding, and a PEM file with one stray byte after its block.
    dir_.mkdir("der");
    dir_.write("der/ca.der", std::string("\x30\x82\x01\x0a\x30\x81\xb1\xa0", 8));
    dir_.mkdir("stray");
    // The byte 0xFF occurs nowhere in valid UTF-8, so this one byte is enough to have the whole
    // file refused.
    dir_.write("stray/ca.pem", ca_->cert_pem() + "\xff");
    struct Case {
        std::string path;
        std::string reason;
    };
    // When the fault lies in an entry, the reason starts with that entry's name, as in "nested: Is
    // a directory". When the directory itself is at fault, the reason stands alone. In both cases
    // the location in the message is the configured directory, so the entry name is the only hint
    // at which file to mend.
    const Case cases[] = {
        {dir_.path("with-sub"), "nested: Is a directory"},
        {dir_.path("missing"), "No such file or directory"},
        {dir_.write("plain-file", "x"), "Not a directory"},
        {dir_.path("big"), "huge.pem: file is larger than the limit of 1048576 bytes"},
        {dir_.path("der"), "ca.der: stream did not contain valid UTF-8"},
        {dir_.path("stray"), "ca.pem: stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        ClusterDetails cl = cluster();
        cl.ca_cert_path = c.path;
        auto files = load_tls_file_options(cl);
        ASSERT_FALSE(files.has_value()) << c.path;
        EXPECT_EQ(files.error().display(),
                  "Could not read configuration-referenced file ca_cert_path at location " + c.path + ": " + c.reason);
    }
}

TEST_F(TlsFiles, ReferencedFileLimits) {
    // Opening a FIFO for reading normally blocks until some process opens it for writing. Nothing
    // here does so, and a plain blocking open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(dir_.path("fifo").c_str(), 0600), 0);
    dir_.write("at-limit", "");
    // Together with the file one byte larger, this pins the limit as inclusive: exactly 1048576
    // bytes are read, 1048577 are refused.
    fs::resize_file(dir_.path("at-limit"), kMaxReferencedFileSize);
    dir_.write("over-limit", "");
    fs::resize_file(dir_.path("over-limit"), kMaxReferencedFileSize + 1);
    struct Case {
        std::string path;
        std::string reason;  // empty: read
        std::size_t size = 0;
    };
    // The last path needs its explicit length of 3. Built from the literal alone, the string would
    // stop at the NUL and become "a", and the check for NUL bytes would not be reached.
    const Case cases[] = {
        {dir_.write("empty", ""), "", 0},
        {dir_.path("at-limit"), "", kMaxReferencedFileSize},
        {dir_.path("over-limit"), "file is larger than the limit of 1048576 bytes"},
        {dir_.path("fifo"), "not a regular file"},  // and no wait for a writer
        {dir_.root(), "Is a directory"},
        {dir_.path("missing"), "No such file or directory"},
        {std::string("a\0b", 3), "path contains a NUL byte"},
    };
    for (const Case& c : cases) {
        // Calls the reader directly. The second argument is the configuration key, which serves to
        // name the setting in the error.
        auto bytes = read_referenced_file(c.path, "client_cert_path");
        if (c.reason.empty()) {
            ASSERT_TRUE(bytes.has_value()) << c.path << ": " << bytes.error().display();
            EXPECT_EQ(bytes->size(), c.size);
        } else {
            ASSERT_FALSE(bytes.has_value()) << c.path;
            // The path goes through debug_str because the expected text is the debug form, in
            // which the path with the NUL byte cannot simply be pasted between quotes.
            EXPECT_EQ(bytes.error().debug(),
                      fmt::format("InvalidConfigurationPath(\"client_cert_path\", {}, \"{}\")", utils::debug_str(c.path),
                                  c.reason));
        }
    }
}

TEST_F(TlsFiles, CertificatesAndKeysComeInPairs) {
    const std::string cert = dir_.write("c.pem", client_.cert_pem);
    const std::string key = dir_.write("c.key", client_.key_pem);
    const std::string missing = dir_.path("missing.pem");
    struct Case {
        const char* what;
        // The first two belong to the outer connection, the last two to the end-to-end one. An
        // absent value means that the key is missing from the configuration.
        std::optional<std::string> client_cert, client_key, e2e_cert, e2e_key;
        std::string error;      // debug form
        std::string error_log;  // the one ERROR line, if any
    };
    // The rows fix the order of work: the named files are read first, then the client pair is
    // judged, then the end-to-end pair. With a lone client certificate and an unreadable
    // end-to-end certificate, the error is therefore the unreadable path and not the missing key.
    // Only a fault in the client pair also writes a log line; the same fault in the end-to-end
    // pair is reported through the returned error alone.
    const Case cases[] = {
        {"client certificate alone", cert, {}, {}, {}, R"(MissingConfigurationKey("client_key_path"))",
         "Client certificate was provided but the associated private key was not provided."},
        {"client key alone", {}, key, {}, {}, R"(MissingConfigurationKey("client_cert_path"))",
         "Client private key was provided but the associated certificate was not provided."},
        {"unreadable later file reported before the pairing fault", cert, {}, missing, {},
         fmt::format(R"(InvalidConfigurationPath("client_cert_hsm_tls_path", "{}", "No such file or directory"))",
                     missing),
         ""},
        {"unreadable key file", cert, missing, {}, {},
         fmt::format(R"(InvalidConfigurationPath("client_key_path", "{}", "No such file or directory"))", missing), ""},
        {"end-to-end certificate alone", {}, {}, cert, {}, R"(MissingConfigurationKey("client_key_hsm_tls_path"))", ""},
        {"end-to-end key alone", {}, {}, {}, key, R"(MissingConfigurationKey("client_cert_hsm_tls_path"))", ""},
        {"client pair judged before the end-to-end pair", cert, {}, cert, {},
         R"(MissingConfigurationKey("client_key_path"))",
         "Client certificate was provided but the associated private key was not provided."},
    };
    for (const Case& c : cases) {
        test_support::LogCapture logs;
        ClusterDetails cl = cluster();
        cl.client_cert_path = c.client_cert;
        cl.client_key_path = c.client_key;
        cl.client_cert_hsm_tls_path = c.e2e_cert;
        cl.client_key_hsm_tls_path = c.e2e_key;
        auto files = load_tls_file_options(cl);
        ASSERT_FALSE(files.has_value()) << c.what;
        EXPECT_EQ(files.error().debug(), c.error) << c.what;
        const auto records = logs.records();
        // Rows without a log text must produce no records at any captured level, not merely no
        // errors.
        ASSERT_EQ(records.size(), c.error_log.empty() ? 0u : 1u) << c.what;
        if (!c.error_log.empty()) {
            EXPECT_EQ(records[0].level, spdlog::level::err);
            EXPECT_EQ(records[0].target, kConfigUtilsLogTarget);
            EXPECT_EQ(records[0].message, c.error_log);
        }
    }
}

TEST_F(TlsFiles, EndToEndCertificateMustAllowClientAuthentication) {
    // The authority is a static member, so the lambda can use it without capturing anything.
    const auto issued = [](std::vector<std::string> usage, bool critical) {
        return ca_->issue(spec(std::move(usage), critical));
    };
    const std::string refused = R"(MissingExtendedKeyUsage("ClientAuth"))";
    struct Case {
        const char* what;
        std::string cert_pem;
        std::string error;  // display text prefix; empty: accepted
    };
    // Refusal needs two things at once: the extension is marked critical, and it does not list
    // client authentication. With serverAuth alone, the critical certificate is refused and the
    // non-critical one accepted, and a certificate without the extension passes too. A file that
    // gives no certificate at all fails with a different kind of error.
    const Case cases[] = {
        {"critical, server authentication only", issued({"serverAuth"}, true).cert_pem,
         "ClientAuth is not available when extended key usage extension is set as critcal"},
        {"non-critical, server authentication only", issued({"serverAuth"}, false).cert_pem, ""},
        {"critical, with client authentication", issued({"serverAuth", "clientAuth"}, true).cert_pem, ""},
        {"no extended key usage", issued({}, false).cert_pem, ""},
        // Only the first certificate of the file counts.
        {"refused certificate first", issued({"serverAuth"}, true).cert_pem + client_.cert_pem,
         "ClientAuth is not available"},
        {"accepted certificate first", client_.cert_pem + issued({"serverAuth"}, true).cert_pem, ""},
        {"no certificate in the file", "just text\n", "No valid certificates found in the provided object."},
        {"broken PEM body", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
         "Failed to parse the provided certificate object. Reason: "},
    };
    for (const Case& c : cases) {
        ClusterDetails cl = cluster();
        // Reuses one file name for all rows. Opening the stream truncates the file, so nothing of
        // a longer earlier certificate remains behind a shorter one.
        cl.client_cert_hsm_tls_path = dir_.write("e2e.pem", c.cert_pem);
        // Any text will do for the key at this stage, but the file must be named, since a
        // certificate without its key would fail the pairing first.
        cl.client_key_hsm_tls_path = dir_.write("e2e.key", "the key file is not parsed");
        auto files = load_tls_file_options(cl);
        if (c.error.empty()) {
            ASSERT_TRUE(files.has_value()) << c.what << ": " << files.error().display();
            EXPECT_TRUE(files->hsm_tls_client_cert_and_key.has_value());
            continue;
        }
        ASSERT_FALSE(files.has_value()) << c.what;
        // Compares only the beginning, because some rows give just the stable first part of the
        // message and leave out the detail that follows.
        EXPECT_TRUE(files.error().display().starts_with(c.error)) << c.what << ": " << files.error().display();
        // The expected kind follows from the expected text: messages that begin with "ClientAuth"
        // are usage faults, and the remaining ones concern a file that could not be parsed.
        const bool usage_fault = c.error.starts_with("ClientAuth");
        EXPECT_THAT(files.error(), IsError(usage_fault ? config::ConfigurationErrorKind::MissingExtendedKeyUsage
                                                       : config::ConfigurationErrorKind::InitializationError))
            << c.what;
        if (usage_fault) {
            EXPECT_EQ(files.error().debug(), refused);
        }
        EXPECT_FALSE(files.error().is_retryable()) << c.what;
    }

    // The outer connection's client certificate is not checked.
    ClusterDetails cl = cluster();
    // This is the kind of certificate that the first row above sees refused, critical and for
    // servers only. Here it is accepted because it is named for the outer connection.
    cl.client_cert_path = dir_.write("outer.pem", issued({"serverAuth"}, true).cert_pem);
    cl.client_key_path = dir_.write("outer.key", "not parsed either");
    EXPECT_TRUE(load_tls_file_options(cl).has_value());
}

}  // namespace config_utils_test
}  // namespace velmora::cluster
