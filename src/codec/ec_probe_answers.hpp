#pragma once
// The answers to the sign and verify probes of an EC key (ECDSA) or an Edwards key
// (Ed25519): the HSM runs the operation on nothing, so a key it would use is refused for the
// input's length, and with the sign probe it names the signature's length (twice the prime
// length). InvalidInputData means the key itself is refused, reported as `refused_key`.

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>

#include "codec/asym_support.hpp"
#include "core/return_codes.hpp"
#include "marshaling/packet.hpp"

namespace velmora::codec::asym {

// The prime length of a usable key.
template <class E>
[[nodiscard]] std::expected<std::uint16_t, E> ec_sign_probe_answer(const marshaling::HsmResponse& response,
                                                                   std::string_view log_target,
                                                                   core::FirmwareError refused_key) {
    const auto status = core::map_firmware_error(response.header.status);
    if (status) return std::unexpected(unit<E>(E::Kind::UnexpectedSignSuccess));
    switch (status.error().kind()) {
        case core::FirmwareErrorKind::InvalidLength: {
            platform::log(LogLevel::trace, log_target,
                          "Received invalid length error from firmware. Key can be used for sign.");
            const auto d = marshaling::inner_payload_length(response.payload);
            if (!d) return std::unexpected(caused_by<E>(E::Kind::PayloadProcessing, d.error()));
            if (*d % 2 != 0) return std::unexpected(numbered<E>(E::Kind::OddDoublePrimeLength, *d));
            return static_cast<std::uint16_t>(*d / 2);
        }
        case core::FirmwareErrorKind::InvalidInputData:
            return std::unexpected(holding<E>(E::Kind::FirmwareError, std::move(refused_key)));
        default: return std::unexpected(holding<E>(E::Kind::FirmwareError, status.error()));
    }
}

// Nothing for a usable key; the HSM may also say so with RET_KEY_OPERATION_SANITY_OK.
template <class E>
[[nodiscard]] std::expected<void, E> ec_verify_probe_answer(const marshaling::HsmResponse& response,
                                                            std::string_view log_target,
                                                            core::FirmwareError refused_key) {
    if (core::ret_code_from_u32(response.header.status) == core::RetCode::RET_KEY_OPERATION_SANITY_OK) {
        platform::log(LogLevel::trace, log_target,
                      "Received RET_KEY_OPERATION_SANITY_OK. Key can be used for EC verify");
        return {};
    }
    const auto status = core::map_firmware_error(response.header.status);
    if (status) return std::unexpected(unit<E>(E::Kind::UnexpectedVerifySuccess));
    switch (status.error().kind()) {
        case core::FirmwareErrorKind::InvalidLength:
            platform::log(LogLevel::trace, log_target,
                          "Received invalid length error from firmware. Key can be used for EC verify");
            return {};
        case core::FirmwareErrorKind::InvalidInputData:
            return std::unexpected(holding<E>(E::Kind::FirmwareError, std::move(refused_key)));
        default: return std::unexpected(holding<E>(E::Kind::FirmwareError, status.error()));
    }
}

}  // namespace velmora::codec::asym
