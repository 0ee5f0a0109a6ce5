/*
 * Pins down the address translation rules from the bottom up: which host names are valid, how
 * "host:port" text is split, which proxy type spellings count, and how each type treats names with
 * and without a mapping. The parsing tests are tables of cases, and refusals there are checked by
 * their exact message as well as their kind. The last test runs one shared map through three
 * translators, so differences between them come from the mode alone.
 */
#include "config/address_translation.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "support/error_matchers.hpp"
#include "utils/format.hpp"

namespace velmora::config {
namespace address_translation_test {

using test_support::IsError;

using Kind = AddressTranslationError::Kind;

TEST(Hostname, ValidityRule) {
    const std::string label63(63, 'a');
    // 253 bytes of labels of at most 63 bytes: 63+1+63+1+63+1+61
    const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    // Proves that the sample sits exactly on the limit: three labels of 63, three dots and 61 more
    // make 253. Adding "b" in the table gives 254 bytes with a last label of only 62, so that case
    // fails on total length and not on label length.
    ASSERT_EQ(longest.size(), 253u);
    struct Case {
        std::string text;
        bool valid;
    };
    // The table pairs limits with their neighbours: a label of 63 bytes passes and one of 64
    // fails. A leading, trailing or doubled dot leaves an empty label, and a hyphen is accepted
    // inside a label but not at its edge. Bytes outside ASCII are refused too.
    const Case cases[] = {
        {"hsm-a", true},          {"node1.example.com", true}, {"10.0.0.1", true},    {label63, true},
        {longest, true},          {"", false},                 {"a_b", false},        {"host:1", false},
        {"a b", false},           {label63 + "a", false},      {"trailing.", false},  {".leading", false},
        {"two..dots", false},     {"-start", false},           {"end-", false},       {longest + "b", false},
        {"caf\xC3\xA9", false},   {"::1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_hostname(c.text), c.valid) << c.text;
}

// "::1" is no valid hostname in the test above, yet it passes here, so the server check must
// accept IP addresses beside hostnames. Accepted text comes back unchanged.
TEST(Hostname, ServerHostnameAcceptsIpAddresses) {
    EXPECT_EQ(check_server_hostname("::1"), std::optional<std::string>("::1"));
    EXPECT_EQ(check_server_hostname("fe80::1"), std::optional<std::string>("fe80::1"));
    EXPECT_EQ(check_server_hostname("hsm-a"), std::optional<std::string>("hsm-a"));
    EXPECT_FALSE(check_server_hostname("bad_name").has_value());
    EXPECT_FALSE(check_server_hostname("").has_value());
}

// The resolver stops at a NUL, so such a text would reach another address than it names.
TEST(Hostname, ServerHostnameRefusesAnAddressFollowedByANul) {
    using namespace std::string_literals;
    const std::string cases[] = {"10.0.0.1\0"s, "10.0.0.1\0evil.example"s, "::1\0x"s, "fe80::1\0"s};
    for (const std::string& text : cases) {
        EXPECT_FALSE(check_server_hostname(text).has_value()) << utils::debug_str(text);
    }
}

// An empty side of the colon means that part is absent, so ":" gives an address with neither host
// nor port, while the empty text is refused.
TEST(HostPort, Parsing) {
    struct Case {
        std::string text;
        std::optional<TranslatedAddress> address;
        Kind error;
        std::string error_text;
    };
    // Rows with an address leave the error columns as unused filler. The port cases straddle the
    // limit: "+0065535" is read as 65535, plus sign and zeros included, and 65536 is refused.
    // "fe80::1" is a format error and is not split at one of its colons. Host and port errors
    // quote just the offending part, which is why "h: 1" yields two spaces in its message.
    const Case cases[] = {
        {"proxy", TranslatedAddress{"proxy", std::nullopt}, {}, ""},
        {"proxy:8443", TranslatedAddress{"proxy", 8443}, {}, ""},
        {":9000", TranslatedAddress{std::nullopt, 9000}, {}, ""},
        {"proxy:", TranslatedAddress{"proxy", std::nullopt}, {}, ""},
        {":", TranslatedAddress{}, {}, ""},
        {":+0065535", TranslatedAddress{std::nullopt, 65535}, {}, ""},
        {"", std::nullopt, Kind::InvalidAddressFormat, "Address not correctly formatted: ."},
        {"fe80::1", std::nullopt, Kind::InvalidAddressFormat, "Address not correctly formatted: fe80::1."},
        {"bad_host:1", std::nullopt, Kind::InvalidHostname, "Invalid hostname provided: bad_host."},
        {"h:65536", std::nullopt, Kind::InvalidPort, "Invalid port provided: 65536."},
        {"h:-1", std::nullopt, Kind::InvalidPort, "Invalid port provided: -1."},
        {"h: 1", std::nullopt, Kind::InvalidPort, "Invalid port provided:  1."},
        {"h:+", std::nullopt, Kind::InvalidPort, "Invalid port provided: +."},
    };
    for (const Case& c : cases) {
        auto r = parse_host_port(c.text);
        if (c.address) {
            // ASSERT leaves the test here on failure, so `*r` below is never evaluated on a result
            // that holds an error.
            ASSERT_TRUE(r.has_value()) << c.text;
            EXPECT_EQ(*r, *c.address) << c.text;
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_THAT(r, IsError(c.error, c.error_text)) << c.text;
        }
    }
}

TEST(ProxyTypeText, OnlyExactSpellings) {
    EXPECT_EQ(parse_proxy_type("loose"), ProxyType::Loose);
    EXPECT_EQ(parse_proxy_type("strict"), ProxyType::Strict);
    EXPECT_EQ(parse_proxy_type("passthrough"), ProxyType::Passthrough);
    // Case and surrounding space both matter, and the message repeats the refused text as given,
    // even when it is empty.
    for (const char* bad : {"Loose", " loose", "", "LOOSE"}) {
        auto r = parse_proxy_type(bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), fmt::format("Invalid proxy type provided: {}. The valid values are loose, passthrough, strict.", bad));
    }
}

TEST(Translator, ModesDecideUnmappedNames) {
    std::map<std::string, TranslatedAddress> map{{"hsm-a", TranslatedAddress{"proxy", 9000}},
                                                 {"hsm-port", TranslatedAddress{std::nullopt, 7000}},
                                                 {"hsm-host", TranslatedAddress{"other", std::nullopt}}};
    // The map has a full entry, one with a port only and one with a host only, so each half of an
    // address can be checked for its own fallback.
    const AddressTranslator loose(map, ProxyType::Loose);
    const AddressTranslator strict(map, ProxyType::Strict);
    const AddressTranslator pass(map, ProxyType::Passthrough);

    EXPECT_EQ(loose.translate_host("hsm-a"), "proxy");
    EXPECT_EQ(loose.translate_port("hsm-a", 2223), 9000);
    EXPECT_EQ(loose.translate_host("hsm-b"), "hsm-b");
    EXPECT_EQ(loose.translate_port("hsm-b", 2223), 2223);
    // The entry exists but names no host, so the host stays as asked while the port changes from
    // 2223 to 7000. "hsm-host" below shows the reverse.
    EXPECT_EQ(loose.translate_host("hsm-port"), "hsm-port");
    EXPECT_EQ(loose.translate_port("hsm-port", 2223), 7000);
    EXPECT_EQ(loose.translate_host("hsm-host"), "other");
    EXPECT_EQ(loose.translate_port("hsm-host", 2223), 2223);
    // Keys are compared exactly.
    EXPECT_EQ(loose.translate_host("HSM-A"), "HSM-A");

    EXPECT_EQ(strict.translate_host("hsm-a"), "proxy");
    // The name that loose mode passed through unchanged is an error in strict mode, for the host
    // and for the port alike.
    auto missing = strict.translate_host("hsm-b");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "Address not found in translation map: hsm-b.");
    EXPECT_FALSE(strict.translate_port("hsm-b", 1).has_value());

    // Passthrough ignores the map: "hsm-a" is mapped to proxy and 9000, yet both the name and port
    // 2223 come back untouched.
    EXPECT_EQ(pass.translate_host("hsm-a"), "hsm-a");
    EXPECT_EQ(pass.translate_port("hsm-a", 2223), 2223);
}

}  // namespace address_translation_test
}  // namespace velmora::config
