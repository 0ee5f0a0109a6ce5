#pragma once
// Answers of the HSM that the command tests feed to the response parsers.

#include <cstdint>
#include <utility>

#include "marshaling/packet.hpp"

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

}  // namespace velmora::codec::testing
