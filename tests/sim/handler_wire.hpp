#pragma once
// What the simulated HSM's command handlers share: the request layout's constants, byte
// order helpers, the common return codes and answers, and OpenSSL ownership helpers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <variant>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "sim/hsm_simulator.hpp"
#include "sim/object_store.hpp"

namespace velmora::sim::handler_wire {

// Message classes.
inline constexpr std::uint8_t kMsgLibrary = 0x56;  // management class, where key commands travel
inline constexpr std::uint8_t kMsgCrypto = 0x57;

// An end-to-end record, and the assembler's fixed part and buffer descriptor sizes.
inline constexpr std::uint8_t kE2eRecord = 2;
inline constexpr std::size_t kFixedPart = 40;
inline constexpr std::size_t kDescriptor = 6;

// Return codes.
inline constexpr std::uint32_t kOk = 0;
inline constexpr std::uint32_t kInvalidInput = 129;
inline constexpr std::uint32_t kResultSize = 183;

inline std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t off) {
    return static_cast<std::uint16_t>((b[off] << 8) | b[off + 1]);
}
inline std::uint64_t be64(std::span<const std::uint8_t> b, std::size_t off) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[off + i];
    return v;
}
inline std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t off) {
    return static_cast<std::uint16_t>(b[off] | (b[off + 1] << 8));
}
inline std::size_t pad8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// Big-endian appends.
inline void add16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
inline void add32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void add64(Bytes& out, std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

inline SimReply answer(Bytes payload) { return SimReply::ok(std::move(payload)); }
inline SimReply failure(std::uint32_t status) { return SimReply::with_status(status); }

// The 16-byte response header of key and cryptographic commands: response code, flags,
// total size, buffer size.
inline Bytes response_header(std::uint32_t code, std::uint32_t buffer_size = 0) {
    Bytes out;
    add32(out, code);
    add32(out, 0);
    add32(out, 0);
    add32(out, buffer_size);
    return out;
}

// An answer carrying one object handle.
inline Bytes handle_answer(std::uint64_t handle) {
    Bytes out = response_header(kOk);
    add64(out, handle);
    return out;
}

// `n` random bytes; a generator failure ends the simulator loudly.
inline Bytes random_bytes(std::size_t n) {
    Bytes out(n, 0);
    if (n != 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes");
    return out;
}

// Number values as the readers take them: decimal digits up to a line feed, a zero
// byte or the end.
inline std::optional<std::uint64_t> decimal(std::span<const std::uint8_t> v) {
    std::uint64_t n = 0;
    std::size_t digits = 0;
    for (std::uint8_t ch : v) {
        if (ch == '\n' || ch == 0) break;
        if (ch < '0' || ch > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(ch - '0');
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    return n;
}

inline std::optional<std::uint64_t> number_of(const Attributes& a, std::uint32_t type) {
    const auto it = a.find(type);
    if (it == a.end() || !std::holds_alternative<std::uint64_t>(it->second)) return std::nullopt;
    return std::get<std::uint64_t>(it->second);
}

inline std::shared_ptr<EVP_PKEY> own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

}  // namespace velmora::sim::handler_wire
