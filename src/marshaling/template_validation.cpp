#include "marshaling/template_validation.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "marshaling/byte_order.hpp"

namespace velmora::marshaling {

std::expected<std::uint32_t, ReturnCode> parse_decimal_text(std::span<const std::uint8_t> value) {
    std::uint64_t n = 0;
    std::size_t digits = 0;
    for (std::uint8_t c : value) {
        if (c == '\n' || c == 0) break;
        if (c < '0' || c > '9') return std::unexpected(rc::kInvalidValue);
        n = std::min<std::uint64_t>(n * 10 + (c - '0'), 2147483647);
        ++digits;
    }
    if (digits == 0) return std::unexpected(rc::kInvalidValue);
    return static_cast<std::uint32_t>(n);
}

namespace {

struct Entry {
    std::uint32_t type;
    std::span<const std::uint8_t> value;
};

// Splits a run of entries; nothing when an entry runs past the end.
std::optional<std::vector<Entry>> split_entries(std::span<const std::uint8_t> t, std::optional<std::size_t> count) {
    std::vector<Entry> out;
    std::size_t off = 0;
    while (count ? out.size() < *count : off < t.size()) {
        if (t.size() - off < 8) return std::nullopt;
        const auto type = get_be<std::uint32_t>(t, off);
        const std::size_t len = get_be<std::uint32_t>(t, off + 4);
        if (t.size() - off - 8 < len) return std::nullopt;
        out.push_back({type, t.subspan(off + 8, len)});
        off += 8 + len;
    }
    return out;
}

// Duplicate tracking: which bit an attribute occupies and what a repeat returns.
struct Tracked {
    int bit;
    ReturnCode code;
};

constexpr std::array<std::uint32_t, 37> kTracked129 = {
    0x000, 0x001, 0x002, 0x003, 0x086, 0x100, 0x102,  0x103,      0x104,      0x105,      0x106,      0x107, 0x108,
    0x109, 0x10A, 0x10B, 0x10C, 0x120, 0x121, 0x122,  0x161,      0x162,      0x163,      0x164,      0x165, 0x166,
    0x170, 0x171, 0x172, 0x173, 0x202, 0x210, 0x1000, 0x100001F5, 0x40000211, 0x40000212, 0x80000004,
};
constexpr std::array<std::uint32_t, 4> kTrackedArgs = {0x1003, 0x80000002, 0x80000003, 0x80000005};

bool starts_with(std::span<const std::uint8_t> v, std::string_view p) {
    return v.size() >= p.size() && std::equal(p.begin(), p.end(), v.begin());
}

std::optional<Tracked> tracked(const Entry& e) {
    constexpr int base_args = static_cast<int>(kTracked129.size());
    constexpr int base_vendor = base_args + static_cast<int>(kTrackedArgs.size());
    if (auto it = std::ranges::find(kTracked129, e.type); it != kTracked129.end())
        return Tracked{static_cast<int>(it - kTracked129.begin()), rc::kInvalidInputData};
    if (auto it = std::ranges::find(kTrackedArgs, e.type); it != kTrackedArgs.end())
        return Tracked{base_args + static_cast<int>(it - kTrackedArgs.begin()), rc::kInvalidArguments};
    // Vendor attribute: one bit per kind of value; the quorum values share theirs with
    // the dedicated quorum attribute types.
    if (e.type == 0xF000000D) return Tracked{base_vendor + 2, rc::kInvalidInputData};
    if (e.type == 0xF000000F) return Tracked{base_vendor + 3, rc::kInvalidInputData};
    if (e.type == attr::kVendor) {
        int kind = 4;
        if (starts_with(e.value, "users:"))
            kind = 0;
        else if (starts_with(e.value, "sessns:"))
            kind = 1;
        else if (starts_with(e.value, "m_value:"))
            kind = 2;
        else if (starts_with(e.value, "m_value2:"))
            kind = 3;
        return Tracked{base_vendor + kind, rc::kInvalidInputData};
    }
    return std::nullopt;
}

// Nested wrap/unwrap template: 12-byte prefix with the entry count second, then entries.
ReturnCode check_nested(std::span<const std::uint8_t> v) {
    if (v.size() < 12) return rc::kInvalidInputData;
    const std::size_t count = get_be<std::uint32_t>(v, 4);
    auto entries = split_entries(v.subspan(12), count);
    if (!entries) return rc::kInvalidInputData;
    std::optional<std::uint32_t> cls, key_type, value_len;
    bool modulus_bits = false;
    for (const auto& e : *entries) {
        switch (e.type) {
            case attr::kClass:
            case attr::kKeyType:
            case attr::kValueLen: {
                auto n = parse_decimal_text(e.value);
                if (!n) return rc::kInvalidArguments;
                (e.type == attr::kClass ? cls : e.type == attr::kKeyType ? key_type : value_len) = *n;
                break;
            }
            case attr::kModulusBits: modulus_bits = true; break;
            case attr::kNeverExtractable: return rc::kInvalidInputData;
            default: break;
        }
    }
    if (cls && *cls != 3 && *cls != 4) return rc::kInvalidInputData;
    if (cls == 4u) {
        if (modulus_bits) return rc::kInvalidInputData;
        if (value_len && (*value_len < 1 || *value_len > 800)) return rc::kInvalidInputData;
    }
    if (key_type) {
        switch (*key_type) {
            case 0:
            case 1:
            case 3:
                if (cls && *cls != 3) return rc::kInvalidInputData;
                break;
            case 16:
            case 18:
            case 19:
            case 21:
            case 31:
                if ((cls && *cls != 4) || modulus_bits) return rc::kInvalidInputData;
                break;
            default: return rc::kInvalidInputData;
        }
    }
    return rc::kSuccess;
}

ReturnCode common_check(const Entry& e, std::uint8_t mode) {
    if (e.type == attr::kPrivate) {
        auto n = parse_decimal_text(e.value);
        if (!n || *n == 0) return rc::kInvalidArguments;
    } else if (e.type == attr::kLocal) {
        auto n = parse_decimal_text(e.value);
        if (!n || (mode == kTemplateModeGenerate && *n == 0)) return rc::kInvalidArguments;
    }
    return rc::kSuccess;
}

// Sensitive must be 1 and extractable 0 or 1 for private and secret keys.
std::optional<ReturnCode> private_or_secret_check(const Entry& e) {
    if (e.type == attr::kSensitive) {
        auto n = parse_decimal_text(e.value);
        return (!n || *n != 1) ? rc::kInvalidArguments : rc::kSuccess;
    }
    if (e.type == attr::kExtractable) {
        auto n = parse_decimal_text(e.value);
        return (!n || *n > 1) ? rc::kInvalidArguments : rc::kSuccess;
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::uint32_t, ReturnCode> validate_template(std::span<const std::uint8_t> tmpl, std::uint8_t mode) {
    auto entries = split_entries(tmpl, std::nullopt);
    if (!entries) return std::unexpected(rc::kInvalidArguments);

    std::uint64_t seen = 0;
    std::uint32_t cls = 0;
    std::uint32_t key_type = 0;
    bool has_key_type = false;
    std::optional<std::uint32_t> wrap, unwrap;
    bool wrap_template = false, unwrap_template = false;
    for (const auto& e : *entries) {
        if (auto t = tracked(e)) {
            const std::uint64_t bit = std::uint64_t{1} << t->bit;
            if (seen & bit) return std::unexpected(t->code);
            seen |= bit;
        }
        auto remember = [&](std::uint32_t& slot) -> bool {
            auto n = parse_decimal_text(e.value);
            if (!n) return false;
            slot = *n;
            return true;
        };
        switch (e.type) {
            case attr::kClass:
                if (!remember(cls)) return std::unexpected(rc::kInvalidArguments);
                break;
            case attr::kKeyType:
                if (!remember(key_type)) return std::unexpected(rc::kInvalidArguments);
                has_key_type = true;
                break;
            case attr::kWrap:
                if (!remember(wrap.emplace())) return std::unexpected(rc::kInvalidArguments);
                break;
            case attr::kUnwrap:
                if (!remember(unwrap.emplace())) return std::unexpected(rc::kInvalidArguments);
                break;
            case attr::kWrapTemplate: wrap_template = true; break;
            case attr::kUnwrapTemplate: unwrap_template = true; break;
            default: break;
        }
    }
    const auto count = static_cast<std::uint32_t>(entries->size());
    if (mode == kTemplateModeSearch) return count;
    if (cls < 2 || cls > 4) return std::unexpected(rc::kInvalidArguments);
    if ((wrap == 0u && wrap_template) || (unwrap == 0u && unwrap_template))
        return std::unexpected(rc::kInvalidArguments);

    for (const auto& e : *entries) {
        ReturnCode r = rc::kSuccess;
        if (e.type == attr::kWrapTemplate || e.type == attr::kUnwrapTemplate) {
            r = check_nested(e.value);
        } else if (cls == 2) {
            switch (e.type) {
                case attr::kSensitive:
                case attr::kDecrypt:
                case attr::kUnwrap:
                case attr::kSign:
                case attr::kPublicExponent:
                case attr::kExtractable: {
                    auto n = parse_decimal_text(e.value);
                    if (!n)
                        r = rc::kInvalidArguments;
                    else if (e.type == attr::kPublicExponent && (!has_key_type || key_type == 0) && *n == 0)
                        r = rc::kInvalidArguments;
                    else if (e.type == attr::kExtractable && *n == 0)
                        r = rc::kInvalidArguments;
                    break;
                }
                default: r = common_check(e, mode);
            }
        } else if (auto pr = private_or_secret_check(e)) {
            r = *pr;
        } else if (cls == 3 && (e.type == attr::kEncrypt || e.type == attr::kWrap || e.type == attr::kVerify)) {
            if (!parse_decimal_text(e.value)) r = rc::kInvalidArguments;
        } else {
            r = common_check(e, mode);
        }
        if (r != rc::kSuccess) return std::unexpected(r);
    }
    return count;
}

}  // namespace velmora::marshaling
