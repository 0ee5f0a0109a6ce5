#pragma once
// The RSA set-up commands that several operations send: the sign set-up, whose answer is
// the length of the key's signatures, and the verify set-up, whose answer is the key's
// modulus size. Each operation adds its own error table and lines.

#include <cstdint>
#include <utility>

#include "codec/rsa_commands.hpp"
#include "marshaling/packet.hpp"
#include "session/core/request_driver.hpp"

namespace velmora::session {

struct RsaSignInitCommand {
    std::uint64_t key_handle = 0;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_rsa_pkcs_init_request(session_handle, key_handle);
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_rsa_pkcs_sign_init_response(std::move(response));
    }
};

struct RsaVerifyInitCommand {
    std::uint64_t key_handle = 0;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_rsa_pkcs_verify_init_request(session_handle, key_handle);
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_rsa_pkcs_verify_init_response(std::move(response));
    }
};

}  // namespace velmora::session
