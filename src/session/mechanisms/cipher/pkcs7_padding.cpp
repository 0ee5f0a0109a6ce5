#include "session/mechanisms/cipher/pkcs7_padding.hpp"

#include "core/error_payload.hpp"

namespace velmora::session {

namespace {
namespace pkcs7_rows {
using core::Row;
using Kind = Pkcs7PaddingErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(PaddingTooLong, "Padding length {} does not fit in one byte", No, No),
};
static_assert(core::rows_complete<Kind::PaddingTooLong>(kRows));
}  // namespace pkcs7_rows
}  // namespace

std::span<const core::Row> Pkcs7PaddingError::table() noexcept { return pkcs7_rows::kRows; }

std::expected<std::vector<std::uint8_t>, Pkcs7PaddingError> add_pkcs7_padding(std::vector<std::uint8_t> data,
                                                                              std::size_t block_size) {
    const std::size_t pad = block_size - (data.size() & (block_size - 1));
    if (pad > 255) {
        return std::unexpected(Pkcs7PaddingError(Pkcs7PaddingErrorKind::PaddingTooLong, core::payload(std::uint64_t{pad})));
    }
    data.insert(data.end(), pad, static_cast<std::uint8_t>(pad));
    return data;
}

}  // namespace velmora::session
