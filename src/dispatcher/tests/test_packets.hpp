#pragma once
// Packets and instants for the socket machines' tests.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "marshaling/message_header.hpp"

namespace velmora::dispatcher::testing {

using PacketBytes = std::vector<std::uint8_t>;

// `ms` after the clock's epoch: the machines take time as a value.
inline std::chrono::steady_clock::time_point at(std::chrono::milliseconds ms) { return std::chrono::steady_clock::time_point{} + ms; }

// A header for `id` and `payload` bytes, then payload bytes that follow from the id.
inline PacketBytes packet(std::uint64_t id, std::size_t payload) {
    marshaling::MessageHeader h{};
    h.inconnid = id;
    h.in_len = static_cast<std::uint16_t>(payload);
    PacketBytes out(marshaling::kHeaderSize);
    h.write_to(std::span<std::uint8_t, marshaling::kHeaderSize>(out.data(), marshaling::kHeaderSize));
    for (std::size_t i = 0; i < payload; ++i) out.push_back(static_cast<std::uint8_t>(id + i));
    return out;
}

}  // namespace velmora::dispatcher::testing
