#include "codec/find_pages.hpp"

namespace velmora::codec {

namespace {
constexpr std::size_t kPagesCountOffset = 16;
}

std::optional<std::uint32_t> find_answer_reported_count(const marshaling::HsmResponse& response) noexcept {
    const auto& p = response.payload;
    if (p.size() < kPagesCountOffset + 4) return std::nullopt;
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < 4; ++i) count = (count << 8) | p[kPagesCountOffset + i];
    return count;
}

}  // namespace velmora::codec
