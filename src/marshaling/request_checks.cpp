#include "marshaling/request_checks.hpp"

#include <algorithm>

#include "marshaling/byte_order.hpp"

namespace velmora::marshaling {

std::uint32_t hash_type_digest_size(std::uint32_t hash_type) noexcept {
    switch (hash_type) {
        case 7: return 20;
        case 8: return 28;
        case 9: return 32;
        case 10: return 48;
        case 11: return 64;
        default: return 0;
    }
}

bool is_hash_type(std::uint32_t hash_type) noexcept { return hash_type >= 7 && hash_type <= 11; }

bool is_not_low_type(std::uint32_t type) noexcept { return type < 1 || type > 6; }

bool digest_length_is_valid(std::uint16_t len) noexcept {
    constexpr std::array<std::uint16_t, 7> ok = {0, 16, 20, 28, 32, 48, 64};
    return std::ranges::find(ok, len) != ok.end();
}

ReturnCode mlkem_public_key_length_check(std::uint32_t param_set, std::uint32_t len) noexcept {
    std::uint32_t want = 0;
    switch (param_set) {
        case 1: want = 800; break;
        case 3: want = 1184; break;
        case 5: want = 1568; break;
        default: return rc::kInvalidInputData;
    }
    return len == want ? rc::kSuccess : rc::kInvalidInputData;
}

bool is_key_class(std::uint32_t cls) noexcept { return (cls >= 2 && cls <= 4) || cls == 0xFFFFFFFF; }

bool is_supported_key_type(std::uint32_t key_type) noexcept {
    constexpr std::array<std::uint32_t, 12> ok = {0, 1, 3, 16, 18, 19, 21, 31, 48, 49, 50, 0xFFFFFFFF};
    return std::ranges::find(ok, key_type) != ok.end();
}

void mask_handles(std::span<std::uint32_t> handles) noexcept {
    for (auto& h : handles) h &= 0x3FFFFFFF;
}

bool is_incomplete_key_creation(std::uint16_t opcode, std::uint32_t code) noexcept {
    constexpr std::array<std::uint16_t, 17> key_creating = {15,  18,  21,  23,  24,  25,  27,  69, 130,
                                                            155, 218, 219, 220, 222, 226, 231, 241};
    return code == rc::kClusterOperationIncomplete && std::ranges::find(key_creating, opcode) != key_creating.end();
}

bool key_hash_argument_is_valid(std::span<const std::uint8_t, 16> arg) noexcept {
    std::span<const std::uint8_t> a{arg};
    const auto head = get_le<std::uint64_t>(a, 0);
    if (head == 0 || head == 0xFFFFFFFF) return true;
    const std::uint8_t kind = a[0];
    const std::uint8_t hash = a[1];
    const std::uint64_t len = get_le<std::uint64_t>(a, 8) & ((std::uint64_t{1} << 47) - 1);
    if (kind != 2 || hash < 6 || hash > 9 || len >= 2048) return false;
    return hash != 9 || len <= 1100;
}

std::expected<std::uint64_t, ReturnCode> handle_for_27_bit_record(std::uint64_t handle) noexcept {
    if ((handle & ~kHandle27Mask) != 0) return std::unexpected(rc::kInvalidArguments);
    return handle;
}

}  // namespace velmora::marshaling
