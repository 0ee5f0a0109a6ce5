#include "session/keys/key_reference.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <optional>

#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/keys/attribute_helpers.hpp"
#include "session/keys/key_errors.hpp"

namespace velmora::session {

namespace {

using ParseError = session::KeyReferenceParseError;
using ParseKind = session::KeyReferenceParseErrorKind;

constexpr std::size_t kKeyReferenceHandleSize = 8;
// A reference travels in buffers and attribute values of 32-bit lengths: a longer one is
// refused before anything is allocated.
constexpr std::uint64_t kKeyReferenceLongest = std::numeric_limits<std::uint32_t>::max();

ParseError key_reference_host_memory() {
    return core::to_operation_error<ParseError>(core::ProviderError(core::ProviderErrorKind::HostMemory));
}

// Prefix length P of the key types that have references.
std::optional<std::size_t> key_reference_prefix_length(core::KeyType key_type) noexcept {
    switch (key_type) {
        case core::KeyType::Ec: return 4;
        case core::KeyType::Rsa: return 8;
        default: return std::nullopt;
    }
}

bool key_reference_is_pattern_run(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() % kKeyReferencePattern.size() != 0) return false;
    for (std::size_t at = 0; at < bytes.size(); at += kKeyReferencePattern.size()) {
        if (!std::ranges::equal(bytes.subspan(at, kKeyReferencePattern.size()), kKeyReferencePattern)) return false;
    }
    return true;
}

void key_reference_append_pattern(std::vector<std::uint8_t>& out, std::uint64_t copies) {
    for (std::uint64_t i = 0; i < copies; ++i) out.insert(out.end(), kKeyReferencePattern.begin(), kKeyReferencePattern.end());
}

}  // namespace

std::expected<std::vector<std::uint8_t>, session::KeyReferenceParseError> encode_key_reference(
    std::uint64_t length, std::uint64_t handle, core::KeyType key_type) {
    const auto prefix = key_reference_prefix_length(key_type);
    if (!prefix) return std::unexpected(ParseError(ParseKind::UnsupportedKeyType, core::payload(key_type)));
    const std::uint64_t minimum = *prefix + kKeyReferenceHandleSize;
    if (length < minimum) {
        return std::unexpected(ParseError(ParseKind::BufferTooSmall, core::payload(length, minimum)));
    }
    if (length > kKeyReferenceLongest) return std::unexpected(key_reference_host_memory());
    const std::uint64_t suffix_copies = (length - minimum) / kKeyReferencePattern.size();
    std::vector<std::uint8_t> out;
    try {
        out.reserve(minimum + suffix_copies * kKeyReferencePattern.size());
    } catch (const std::bad_alloc&) {
        return std::unexpected(key_reference_host_memory());
    }
    key_reference_append_pattern(out, *prefix / kKeyReferencePattern.size());
    for (std::size_t i = 0; i < kKeyReferenceHandleSize; ++i) out.push_back(static_cast<std::uint8_t>(handle >> (8 * i)));
    key_reference_append_pattern(out, suffix_copies);
    return out;
}

std::expected<std::uint64_t, session::KeyReferenceParseError> decode_key_reference(std::span<const std::uint8_t> bytes,
                                                                                    core::KeyType key_type) {
    const auto prefix = key_reference_prefix_length(key_type);
    if (!prefix) return std::unexpected(ParseError(ParseKind::UnsupportedKeyType, core::payload(key_type)));
    const std::size_t minimum = *prefix + kKeyReferenceHandleSize;
    if (bytes.size() < minimum) {
        return std::unexpected(ParseError(ParseKind::BufferTooSmall, core::payload(bytes.size(), minimum)));
    }
    if (!key_reference_is_pattern_run(bytes.first(*prefix))) {
        return std::unexpected(ParseError(ParseKind::InvalidKeyReferencePrefix));
    }
    const std::size_t suffix = (bytes.size() - minimum) / kKeyReferencePattern.size() * kKeyReferencePattern.size();
    if (!key_reference_is_pattern_run(bytes.last(suffix))) {
        return std::unexpected(ParseError(ParseKind::InvalidKeyReferenceSuffix));
    }
    std::uint64_t handle = 0;
    for (std::size_t i = 0; i < kKeyReferenceHandleSize; ++i) {
        handle |= std::uint64_t{bytes[*prefix + i]} << (8 * i);
    }
    return handle;
}

namespace {

using OperationError = session::KeyReferenceOperationError;

OperationError key_reference_operation_error(const ParseError& error) {
    platform::log(platform::LogLevel::err, kKeyReferenceLogTarget, "{}", error.display());
    if (error.kind() == ParseKind::UnsupportedKeyType) {
        return core::to_operation_error<OperationError>(core::KeyUsageError(core::KeyUsageErrorKind::UnsupportedKeyType));
    }
    if (error.kind() == ParseKind::Provider) return core::carry_over<OperationError>(error, {"Provider"});
    return core::internal_error<OperationError>(core::InnerErrorBox(error));
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, OperationError>> key_reference(
    const BreltonSessionInternal& session, HsmKey key, std::uint64_t length, const DriverIo& io) {
    std::vector<core::AttributeTag> wanted{core::AttributeTag::KeyType};
    auto read = co_await get_attributes(session, key, std::move(wanted), io);
    if (!read) co_return std::unexpected(core::carry_over<OperationError>(read.error(), {"Provider"}));
    const auto* key_type = read->front().get<core::AttributeTag::KeyType>();
    if (key_type == nullptr) {
        co_return std::unexpected(
            key_reference_operation_error(ParseError(ParseKind::UnexpectedAttribute, core::payload(read->front()))));
    }
    auto reference = encode_key_reference(length, key.handle(), *key_type);
    if (!reference) co_return std::unexpected(key_reference_operation_error(reference.error()));
    co_return std::move(*reference);
}

}  // namespace velmora::session
