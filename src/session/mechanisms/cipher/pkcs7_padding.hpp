#pragma once
// PKCS#7 block padding of a plaintext before its last encryption request: n bytes of value
// n, 1 <= n <= block size; a whole block when the length is already a multiple.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "core/error_catalog.hpp"

namespace velmora::session {

// PaddingTooLong: the padding length, which does not fit in one byte.
VELMORA_CATALOG_ERROR(Pkcs7PaddingError, PaddingTooLong);

// What a caller logs at ERROR when the padding fails.
inline constexpr std::string_view kPkcs7PaddingFailed = "Failed to add padding to plaintext";

// `block_size` is a power of two (16 for AES, 8 for Triple-DES); a padding length above 255
// (a block of 256 or more) is PaddingTooLong and the input is released.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Pkcs7PaddingError> add_pkcs7_padding(
    std::vector<std::uint8_t> data, std::size_t block_size);

}  // namespace velmora::session
