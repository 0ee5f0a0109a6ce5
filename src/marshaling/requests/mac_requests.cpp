#include "marshaling/requests/mac_requests.hpp"

#include <algorithm>
#include <vector>

namespace velmora::marshaling {

using namespace crypto_fields;

namespace {

constexpr std::uint16_t kParamCompute = 8;
constexpr std::uint16_t kParamComputeProbe = 10;
constexpr std::uint16_t kParamVerify = 9;
constexpr std::uint16_t kParamVerifyProbe = 11;
constexpr std::uint32_t kHmacSlot = 64;
constexpr std::uint32_t kCmacSlot = 16;
// Longest data length a request can describe at all.
constexpr std::uint64_t kMaxDescribable = 0xFFFF;

template <std::size_t N>
constexpr std::array<std::uint8_t, N * 8> be_words64(const std::array<std::uint64_t, N>& words) {
    std::array<std::uint8_t, N * 8> out{};
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t b = 0; b < 8; ++b) out[i * 8 + b] = static_cast<std::uint8_t>(words[i] >> (56 - 8 * b));
    return out;
}
template <std::size_t N>
constexpr std::array<std::uint8_t, N * 4> be_words32(const std::array<std::uint32_t, N>& words) {
    std::array<std::uint8_t, N * 4> out{};
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(words[i] >> (24 - 8 * b));
    return out;
}

// FIPS 180-4 initial hash values.
constexpr auto kSha384Initial = be_words64<8>({0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL,
                                               0x152fecd8f70e5939ULL, 0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL,
                                               0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL});
constexpr auto kSha512Initial = be_words64<8>({0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                                               0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                               0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL});
constexpr auto kSha224Initial = be_words32<8>(
    {0xc1059ed8U, 0x367cd507U, 0x3070dd17U, 0xf70e5939U, 0xffc00b31U, 0x68581511U, 0x64f98fa7U, 0xbefa4fa4U});

}  // namespace

std::uint32_t mac_length_of(std::uint32_t hash_type) noexcept {
    switch (hash_type) {
        case 1: case 7: return 16;
        case 2: return 20;
        case 3: case 8: return 32;
        case 4: case 9: return 48;
        case 5: case 10: return 64;
        case 6: case 11: return 28;
        default: return 0;
    }
}

std::span<const std::uint8_t> hmac_initial_state(std::uint32_t hash_type) noexcept {
    switch (hash_type) {
        case 4: return kSha384Initial;
        case 5: return kSha512Initial;
        case 6: return kSha224Initial;
        default: return {};
    }
}

BuildResult mac_request(const MacArgs& a, bool init_marker, AssembledRequest& result) {
    std::uint32_t hash_type = a.hash_type;
    if (!call_mode_ok(a.call_mode, a.has_companion)) return build_result(rc::kBadArgument);
    if (a.selector == kMacSelectorCmac) {
        hash_type = kHashTypeAesCmac;
        if (a.data_length > kMaxCmacData) return build_result(rc::kMacDataTooLong);
    } else if (a.selector == kMacSelectorHmac) {
        if (hash_type == kHashTypeMd5) return build_result(rc::kBadArgument);
    } else {
        return build_result(rc::kBadArgument);
    }
    // A type without a MAC length would announce an empty answer.
    if (mac_length_of(hash_type) == 0) return build_result(rc::kBadArgument);
    if (a.data && a.data_length > kMaxDescribable) return build_result(rc::kInvalidMessage);

    RequestDescriptor d = crypto_descriptor(kOpMac, a.session_handle, a.key_handle, a.call_mode);
    d.param_a = init_marker ? kParamComputeProbe : kParamCompute;
    d.param_b = static_cast<std::uint16_t>(hash_type);
    const auto initial =
        a.selector == kMacSelectorHmac ? hmac_initial_state(hash_type) : std::span<const std::uint8_t>{};
    if (!initial.empty()) d.add_input(initial, static_cast<std::uint32_t>(initial.size()));
    const auto key = key_handle_bytes(a.key_handle);
    d.add_input(key, 8);
    if (a.data) {
        add_sized_input(d, a.data, static_cast<std::uint32_t>(a.data_length),
                        static_cast<std::uint32_t>(a.data_length));
    } else if (a.data_length != 0) {
        return build_result(rc::kBadArgument);
    }
    if (a.output) {
        d.out_bufs[0] = *a.output;
        d.add_output(mac_length_of(hash_type), kMacOutputWord);
    }
    d.in_total = static_cast<std::uint16_t>(input_total(d));
    d.out_total = static_cast<std::uint16_t>(output_total(d));
    return build_result(assemble_request(d, 0, 0, result));
}

BuildResult hmac_request(const HmacArgs& a, AssembledRequest& result) {
    return mac_request({.session_handle = a.session_handle,
                        .call_mode = a.call_mode,
                        .selector = kMacSelectorHmac,
                        .hash_type = a.hash_type,
                        .key_handle = a.key_handle,
                        .data_length = a.data_length,
                        .data = a.data,
                        .output = a.output,
                        .has_companion = a.has_companion},
                       false, result);
}

BuildResult cmac_request(const CmacArgs& a, AssembledRequest& result) {
    const bool init_marker = !a.data && !a.output;
    return mac_request(a, init_marker, result);
}

BuildResult mac_verify_request(const MacVerifyArgs& a, AssembledRequest& result) {
    std::uint32_t hash_type = a.hash_type;
    if (!call_mode_ok(a.call_mode, a.has_companion)) return build_result(rc::kBadArgument);
    std::uint32_t slot_size = 0;
    if (a.selector == kMacSelectorHmac) {
        slot_size = kHmacSlot;
    } else if (a.selector == kMacSelectorCmac) {
        hash_type = kHashTypeAesCmac;
        slot_size = kCmacSlot;
    } else {
        return build_result(rc::kBadArgument);
    }
    std::vector<std::uint8_t> slot(slot_size, 0);
    if (a.mac) {
        if (a.mac_length > mac_length_of(hash_type)) return build_result(rc::kBadArgument);
        if (a.mac->size() < a.mac_length) return build_result(rc::kInvalidMessage);
        std::copy_n(a.mac->begin(), a.mac_length, slot.begin());
    }
    std::uint16_t param_a = kParamVerify;
    if (a.data && !a.mac) return build_result(rc::kBadArgument);
    if (!a.data && !a.mac) param_a = kParamVerifyProbe;

    const auto initial =
        a.selector == kMacSelectorHmac ? hmac_initial_state(hash_type) : std::span<const std::uint8_t>{};
    if (a.selector == kMacSelectorCmac && a.data_length > kMaxCmacData) return build_result(rc::kMacDataTooLong);
    if (a.selector == kMacSelectorHmac && a.data_length + initial.size() > kMaxHmacVerifyData)
        return build_result(rc::kMacDataTooLong);

    RequestDescriptor d = crypto_descriptor(kOpMac, a.session_handle, a.key_handle, a.call_mode);
    d.param_a = param_a;
    d.param_b = static_cast<std::uint16_t>(hash_type);
    std::array<std::uint8_t, 8> mac_len_block{};
    put_be<std::uint64_t>(mac_len_block, 0, a.mac_length);
    if (a.selector == kMacSelectorCmac) d.add_input(mac_len_block, 8);
    d.add_input(slot, slot_size);
    if (!initial.empty()) d.add_input(initial, static_cast<std::uint32_t>(initial.size()));
    const auto key = key_handle_bytes(a.key_handle);
    d.add_input(key, 8);
    if (a.data)
        add_sized_input(d, a.data, static_cast<std::uint32_t>(a.data_length),
                        static_cast<std::uint32_t>(a.data_length));
    d.in_total = static_cast<std::uint16_t>(input_total(d));
    d.out_total = 0;
    return build_result(assemble_request(d, 0, 0, result));
}

}  // namespace velmora::marshaling
