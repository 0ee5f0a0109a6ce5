#include "marshaling/key_template.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::marshaling {
namespace key_template_test {

using test_support::IsError;

using B = std::vector<std::uint8_t>;

B plain(const secret_alloc::SecretVec& v) { return B(v.as_slice().begin(), v.as_slice().end()); }
using K = MarshalingErrorKind;
using T = core::AttributeTag;

B str(const std::string& s) { return B(s.begin(), s.end()); }
B cat(std::initializer_list<B> parts) {
    B out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class Failure final : public core::VelmoraInnerError {
public:
    Failure() = default;
    Failure(bool counts, bool transient) : counts_(counts), transient_(transient) {}
    [[nodiscard]] std::string display() const override { return "cannot encode"; }
    [[nodiscard]] std::string debug() const override { return "Failure"; }
    [[nodiscard]] bool should_track_error_metric() const noexcept override { return counts_; }
    [[nodiscard]] bool is_retryable() const noexcept override { return transient_; }
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<Failure>(*this);
    }

private:
    bool counts_ = false;
    bool transient_ = false;
};

// Stand-in for the codec's encoder: ModulusBits as type 0x121 with decimal text and a
// line feed, Token as 0x001 likewise, EcParams raw as 0x180; Label refused.
std::expected<secret_alloc::SecretVec, core::InnerErrorBox> fake_encode(const core::Attribute& a) {
    auto rec = [](std::uint32_t type, const B& v) {
        B out = {static_cast<std::uint8_t>(type >> 24), static_cast<std::uint8_t>(type >> 16),
                 static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 0, 0,
                 static_cast<std::uint8_t>(v.size())};
        out.insert(out.end(), v.begin(), v.end());
        return secret_alloc::SecretVec::from_vec(std::move(out));
    };
    if (const auto* m = a.get<T::ModulusBits>()) return rec(0x121, str(std::to_string(*m) + "\n"));
    if (const auto* t = a.get<T::Token>()) return rec(0x001, str(*t ? "1\n" : "0\n"));
    if (const auto* p = a.get<T::EcParams>()) return rec(0x180, *p);
    return std::unexpected(core::InnerErrorBox(Failure{}));
}

const B kAccess1 = {0x00, 0x00, 0x01, 0x71, 0x00, 0x00, 0x00, 0x02, 0x31, 0x0A};
const B kPrime256v1 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

struct Row {
    const char* name;
    std::vector<core::Attribute> attrs;
    std::optional<std::vector<std::uint16_t>> users;
    std::optional<B> bytes;  // nullopt: refused with `error`
    K error = K::InvalidAttribute;
};

TEST(KeyTemplate, EcFormBytes) {
    const std::vector<Row> rows = {
        {"nothing", {}, std::nullopt, kAccess1},
        {"two share users", {}, std::vector<std::uint16_t>{5, 0x0102},
         cat({B{0x00, 0x00, 0x01, 0x71, 0x00, 0x00, 0x00, 0x02, 0x33, 0x0A},
              B{0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C}, str("users:"), B{0x00, 0x00, 0x00, 0x05, 0x01, 0x02}})},
        {"empty share-user list", {}, std::vector<std::uint16_t>{},
         cat({kAccess1, B{0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08}, str("users:"), B{0x00, 0x00}})},
        {"manage-key quorum 2", {core::Attribute::of<T::ManageKeyQuorumValue>(2)}, std::nullopt,
         cat({B{0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C}, str("m_value:"), B{0x00, 0x00, 0x00, 0x02}, kAccess1})},
        {"use-key quorum 2", {core::Attribute::of<T::UseKeyQuorumValue>(2)}, std::nullopt,
         cat({B{0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A}, str("m_value2:"), B{0x02}, kAccess1})},
        {"prime256v1 becomes curve 415", {core::Attribute::of<T::EcParams>(kPrime256v1)}, std::nullopt,
         cat({B{0x00, 0x00, 0x01, 0x21, 0x00, 0x00, 0x00, 0x04}, str("415\n"), kAccess1})},
        {"attributes keep their order",
         {core::Attribute::of<T::Token>(true), core::Attribute::of<T::EcParams>(B{0x06, 0x03, 0x2B, 0x65, 0x70})},
         std::nullopt,
         cat({B{0, 0, 0, 1, 0, 0, 0, 2}, str("1\n"), B{0, 0, 1, 0x21, 0, 0, 0, 5}, str("1087\n"), kAccess1})},
        {"eight share users: access digit 9", {}, std::vector<std::uint16_t>(8, 1),
         cat({B{0x00, 0x00, 0x01, 0x71, 0x00, 0x00, 0x00, 0x02, 0x39, 0x0A},
              B{0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18}, str("users:"), B{0, 0},
              B{0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}})},
        // The access value is the count plus one in decimal: it has as many digits as it needs.
        {"nine share users: access 10", {}, std::vector<std::uint16_t>(9, 1),
         cat({B{0x00, 0x00, 0x01, 0x71, 0x00, 0x00, 0x00, 0x03, 0x31, 0x30, 0x0A},
              B{0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1A}, str("users:"), B{0, 0},
              B{0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}})},
        // Counts whose access value does not fit 8 bits are refused.
        {"255 share users", {}, std::vector<std::uint16_t>(255, 1), std::nullopt, K::InvalidShareUserValue},
        {"256 share users", {}, std::vector<std::uint16_t>(256, 1), std::nullopt, K::InvalidShareUserValue},
        {"unknown curve", {core::Attribute::of<T::EcParams>(B{0x06, 0x01, 0x01})}, std::nullopt, std::nullopt},
        {"encoder refuses", {core::Attribute::of<T::Label>(std::string("x"))}, std::nullopt, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = encode_ec_key_template(r.attrs, r.users, fake_encode);
        ASSERT_EQ(got.has_value(), r.bytes.has_value());
        if (r.bytes) {
            EXPECT_EQ(plain(*got), *r.bytes);
        } else {
            EXPECT_THAT(got.error(), IsError(r.error));
        }
    }
}

// Both forms take up to 254 share users, the access value being their count plus one in
// decimal, and refuse more with the conversion line, as every key template does.
TEST(KeyTemplate, ShareUserCountsByOneRuleInBothForms) {
    const struct {
        std::size_t users;
        std::optional<std::string> access;  // nullopt: refused
    } rows[] = {{0, "1\n"}, {8, "9\n"}, {9, "10\n"}, {99, "100\n"}, {254, "255\n"}, {255, std::nullopt}, {256, std::nullopt}};
    for (auto form : {&encode_ec_key_template, &encode_mldsa_key_template}) {
        for (const auto& r : rows) {
            SCOPED_TRACE(::testing::Message() << (form == &encode_ec_key_template ? "EC " : "ML-DSA ") << r.users);
            test_support::LogCapture log;
            auto got = (*form)({}, std::vector<std::uint16_t>(r.users, 0x0102), fake_encode);
            if (!r.access) {
                EXPECT_THAT(got, IsError(K::InvalidShareUserValue));
                EXPECT_EQ(log.count(spdlog::level::err, "Failed to convert share users length to u8: out of range "
                                                        "integral type conversion attempted"),
                          1u);
                continue;
            }
            ASSERT_TRUE(got.has_value()) << got.error().display();
            B users = str("users:");
            users.insert(users.end(), {0, 0});
            for (std::size_t i = 0; i < r.users; ++i) users.insert(users.end(), {0x01, 0x02});
            const B access = str(*r.access);
            EXPECT_EQ(plain(*got),
                      cat({B{0x00, 0x00, 0x01, 0x71, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(access.size())}, access,
                           B{0x80, 0x00, 0x00, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(users.size() >> 8),
                             static_cast<std::uint8_t>(users.size())},
                           users}));
            EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
        }
    }
}

TEST(KeyTemplate, InvalidAttributeCarriesTheEncoderError) {
    auto got = encode_ec_key_template({core::Attribute::of<T::Label>(std::string("x"))}, std::nullopt, fake_encode);
    ASSERT_FALSE(got.has_value());
    ASSERT_NE(got.error().source(), nullptr);
    EXPECT_EQ(got.error().source()->display(), "cannot encode");
}

TEST(KeyTemplate, InvalidAttributeAnswersAsItsCause) {
    const struct {
        bool counts;
        bool transient;
    } rows[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << "counts " << r.counts << ", transient " << r.transient);
        auto encode = [&r](const core::Attribute&) -> std::expected<secret_alloc::SecretVec, core::InnerErrorBox> {
            return std::unexpected(core::InnerErrorBox(Failure(r.counts, r.transient)));
        };
        for (auto form : {&encode_ec_key_template, &encode_mldsa_key_template}) {
            auto got = (*form)({core::Attribute::of<T::Label>(std::string("x"))}, std::nullopt, encode);
            ASSERT_THAT(got, IsError(K::InvalidAttribute));
            EXPECT_EQ(got.error().should_track_error_metric(), r.counts);
            EXPECT_EQ(got.error().is_retryable(), r.transient);
        }
    }
}

TEST(KeyTemplate, MldsaFormReplacesTheAlgorithmOnly) {
    auto got = encode_mldsa_key_template(
        {core::Attribute::of<T::MldsaAlgorithm>(core::MldsaAlgorithm::MlDsa65), core::Attribute::of<T::EcParams>(kPrime256v1)},
        std::nullopt, fake_encode);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(plain(*got), cat({B{0, 0, 1, 0x21, 0, 0, 0, 2}, str("3\n"), B{0, 0, 1, 0x80, 0, 0, 0, 10}, kPrime256v1, kAccess1}));
}

}  // namespace key_template_test
}  // namespace velmora::marshaling
