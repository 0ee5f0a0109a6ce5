#pragma once
// Between the provider's attribute values and the certificate store's records: which
// provider attributes the store can hold and in what form, what an answer's attribute
// becomes on the provider's side (dates included), and the handle of a store object.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/cert_store_records.hpp"
#include "codec/cert_store_response.hpp"
#include "core/attribute.hpp"
#include "core/object_handle.hpp"

namespace velmora::codec::cert_store {

inline constexpr std::string_view kCertStoreUtilLogTarget = "cert_store_marshaling::util";

// A store object: its 64-bit identifier as 8 big-endian bytes. The builders take any
// ObjectHandle and refuse one of another implementation.
class CertificateHandle final : public core::ObjectHandle {
public:
    explicit CertificateHandle(std::uint64_t object_id) noexcept;
    [[nodiscard]] std::uint64_t object_id() const noexcept;
    [[nodiscard]] const std::array<std::uint8_t, 8>& bytes() const noexcept { return bytes_; }
    // "0x" and 16 lowercase hexadecimal digits, first byte first.
    [[nodiscard]] std::string text() const override;
    [[nodiscard]] std::unique_ptr<core::ObjectHandle> duplicate() const override;
    [[nodiscard]] bool equals(const core::ObjectHandle& other) const noexcept override;
    // The bytes as a byte string: its length (8, as 8 little-endian bytes), then the bytes.
    void feed(core::HandleHasher& hasher) const override;
    friend bool operator==(const CertificateHandle& a, const CertificateHandle& b) noexcept {
        return a.bytes_ == b.bytes_;
    }

private:
    std::array<std::uint8_t, 8> bytes_{};
};

// Seconds since 1970-01-01T00:00:00 of a date-time counted as UTC (its offset is not
// looked at); negative before 1970.
[[nodiscard]] std::int64_t seconds_since_epoch(const core::DateTime& when) noexcept;
// The date-time of a second count; none outside the years -262143 to 262142.
[[nodiscard]] std::optional<core::DateTime> date_time_of(std::int64_t seconds) noexcept;

// The store's form of a provider attribute; none for an attribute the store cannot hold
// (key attributes, usage flags, an object class other than Certificate, ...).
[[nodiscard]] std::optional<Attribute> to_cert_store_attribute(const core::Attribute& attribute);

// One item of an answer's attribute list on the provider's side.
struct AttributeUnavailable {
    core::AttributeKind kind;
    friend bool operator==(const AttributeUnavailable&, const AttributeUnavailable&) = default;
};
struct AttributeInvalid {
    std::optional<core::AttributeKind> kind;
    friend bool operator==(const AttributeInvalid&, const AttributeInvalid&) = default;
};
using AttributeValueEntry = std::variant<core::Attribute, AttributeUnavailable, AttributeInvalid>;

// A start date the provider cannot hold logs ERROR "Start date value is an invalid
// datetime."; an end date does not.
[[nodiscard]] AttributeValueEntry to_provider_attribute_entry(const MaybeAttribute& item);

// The requested kinds the store knows, as its types, and the others, both in order.
struct SplitAttributeKinds {
    std::vector<AttributeType> types;
    std::vector<core::AttributeKind> set_aside;
};
[[nodiscard]] SplitAttributeKinds split_requested_attribute_kinds(std::span<const core::AttributeKind> kinds);

}  // namespace velmora::codec::cert_store
