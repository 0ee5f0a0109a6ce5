#pragma once
// The thread's OpenSSL error queue as an error payload, for the codec's host-side EC work.

#include <array>

#include <openssl/err.h>

#include "core/error_payload.hpp"

namespace velmora::codec::detail {

// Empties the queue, oldest entry first.
[[nodiscard]] inline core::OpensslErrorStack take_openssl_errors() {
    core::OpensslErrorStack stack;
    while (const unsigned long code = ERR_get_error()) {
        std::array<char, 256> buf{};
        ERR_error_string_n(code, buf.data(), buf.size());
        stack.entries.emplace_back(buf.data());
    }
    return stack;
}

}  // namespace velmora::codec::detail
