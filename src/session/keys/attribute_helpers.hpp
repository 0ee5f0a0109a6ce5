#pragma once
// Small helpers around key attributes: typed values of a few attributes of one key, the
// byte length of an RSA key's modulus, and the template helpers that key builders use to
// add entries and fill in defaults without overriding what the caller set.

#include <cstddef>
#include <expected>
#include <map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/attribute.hpp"
#include "core/operation_error_blocks.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/keys/attribute_read_errors.hpp"
#include "session/keys/get_attributes.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

using AttributeMap = std::map<core::AttributeTag, core::Attribute>;

// The values of the results, when there are exactly `expected` of them and each holds one.
[[nodiscard]] std::expected<std::vector<core::Attribute>, session::GetAttributesUtilError> attributes_from_results(
    std::size_t expected, std::vector<GetAttributeResult> results);

// The values of `tags` of the key, in that order.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<core::Attribute>, session::GetAttributesUtilError>>
get_attributes(const BreltonSessionInternal& session, HsmKey key, std::vector<core::AttributeTag> tags,
               const DriverIo& io = default_driver_io());

// The length in bytes of the key's modulus, read from the key. Mechanisms use it when the
// key is not validated at initialisation, rather than assume the longest modulus.
[[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::GetAttributesUtilError>> rsa_modulus_length(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io = default_driver_io());

// A new entry of `tag` with an empty value, to be filled in through the pointer (valid
// until the template changes); a second entry of one tag is refused.
[[nodiscard]] std::expected<core::Attribute*, core::AttributeTemplateError> add_return(
    std::vector<core::Attribute>& entries, core::AttributeTag tag);
// Stores `attribute`, replacing an entry of its tag.
core::Attribute& add_return(AttributeMap& entries, core::Attribute attribute);

// Adds `attribute` only when the template holds no entry of its tag: DEBUG "Setting {}
// since it's not set", or "Not setting {} since it's already set" leaving the entry as it is.
void set_attribute_if_unset(std::vector<core::Attribute>& entries, core::Attribute attribute);
void set_attribute_if_unset(AttributeMap& entries, core::Attribute attribute);

}  // namespace velmora::session
