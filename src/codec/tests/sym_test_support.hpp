#pragma once
// Helpers of the symmetric command tests: answers with a status and payload, and the
// wire view of a made request.

#include <gtest/gtest.h>

#include <string>

#include "codec/tests/answer_support.hpp"
#include "core/attribute.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/requests/tests/buffer_words.hpp"
#include "marshaling/requests/tests/payload_view.hpp"

namespace velmora::codec::testing {

using marshaling::Bytes;
using marshaling::testing::be;
using marshaling::testing::PayloadView;
using marshaling::testing::view_payload;
using Lens = std::vector<std::size_t>;
using Words = std::vector<std::uint16_t>;


inline Bytes payload_of(const marshaling::RequestPacket& r) { return Bytes(r.payload().begin(), r.payload().end()); }
inline PayloadView view_of(const marshaling::RequestPacket& r) { return view_payload(payload_of(r)); }

// Output words of a made request, from its buffer descriptors.
inline Words out_words_of(const marshaling::RequestPacket& r) {
    marshaling::AssembledRequest a;
    a.payload = payload_of(r);
    return marshaling::testing::buffer_words(a).out;
}

inline Bytes counting(std::size_t n, std::uint8_t start = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
    return b;
}

inline Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// An AES secret-key template for unwrapping and derivation.
inline std::vector<core::Attribute> aes_key_attributes(std::uint64_t size = 32) {
    using T = core::AttributeTag;
    return {core::Attribute::of<T::ObjectClass>(core::ObjectClass::SecretKey),
            core::Attribute::of<T::KeyType>(core::KeyType::Aes), core::Attribute::of<T::Size>(size),
            core::Attribute::of<T::Token>(false), core::Attribute::of<T::Sensitive>(true),
            core::Attribute::of<T::Encrypt>(true), core::Attribute::of<T::Decrypt>(true)};
}

}  // namespace velmora::codec::testing
