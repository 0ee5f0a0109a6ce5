#pragma once
// Every attribute of one key in one command per HSM: either asked of every HSM of the
// cluster at once and merged, each attribute marked by whether the HSMs that answered
// agree on it, or asked of one HSM chosen for the key and turned into attributes.
//
// The answer must fit the buffer the request names; when the HSM says it needs more, the
// request is repeated once with the size it named.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/get_all_attributes.hpp"
#include "connection/hsm_connection.hpp"
#include "connection/retry_action.hpp"
#include "core/attribute.hpp"
#include "core/firmware_error.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kGetAllAttributesLogTarget =
    "velmora_provider::ark1::session::attribute::get_all_attributes";

using GetAllAttributesError = session::GetAttributesError;

// Answer buffer of a first request.
inline constexpr std::uint32_t kDefaultAllAttributesBufferSize = 4500;

enum class Consistency : std::uint8_t { Consistent, Inconsistent };

// One attribute of the merged answers: Inconsistent when an HSM that answered reported
// it with another value, or not at all.
struct AttributeConsistency {
    Consistency mark;
    codec::AllAttributesEntry entry;
    friend bool operator==(const AttributeConsistency&, const AttributeConsistency&) = default;
};

// One attempt of a command on one connection; throttled answers are sent again around it.
using AllAttributesSend =
    std::function<boost::asio::awaitable<connection::SendResult>(connection::HsmConnection&, marshaling::HsmRequest)>;
[[nodiscard]] const AllAttributesSend& default_all_attributes_send();

// A refused answer to the all-attributes command; a throttled one is Device(Throttled).
[[nodiscard]] GetAllAttributesError get_all_attributes_error_from_firmware_error(const core::FirmwareError& error);

// The conversion of a refused answer, ERROR "Received error on connection {}:{}", and the
// connection's error metric when the error counts.
[[nodiscard]] boost::asio::awaitable<GetAllAttributesError> handle_get_all_attributes_error(
    core::FirmwareError error, connection::HsmConnection& connection);

// One HSM's attributes, with at most one repeat at the size the HSM named.
[[nodiscard]] boost::asio::awaitable<std::expected<codec::AllAttributes, GetAllAttributesError>>
get_all_attributes_on_connection(std::shared_ptr<connection::HsmConnection> connection, std::uint64_t handle,
                                 const AllAttributesSend& send = default_all_attributes_send());

// The successful answers merged in the order given; the first value seen for a kind stays.
// Each answer has one say per kind: a kind it lists twice is counted once, and one it also
// lists with another value disagrees.
[[nodiscard]] std::vector<AttributeConsistency> merge_attribute_answers(std::span<const codec::AllAttributes> answers);

// Every HSM of the cluster at once, including those that do not hold the key; fails only
// when none answers (with the first failure in connection order).
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<AttributeConsistency>, GetAllAttributesError>>
get_all_attributes_for_key(const BreltonSessionInternal& session, HsmKey key,
                           const AllAttributesSend& send = default_all_attributes_send());

// One HSM chosen for the key, through the request driver. An ML-DSA public key gets its
// exported public key appended as Value.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<core::Attribute>, GetAllAttributesError>>
get_all_attributes_from_one_hsm(const BreltonSessionInternal& session, HsmKey key,
                                const DriverIo& io = default_driver_io());

}  // namespace velmora::session
