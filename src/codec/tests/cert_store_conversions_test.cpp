// Provider attributes to and from the certificate store's records: which attributes the
// store holds, dates at the edges of the supported years, answer items the provider
// cannot hold, the split of requested kinds, and the handle's text form.

#include "codec/cert_store_conversions.hpp"

#include <ctime>
#include <limits>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace velmora::codec::cert_store {
namespace cert_store_conversions_test {

using core::AttributeKind;
using core::AttributeTag;
using core::DateTime;

// The casts narrow each field to eight bits, so an out-of-range argument wraps without a sign:
// month 257 would become 1. Pass real calendar values. Leaving out the time gives midnight.
DateTime at(std::int32_t y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    DateTime t;
    t.year = y;
    t.month = static_cast<std::uint8_t>(mo);
    t.day = static_cast<std::uint8_t>(d);
    t.hour = static_cast<std::uint8_t>(h);
    t.minute = static_cast<std::uint8_t>(mi);
    t.second = static_cast<std::uint8_t>(s);
    return t;
}

// Each row is checked in both directions, so a mistake that cancels out in a round trip still
// fails against the fixed number of seconds.
TEST(CertStoreDates, SecondsAndDateTimesBothWays) {
    struct Case {
        const char* what;
        std::int64_t seconds;
        DateTime when;
    };
    // The leap day row can be worked by hand: 1970 to 2000 is 30 * 365 + 7 = 10957 days, plus 59
    // days to 29 February makes 11016, and 11016 * 86400 = 951782400. The last two rows are the
    // exact ends of the range that date_time_of accepts.
    const Case cases[] = {
        {"epoch", 0, at(1970, 1, 1)},
        {"one second before", -1, at(1969, 12, 31, 23, 59, 59)},
        {"next day", 86400, at(1970, 1, 2)},
        {"leap day", 951782400, at(2000, 2, 29)},
        {"year 1", -62135596800, at(1, 1, 1)},
        {"last supported second", 8210266876799, at(262142, 12, 31, 23, 59, 59)},
        {"first supported second", -8334601228800, at(-262143, 1, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(seconds_since_epoch(c.when), c.seconds);
        EXPECT_EQ(date_time_of(c.seconds), c.when);
    }
    // One second beyond either end gives no date instead of a clamped one. The two extremes of the
    // 64-bit type must be turned away as well, so the conversion cannot let its arithmetic wrap
    // back into the supported range.
    EXPECT_EQ(date_time_of(8210266876800), std::nullopt);
    EXPECT_EQ(date_time_of(-8334601228801), std::nullopt);
    EXPECT_EQ(date_time_of(std::numeric_limits<std::int64_t>::max()), std::nullopt);
    EXPECT_EQ(date_time_of(std::numeric_limits<std::int64_t>::min()), std::nullopt);
    // The calendar repeats every 400 years (146097 days), far before year 1 as well.
    EXPECT_EQ(seconds_since_epoch(at(257, 1, 1)) - seconds_since_epoch(at(-262143, 1, 1)), 656LL * 146097 * 86400);
    // Year -4 counts as a leap year, so 29 February lies between the two dates and they are two
    // days apart. Plain remainder arithmetic on negative years is easy to get wrong here.
    EXPECT_EQ(seconds_since_epoch(at(-4, 3, 1)) - seconds_since_epoch(at(-4, 2, 28)), 2 * 86400);
    // The C library agrees on an ordinary date.
    std::tm tm{};
    // The fields of std::tm have their own bases: years count from 1900 and months from 0, so 11
    // is December. The day of the month counts from 1.
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 18;
    tm.tm_hour = 5;
    tm.tm_min = 25;
    // timegm reads the fields as UTC. mktime would apply the machine's time zone, and the result
    // would then depend on where the test runs.
    EXPECT_EQ(seconds_since_epoch(at(2026, 12, 18, 5, 25)), static_cast<std::int64_t>(timegm(&tm)));
}

// An attribute without a store form converts to an empty optional, not to an error. For the object
// class the value decides as well as the tag: Certificate converts, while PrivateKey under the
// same tag does not.
TEST(CertStoreAttributes, OnlyCertificateAttributesHaveAStoreForm) {
    const std::vector<std::uint8_t> der = {0x30, 0x03};
    struct Case {
        const char* what;
        core::Attribute attribute;
        // The makers for bytes, booleans and dates return an optional themselves, empty when the
        // type does not fit the value. A new row must pair maker and type correctly, or it will
        // expect no store form by accident.
        std::optional<Attribute> expected;
    };
    const Case cases[] = {
        {"label", core::Attribute::of<AttributeTag::Label>("web"), Attribute::label("web")},
        {"subject", core::Attribute::of<AttributeTag::Subject>(der), Attribute::bytes(AttributeType::Subject, der)},
        {"value", core::Attribute::of<AttributeTag::Value>(core::SecretBytes(der)), Attribute::bytes(AttributeType::Value, der)},
        {"trusted", core::Attribute::of<AttributeTag::Trusted>(true), Attribute::boolean(AttributeType::Trusted, true)},
        {"start date", core::Attribute::of<AttributeTag::StartDate>(at(1970, 1, 2)),
         Attribute::date(AttributeType::StartDate, 86400)},
        {"certificate class", core::Attribute::of<AttributeTag::ObjectClass>(core::ObjectClass::Certificate),
         Attribute::object_class(ObjectClass::Certificate)},
        {"X.509", core::Attribute::of<AttributeTag::CertificateType>(core::CertificateType::X509),
         Attribute::certificate_type(CertificateType::X509PublicKeyCertificate)},
        {"private key class", core::Attribute::of<AttributeTag::ObjectClass>(core::ObjectClass::PrivateKey), std::nullopt},
        {"sign flag", core::Attribute::of<AttributeTag::Sign>(true), std::nullopt},
        {"key type", core::Attribute::of<AttributeTag::KeyType>(core::KeyType::Rsa), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(to_cert_store_attribute(c.attribute), c.expected);
    }
}

TEST(CertStoreAttributes, AnswerItemsOnTheProviderSide) {
    test_support::LogCapture logs;
    const auto max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* what;
        // Holds either an attribute or, when the store has no value for it, just the attribute's
        // type, as the first two rows show.
        MaybeAttribute item;
        AttributeValueEntry expected;
        // True only for the start date out of range. An end date out of range gives the same kind
        // of invalid entry but must not write this line.
        bool logged;
    };
    // A type that is itself unknown gives an invalid entry without a kind, while a known type with
    // an unusable value names its kind. Unknown is not treated alike everywhere: an unknown object
    // class is invalid, but an unknown category is passed on as a proper value.
    const Case cases[] = {
        {"no value", AttributeType::Label, AttributeUnavailable{AttributeKind::Label}, false},
        {"no value, unknown type", AttributeType::Unknown, AttributeInvalid{}, false},
        {"unknown type", Attribute::unknown(), AttributeInvalid{}, false},
        {"unknown class", Attribute::object_class(ObjectClass::Unknown), AttributeInvalid{AttributeKind::ObjectClass}, false},
        {"certificate class", Attribute::object_class(ObjectClass::Certificate),
         core::Attribute::of<AttributeTag::ObjectClass>(core::ObjectClass::Certificate), false},
        {"start at the epoch", *Attribute::date(AttributeType::StartDate, 0),
         core::Attribute::of<AttributeTag::StartDate>(at(1970, 1, 1)), false},
        {"end a second before", *Attribute::date(AttributeType::EndDate, -1),
         core::Attribute::of<AttributeTag::EndDate>(at(1969, 12, 31, 23, 59, 59)), false},
        {"end too late", *Attribute::date(AttributeType::EndDate, max), AttributeInvalid{AttributeKind::EndDate}, false},
        {"start too late", *Attribute::date(AttributeType::StartDate, max), AttributeInvalid{AttributeKind::StartDate}, true},
        {"value", *Attribute::bytes(AttributeType::Value, {1, 2}),
         core::Attribute::of<AttributeTag::Value>(core::SecretBytes(std::vector<std::uint8_t>{1, 2})), false},
        {"category", Attribute::category(CertificateCategory::Unknown),
         core::Attribute::of<AttributeTag::CertificateCategory>(core::CertificateCategory::Unknown), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One capture serves every row, so it is emptied first. Otherwise the line logged by the
        // late start date would still be found in the rows after it, which expect none.
        logs.clear();
        EXPECT_TRUE(to_provider_attribute_entry(c.item) == c.expected);
        EXPECT_EQ(logs.contains(spdlog::level::err, "Start date value is an invalid datetime."), c.logged);
    }
}

// Order and duplicates survive the split: Label, Modulus, Id, Label becomes the types Label, Id,
// Label, with Modulus set aside.
TEST(CertStoreAttributes, RequestedKindsSplitInOrder) {
    const std::vector<AttributeKind> mixed = {AttributeKind::Label, AttributeKind::Modulus, AttributeKind::Id,
                                              AttributeKind::Label};
    const auto split = split_requested_attribute_kinds(mixed);
    EXPECT_EQ(split.types, (std::vector<AttributeType>{AttributeType::Label, AttributeType::Id, AttributeType::Label}));
    EXPECT_EQ(split.set_aside, std::vector<AttributeKind>{AttributeKind::Modulus});
    const std::vector<AttributeKind> only_modulus = {AttributeKind::Modulus};
    // When the store supports none of the kinds, the list of types is simply empty. That is not an
    // error at this level.
    EXPECT_TRUE(split_requested_attribute_kinds(only_modulus).types.empty());
}

// The text is always sixteen hexadecimal digits, padded with zeros: 42 is 0x2a and becomes
// 0x000000000000002a. The last row is the largest 64-bit number, which a signed conversion on the
// way would spoil.
TEST(CertStoreHandle, BigEndianBytesAndText) {
    struct Case {
        std::uint64_t id;
        const char* text;
    };
    const Case cases[] = {{42, "0x000000000000002a"}, {1, "0x0000000000000001"},
                          {18446744073709551615ULL, "0xffffffffffffffff"}};
    for (const auto& c : cases) {
        const CertificateHandle handle(c.id);
        EXPECT_EQ(handle.text(), c.text);
        EXPECT_EQ(handle.object_id(), c.id);
    }
    // Index 7 is the last of the eight bytes. In big-endian order it holds the lowest part of the
    // number, and 42 fits into it whole.
    EXPECT_EQ(CertificateHandle(42).bytes()[7], 42);
    EXPECT_NE(CertificateHandle(1), CertificateHandle(2));
}

}  // namespace cert_store_conversions_test
}  // namespace velmora::codec::cert_store
