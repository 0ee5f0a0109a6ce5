/*
 * Holds the constant table of key wrap mechanisms and answers lookups on it. wrap_mechanism_row
 * picks a row by position, and validate_wrap_iv works from such a row to choose or refuse an IV.
 * The table has static storage, so the spans and references handed out stay valid.
 */
#include "session/mechanisms/wrap_derive/wrap_mechanisms.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "core/error_payload.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

namespace {

using M = codec::WrapMechanism;
using T = core::UnwrapMechanism;

constexpr WrapIv kDefaultOnly[] = {kKeyWrapDefaultIv};

// Rows must stand in the numeric order of codec::WrapMechanism, because the lookup casts the
// enumerator to an index; a misplaced row would give a mechanism another's code and IV.
constexpr WrapMechanismRow kWrapMechanismRows[] = {
    {M::AesZeroPad, T::AesZeroPad, 0x1091, kZeroWrapIv, {}},
    {M::AesPkcsPad, T::AesPkcsPad, 0x1092, kKeyWrapDefaultIv, kDefaultOnly},
    {M::AesNoPad, T::AesNoPad, 0x1090, kKeyWrapDefaultIv, kDefaultOnly},
    {M::RsaAes, T::RsaAes, 0x1054, std::nullopt, {}},
    {M::RsaOaep, T::RsaOaep, 0x0009, std::nullopt, {}},
    {M::RsaPkcs, T::RsaPkcs, 0x0001, std::nullopt, {}},
};

std::string accepted_ivs_text(std::span<const WrapIv> ivs) {
    std::vector<std::string> each;
    for (const auto& iv : ivs) each.push_back(fmt::format("{:02x}", fmt::join(iv, "")));
    return fmt::format("[{}]", fmt::join(each, ", "));
}

}  // namespace

std::span<const WrapMechanismRow> wrap_mechanism_rows() noexcept { return kWrapMechanismRows; }

const WrapMechanismRow& wrap_mechanism_row(codec::WrapMechanism mechanism) noexcept {
    return kWrapMechanismRows[static_cast<std::size_t>(mechanism)];
}

std::expected<WrapIv, session::WrapKeyError> validate_wrap_iv(std::optional<std::vector<std::uint8_t>> iv,
                                                               const WrapMechanismRow& row) {
    if (!iv) return row.default_iv.value_or(WrapIv{});
    // Length counts too, so an IV given but empty is refused. Zero padding accepts none: even its
    // own default is refused when passed explicitly, and the error lists [].
    for (const auto& accepted : row.accepted_ivs) {
        if (std::ranges::equal(*iv, accepted)) return accepted;
    }
    return std::unexpected(session::WrapKeyError(session::WrapKeyErrorKind::InvalidIV,
                                                  core::payload(accepted_ivs_text(row.accepted_ivs),
                                                                std::string(core::name_of(row.type)))));
}

// Relies on both enums giving a hash the same number.
core::DigestMechanism digest_of(core::HashAlgorithm hash) noexcept {
    return static_cast<core::DigestMechanism>(static_cast<std::uint8_t>(hash));
}

}  // namespace velmora::session
