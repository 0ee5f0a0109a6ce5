/*
 * Reads attribute values of a key and edits attribute templates held either as a vector or as a
 * map. A read turns tags into empty attributes, sends them through run_get_attributes, and accepts
 * the answer only if the count matches and each result holds a value; the modulus length is such a
 * read with one tag. The template helpers come in pairs because a map enforces one entry per tag
 * by itself, while a vector must be searched first.
 */
#include "session/keys/attribute_helpers.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "codec/attribute_encoding.hpp"
#include "core/error_payload.hpp"
#include "platform/log.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using core::Attribute;
using core::AttributeTag;
using platform::LogLevel;

namespace {

namespace attribute_helpers_detail {

constexpr std::string_view kAddReturnLogTarget = "velmora_provider::utils::add_return";

// The expected count goes first, matching the order of the placeholders in the error's text:
// miscount(1, 0) reads "Expected exactly 1 attribute response, but got 0".
GetAttributesUtilError miscount(std::size_t expected, std::size_t found) {
    return GetAttributesUtilError(GetAttributesUtilErrorKind::UnexpectedNumberOfResponse, core::payload(expected, found));
}

void log_set(const std::string& text, bool set) {
    if (set) {
        platform::log(LogLevel::debug, kAddReturnLogTarget, "Setting {} since it's not set", text);
    } else {
        platform::log(LogLevel::debug, kAddReturnLogTarget, "Not setting {} since it's already set", text);
    }
}

}  // namespace attribute_helpers_detail

}  // namespace

// All or nothing: the count is compared before any result is looked at, and the first failed
// result discards the values gathered so far. Zero expected with zero results gives an empty
// vector, not an error.
std::expected<std::vector<Attribute>, GetAttributesUtilError> attributes_from_results(
    std::size_t expected, std::vector<GetAttributeResult> results) {
    if (results.size() != expected) return std::unexpected(attribute_helpers_detail::miscount(expected, results.size()));
    std::vector<Attribute> out;
    out.reserve(results.size());
    for (auto& r : results) {
        if (!r.result) {
            return std::unexpected(core::to_operation_error<GetAttributesUtilError>(
                core::ProviderError::internal(std::move(r.result.error().error))));
        }
        out.push_back(std::move(*r.result));
    }
    return out;
}

// The session and io are references held across the suspension, so both must outlive the
// awaitable. A tag listed twice is asked for twice and counts as two expected results.
asio::awaitable<std::expected<std::vector<Attribute>, GetAttributesUtilError>> get_attributes(
    const BreltonSessionInternal& session, HsmKey key, std::vector<AttributeTag> tags, const DriverIo& io) {
    std::vector<Attribute> asked;
    asked.reserve(tags.size());
    for (AttributeTag tag : tags) asked.push_back(codec::empty_attribute(tag));
    auto results = co_await run_get_attributes(session, key, std::move(asked), {}, io);
    if (!results) {
        // The whole read error is kept as the payload, so its text still reaches whoever prints
        // this one.
        co_return std::unexpected(GetAttributesUtilError(GetAttributesUtilErrorKind::GetObjectAttributes,
                                                         core::payload(std::move(results.error()))));
    }
    // The count comes from tags, which the coroutine owns, because asked was moved into the
    // request.
    co_return attributes_from_results(tags.size(), std::move(*results));
}

// The result is in bytes, not bits: a 2048-bit modulus gives 256.
asio::awaitable<std::expected<std::size_t, GetAttributesUtilError>> rsa_modulus_length(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io) {
    std::vector<AttributeTag> wanted(1, AttributeTag::Modulus);
    auto values = co_await get_attributes(session, key, std::move(wanted), io);
    if (!values) co_return std::unexpected(std::move(values.error()));
    // front() has an element here, since a successful read of one tag returns exactly one value.
    const auto* modulus = values->front().get<AttributeTag::Modulus>();
    // A value that cannot be read as a modulus is treated as no answer at all, hence one expected
    // and none found.
    if (modulus == nullptr) co_return std::unexpected(attribute_helpers_detail::miscount(1, 0));
    // Read values are normalised: no leading zero byte.
    co_return modulus->bytes().size();
}

// A refused duplicate leaves the vector untouched.
std::expected<Attribute*, core::AttributeTemplateError> add_return(std::vector<Attribute>& entries, AttributeTag tag) {
    const bool present = std::any_of(entries.begin(), entries.end(), [tag](const Attribute& a) { return a.tag() == tag; });
    if (present) {
        return std::unexpected(core::AttributeTemplateError::about(core::AttributeTemplateErrorKind::Duplicate,
                                                                   core::kind_of(tag)));
    }
    entries.push_back(codec::empty_attribute(tag));
    // Taken after the push, which may reallocate the vector; for the same reason a pointer from an
    // earlier call must not be used after this one.
    return &entries.back();
}

// Unlike the vector form, this overwrites. The returned reference stays valid while other tags are
// added, since map nodes do not move.
Attribute& add_return(AttributeMap& entries, Attribute attribute) {
    const AttributeTag tag = attribute.tag();
    entries.insert_or_assign(tag, std::move(attribute));
    return entries.at(tag);
}

void set_attribute_if_unset(std::vector<Attribute>& entries, Attribute attribute) {
    // Rendered up front because the attribute may be moved into the template before the log line
    // is written.
    const std::string text = attribute.debug();
    const AttributeTag tag = attribute.tag();
    const bool present = std::any_of(entries.begin(), entries.end(), [tag](const Attribute& a) { return a.tag() == tag; });
    if (!present) entries.push_back(std::move(attribute));
    attribute_helpers_detail::log_set(text, !present);
}

void set_attribute_if_unset(AttributeMap& entries, Attribute attribute) {
    const std::string text = attribute.debug();
    const AttributeTag tag = attribute.tag();
    // try_emplace does nothing when the tag exists, and its second member tells which happened:
    // true on the first call for a tag, false on a repeat.
    const bool set = entries.try_emplace(tag, std::move(attribute)).second;
    attribute_helpers_detail::log_set(text, set);
}

}  // namespace velmora::session
