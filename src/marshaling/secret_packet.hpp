#pragma once
// Requests and responses whose payload is secret material, held in SecretVec.

#include <cstdint>
#include <expected>
#include <span>

#include "marshaling/packet.hpp"
#include "secret_alloc/secret_vec.hpp"

namespace velmora::marshaling {

class SecretHsmRequest final : public RequestPacket {
public:
    SecretHsmRequest(const MessageHeader& h, Bytes ext, secret_alloc::SecretVec payload)
        : header_(h), extended_header_slice_(std::move(ext)), payload_(std::move(payload)) {}

    [[nodiscard]] const MessageHeader& header() const noexcept override { return header_; }
    [[nodiscard]] MessageHeader& header_mut() noexcept override { return header_; }
    [[nodiscard]] std::span<const std::uint8_t> extended_header() const noexcept override {
        return extended_header_slice_;
    }
    [[nodiscard]] std::span<const std::uint8_t> payload() const noexcept override { return payload_.as_slice(); }
    [[nodiscard]] Bytes& extended_header_mut() noexcept { return extended_header_slice_; }
    [[nodiscard]] secret_alloc::SecretVec& secret_payload() noexcept { return payload_; }

private:
    MessageHeader header_{};
    Bytes extended_header_slice_;
    secret_alloc::SecretVec payload_;
};

struct SecretHsmResponse {
    MessageHeader header{};
    secret_alloc::SecretVec payload;
};

// As new_hsm_request; on failure the secret payload is wiped with the parts.
[[nodiscard]] std::expected<SecretHsmRequest, MarshalingError> new_secret_hsm_request(const MessageHeader& h,
                                                                                      Bytes ext,
                                                                                      secret_alloc::SecretVec payload);

// Moves the payload into secret storage (the plain buffer is wiped and released).
[[nodiscard]] SecretHsmResponse to_secret_response(HsmResponse r);

}  // namespace velmora::marshaling
