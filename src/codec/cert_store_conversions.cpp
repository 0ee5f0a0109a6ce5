#include "codec/cert_store_conversions.hpp"

#include <iterator>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace velmora::codec::cert_store {

namespace {
namespace csc_detail {

using core::AttributeKind;
using core::AttributeTag;

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

// Days from 1970-01-01 of a proleptic Gregorian date (civil calendar arithmetic on
// 400-year eras).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};
Civil civil_from_days(std::int64_t z) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
    return {y, m, d};
}

// Floor division: -1 second is the last second of the day before.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct Pair {
    AttributeType type;
    AttributeTag tag;
    AttributeKind kind;
};
constexpr std::array<Pair, 19> kPairs = {{
    {AttributeType::CertificateCategory, AttributeTag::CertificateCategory, AttributeKind::CertificateCategory},
    {AttributeType::CertificateType, AttributeTag::CertificateType, AttributeKind::CertificateType},
    {AttributeType::CheckValue, AttributeTag::CheckValue, AttributeKind::CheckValue},
    {AttributeType::Copyable, AttributeTag::Copyable, AttributeKind::Copyable},
    {AttributeType::Destroyable, AttributeTag::Destroyable, AttributeKind::Destroyable},
    {AttributeType::EndDate, AttributeTag::EndDate, AttributeKind::EndDate},
    {AttributeType::Id, AttributeTag::Id, AttributeKind::Id},
    {AttributeType::Issuer, AttributeTag::Issuer, AttributeKind::Issuer},
    {AttributeType::Label, AttributeTag::Label, AttributeKind::Label},
    {AttributeType::Modifiable, AttributeTag::Modifiable, AttributeKind::Modifiable},
    {AttributeType::ObjectClass, AttributeTag::ObjectClass, AttributeKind::ObjectClass},
    {AttributeType::Private, AttributeTag::Private, AttributeKind::Private},
    {AttributeType::PublicKeyInfo, AttributeTag::PublicKeyInfo, AttributeKind::PublicKeyInfo},
    {AttributeType::SerialNumber, AttributeTag::SerialNumber, AttributeKind::SerialNumber},
    {AttributeType::StartDate, AttributeTag::StartDate, AttributeKind::StartDate},
    {AttributeType::Subject, AttributeTag::Subject, AttributeKind::Subject},
    {AttributeType::Token, AttributeTag::Token, AttributeKind::Token},
    {AttributeType::Trusted, AttributeTag::Trusted, AttributeKind::Trusted},
    {AttributeType::Value, AttributeTag::Value, AttributeKind::Value},
}};

const Pair* pair_of_tag(AttributeTag tag) {
    for (const Pair& p : kPairs) {
        if (p.tag == tag) return &p;
    }
    return nullptr;
}
const Pair* pair_of_type(AttributeType type) {
    for (const Pair& p : kPairs) {
        if (p.type == type) return &p;
    }
    return nullptr;
}

// The provider's value of a store attribute that is not Unknown and not a date.
std::optional<core::Attribute> provider_value(const Pair& pair, const Attribute& a) {
    using core::Attribute;
    const auto& v = a.value();
    if (const auto* b = std::get_if<bool>(&v)) return Attribute::make(pair.tag, *b);
    if (const auto* s = std::get_if<std::string>(&v)) return Attribute::make(pair.tag, *s);
    if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&v)) {
        if (pair.tag == AttributeTag::Value) return Attribute::of<AttributeTag::Value>(core::SecretBytes(*bytes));
        return Attribute::make(pair.tag, *bytes);
    }
    if (const auto* c = std::get_if<CertificateCategory>(&v)) {
        return Attribute::of<AttributeTag::CertificateCategory>(
            *c == CertificateCategory::Unspecified ? core::CertificateCategory::Unspecified : core::CertificateCategory::Unknown);
    }
    if (const auto* t = std::get_if<CertificateType>(&v)) {
        return Attribute::of<AttributeTag::CertificateType>(
            *t == CertificateType::X509PublicKeyCertificate ? core::CertificateType::X509 : core::CertificateType::Unknown);
    }
    if (const auto* o = std::get_if<ObjectClass>(&v); o != nullptr && *o == ObjectClass::Certificate) {
        return Attribute::of<AttributeTag::ObjectClass>(core::ObjectClass::Certificate);
    }
    return std::nullopt;
}

}  // namespace csc_detail
}  // namespace

CertificateHandle::CertificateHandle(std::uint64_t object_id) noexcept {
    for (std::size_t i = 0; i < 8; ++i) bytes_[i] = static_cast<std::uint8_t>(object_id >> (56 - 8 * i));
}
std::uint64_t CertificateHandle::object_id() const noexcept {
    std::uint64_t id = 0;
    for (const std::uint8_t b : bytes_) id = (id << 8) | b;
    return id;
}
std::string CertificateHandle::text() const {
    std::string out = "0x";
    for (const std::uint8_t b : bytes_) fmt::format_to(std::back_inserter(out), "{:02x}", b);
    return out;
}
std::unique_ptr<core::ObjectHandle> CertificateHandle::duplicate() const {
    return std::make_unique<CertificateHandle>(*this);
}
bool CertificateHandle::equals(const core::ObjectHandle& other) const noexcept {
    const auto* same = core::handle_cast<CertificateHandle>(other);
    return same != nullptr && *same == *this;
}
void CertificateHandle::feed(core::HandleHasher& hasher) const {
    const std::array<std::uint8_t, 8> length{8, 0, 0, 0, 0, 0, 0, 0};
    hasher.write(length);
    hasher.write(bytes_);
}

std::int64_t seconds_since_epoch(const core::DateTime& when) noexcept {
    const std::int64_t days = csc_detail::days_from_civil(when.year, when.month, when.day);
    return days * csc_detail::kSecondsPerDay + std::int64_t{when.hour} * 3600 + std::int64_t{when.minute} * 60 +
           std::int64_t{when.second};
}

std::optional<core::DateTime> date_time_of(std::int64_t seconds) noexcept {
    const std::int64_t days = csc_detail::floor_div(seconds, csc_detail::kSecondsPerDay);
    // The remainder taken directly: days * kSecondsPerDay overflows for the most negative values.
    std::int64_t in_day = seconds % csc_detail::kSecondsPerDay;
    if (in_day < 0) in_day += csc_detail::kSecondsPerDay;
    // Days beyond the supported years are refused before the calendar is asked.
    constexpr std::int64_t kDayLimit = 262143LL * 366;
    if (days > kDayLimit || days < -kDayLimit - 719468) return std::nullopt;
    const auto civil = csc_detail::civil_from_days(days);
    if (civil.year < csc_detail::kMinYear || civil.year > csc_detail::kMaxYear) return std::nullopt;
    core::DateTime out;
    out.year = static_cast<std::int32_t>(civil.year);
    out.month = static_cast<std::uint8_t>(civil.month);
    out.day = static_cast<std::uint8_t>(civil.day);
    out.hour = static_cast<std::uint8_t>(in_day / 3600);
    out.minute = static_cast<std::uint8_t>(in_day % 3600 / 60);
    out.second = static_cast<std::uint8_t>(in_day % 60);
    return out;
}

std::optional<Attribute> to_cert_store_attribute(const core::Attribute& attribute) {
    using core::AttributeTag;
    const auto* pair = csc_detail::pair_of_tag(attribute.tag());
    if (pair == nullptr) return std::nullopt;
    switch (attribute.tag()) {
        case AttributeTag::ObjectClass:
            if (*attribute.get<AttributeTag::ObjectClass>() != core::ObjectClass::Certificate) return std::nullopt;
            return Attribute::object_class(ObjectClass::Certificate);
        case AttributeTag::CertificateType:
            return Attribute::certificate_type(*attribute.get<AttributeTag::CertificateType>() == core::CertificateType::X509
                                                   ? CertificateType::X509PublicKeyCertificate
                                                   : CertificateType::Unknown);
        case AttributeTag::CertificateCategory:
            return Attribute::category(*attribute.get<AttributeTag::CertificateCategory>() ==
                                               core::CertificateCategory::Unspecified
                                           ? CertificateCategory::Unspecified
                                           : CertificateCategory::Unknown);
        case AttributeTag::StartDate:
        case AttributeTag::EndDate:
            return Attribute::date(pair->type, seconds_since_epoch(std::get<core::DateTime>(attribute.value())));
        case AttributeTag::Label: return Attribute::label(*attribute.get<AttributeTag::Label>());
        case AttributeTag::Value: {
            const auto bytes = attribute.get<AttributeTag::Value>()->bytes();
            return Attribute::bytes(pair->type, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        }
        default: break;
    }
    if (const auto* b = std::get_if<bool>(&attribute.value())) return Attribute::boolean(pair->type, *b);
    if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&attribute.value())) {
        return Attribute::bytes(pair->type, *bytes);
    }
    return std::nullopt;
}

AttributeValueEntry to_provider_attribute_entry(const MaybeAttribute& item) {
    using core::AttributeKind;
    if (const auto* none = std::get_if<AttributeType>(&item)) {
        const auto* pair = csc_detail::pair_of_type(*none);
        if (pair == nullptr) return AttributeInvalid{};
        return AttributeUnavailable{pair->kind};
    }
    const Attribute& some = std::get<Attribute>(item);
    const auto* pair = csc_detail::pair_of_type(some.type());
    if (pair == nullptr) return AttributeInvalid{};
    if (const auto* seconds = std::get_if<std::int64_t>(&some.value())) {
        auto when = date_time_of(*seconds);
        if (!when) {
            if (some.type() == AttributeType::StartDate) {
                platform::log(platform::LogLevel::err, kCertStoreUtilLogTarget, "Start date value is an invalid datetime.");
            }
            return AttributeInvalid{pair->kind};
        }
        return *core::Attribute::make(pair->tag, *when);
    }
    auto value = csc_detail::provider_value(*pair, some);
    if (!value) return AttributeInvalid{pair->kind};
    return std::move(*value);
}

SplitAttributeKinds split_requested_attribute_kinds(std::span<const core::AttributeKind> kinds) {
    SplitAttributeKinds out;
    for (const core::AttributeKind kind : kinds) {
        const csc_detail::Pair* found = nullptr;
        for (const auto& p : csc_detail::kPairs) {
            if (p.kind == kind) found = &p;
        }
        if (found != nullptr) {
            out.types.push_back(found->type);
        } else {
            out.set_aside.push_back(kind);
        }
    }
    return out;
}

}  // namespace velmora::codec::cert_store
