#pragma once
// Answers of the HSM that the command tests feed to the response parsers.

#include <cstdint>
#include <utility>

#include "marshaling/packet.hpp"
#include "marshaling/secret_packet.hpp"

namespace velmora::codec::testing {

using marshaling::Bytes;

inline constexpr std::uint32_t kStatusInvalidLength = 183;
inline constexpr std::uint32_t kStatusInvalidInput = 129;
inline constexpr std::uint32_t kStatusThrottled = 187;
inline constexpr std::uint32_t kStatusKeyOperationSanityOk = 291;

// An answer of the HSM with the given status and payload.
inline marshaling::HsmResponse answer(std::uint32_t status, Bytes payload = {}) {
    marshaling::HsmResponse r;
    r.header.status = status;
    r.header.msg_type = 0x57;
    r.payload = std::move(payload);
    return r;
}

// The same answer as the parsers of secret results get it.
inline marshaling::SecretHsmResponse secret_answer(std::uint32_t status, Bytes payload = {}) {
    return marshaling::to_secret_response(answer(status, std::move(payload)));
}

inline Bytes secret_bytes(const secret_alloc::SecretVec& secret) {
    const auto slice = secret.as_slice();
    return Bytes(slice.begin(), slice.end());
}

}  // namespace velmora::codec::testing
