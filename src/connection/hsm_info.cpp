#include "connection/hsm_info.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

namespace velmora::connection {

std::optional<std::uint32_t> IdentifierCell::read() const noexcept {
    const std::uint64_t word = word_.load(std::memory_order_acquire);
    if ((word & kPresent) == 0) return std::nullopt;
    return static_cast<std::uint32_t>(word);
}

void IdentifierCell::write(std::optional<std::uint32_t> value) noexcept {
    word_.store(encode(value), std::memory_order_release);
}

HsmInfo::HsmInfo(std::string ip, std::uint16_t port, std::uint8_t flag)
    : ip_(std::move(ip)),
      port_(port),
      flag_(flag),
      node_id_(std::make_shared<IdentifierCell>()),
      second_id_(std::make_shared<IdentifierCell>()) {}

HsmInfo::HsmInfo(std::string ip, std::uint16_t port, std::uint8_t flag, std::optional<std::uint32_t> node_id,
                 std::optional<std::uint32_t> second_id)
    : ip_(std::move(ip)),
      port_(port),
      flag_(flag),
      node_id_(std::make_shared<IdentifierCell>(node_id)),
      second_id_(std::make_shared<IdentifierCell>(second_id)) {}

std::string HsmInfo::debug() const { return address().debug(); }

std::string HsmInfo::display() const { return fmt::format("{}:{}", ip_, port_); }

namespace {

char fold_host_case(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool operator==(const HsmInfo& a, const HsmInfo& b) noexcept {
    return a.port_ == b.port_ && std::ranges::equal(a.ip_, b.ip_, {}, fold_host_case, fold_host_case);
}

std::size_t HsmInfoHash::operator()(const HsmInfo& info) const noexcept {
    std::string folded(info.ip());
    std::ranges::transform(folded, folded.begin(), fold_host_case);
    const std::size_t h = std::hash<std::string>{}(folded);
    return h ^ (std::hash<std::uint16_t>{}(info.port()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

}  // namespace velmora::connection
