#include <gtest/gtest.h>

#include "provider/cluster_routines.hpp"
#include "support/log_capture.hpp"

namespace velmora::provider {
namespace cluster_routines_test {

using core::Field;
using core::Fields;
using test_support::LogCapture;

TEST(GetHsmConnectionErrorIntoRsaError, EachCaseLogsItsTextOnce) {
    using K = GetHsmConnectionErrorKind;
    const std::pair<K, std::string_view> cases[] = {
        {K::ProviderDisconnected, "Device(Disconnected)"},
        {K::HsmDisconnected, "Device(Disconnected)"},
        {K::NoMatchingHsmFound, "KeyUsage(KeyHandleInvalid)"},
    };
    for (const auto& [kind, expected] : cases) {
        const GetHsmConnectionError input(kind);
        SCOPED_TRACE(input.display());
        LogCapture logs;
        EXPECT_EQ(get_hsm_connection_error_into_rsa_error(input).debug(), expected);
        EXPECT_EQ(logs.lines(), std::vector<std::string>{"error|" + input.display()});
    }
}

TEST(OaepMaxMessageLength, ModulusLessTwoDigestsAndTwoBytes) {
    struct Case {
        std::uint64_t modulus;
        OaepHash hash;
        std::optional<std::uint64_t> length;
    };
    const Case cases[] = {
        {256, OaepHash::Sha256, 190}, {66, OaepHash::Sha256, 0},      {65, OaepHash::Sha256, std::nullopt},
        {128, OaepHash::Sha512, std::nullopt}, {130, OaepHash::Sha512, 0}, {256, OaepHash::Sha1, 214},
        {256, OaepHash::Sha224, 198}, {256, OaepHash::Sha384, 158}, {0, OaepHash::Sha1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.modulus << " bytes, hash " << static_cast<int>(c.hash));
        LogCapture logs;
        const auto length = oaep_max_message_length(c.modulus, c.hash);
        if (c.length) {
            ASSERT_TRUE(length) << length.error().debug();
            EXPECT_EQ(*length, *c.length);
            EXPECT_TRUE(logs.lines().empty());
        } else {
            ASSERT_FALSE(length);
            EXPECT_EQ(length.error().debug(), "Provider(FunctionFailed)");
            EXPECT_EQ(logs.lines(), std::vector<std::string>{
                                        "error|UX000: Could not subtract space for hash from rsa modulus byte size."});
        }
    }
}

TEST(Des3CbcErrorFromKeyAccessError, MitigationIsBoxedWithoutALog) {
    using K = OperationTrackerErrorKind;
    struct Case {
        OperationTrackerError input;
        std::string_view debug_prefix;
        std::size_t lines;
    };
    const Case cases[] = {
        {OperationTrackerError(K::KeyUnavailable, Fields{Field::number(9)}), "KeyUsage(KeyHandleInvalid)", 1},
        {OperationTrackerError(K::MitigationInProgress, Fields{Field::number(9)}), "Provider(InternalError(", 0},
        {OperationTrackerError(K::GetProviderConnection, Fields{Field::optional_text("pool gone")}), "Device(Disconnected)", 1},
    };
    for (const Case& c : cases) {
        const std::string text = c.input.display();
        SCOPED_TRACE(text);
        LogCapture logs;
        const Des3CbcError e = des3_cbc_error_from_key_access_error(c.input);
        EXPECT_TRUE(e.debug().starts_with(c.debug_prefix)) << e.debug();
        if (c.lines == 1) {
            EXPECT_EQ(logs.lines(), std::vector<std::string>{"error|" + text});
        } else {
            EXPECT_TRUE(logs.lines().empty());
            EXPECT_EQ(e.display(), text) << "the key-access error travels boxed";
        }
    }
}

}  // namespace cluster_routines_test
}  // namespace velmora::provider
