#pragma once
// The key wrap mechanisms under their three numberings: the index the wrap command's
// builder takes (codec::WrapMechanism), the type errors name (core::UnwrapMechanism) and
// the HSM's mechanism code; with the IV each AES form sends and accepts. One table holds
// them all.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "codec/wrap_commands.hpp"
#include "core/value_types.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

using WrapIv = codec::KeyWrapIv;

inline constexpr WrapIv kKeyWrapDefaultIv{0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};
inline constexpr WrapIv kZeroWrapIv{};

struct WrapMechanismRow {
    codec::WrapMechanism index;
    core::UnwrapMechanism type;
    std::uint32_t hsm_code;
    // The IV sent when the caller gives none; nothing for the RSA forms, which send none.
    std::optional<WrapIv> default_iv;
    // The IVs a caller may give (AES forms only).
    std::span<const WrapIv> accepted_ivs;
};

// Every mechanism's row, in index order.
[[nodiscard]] std::span<const WrapMechanismRow> wrap_mechanism_rows() noexcept;
[[nodiscard]] const WrapMechanismRow& wrap_mechanism_row(codec::WrapMechanism mechanism) noexcept;

// The IV an AES form sends: the default without one, the given one when accepted, else
// InvalidIV naming the mechanism and the accepted IVs. Never called for the RSA forms.
[[nodiscard]] std::expected<WrapIv, session::WrapKeyError> validate_wrap_iv(
    std::optional<std::vector<std::uint8_t>> iv, const WrapMechanismRow& row);

[[nodiscard]] core::DigestMechanism digest_of(core::HashAlgorithm hash) noexcept;

}  // namespace velmora::session
