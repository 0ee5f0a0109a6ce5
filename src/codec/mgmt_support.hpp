#pragma once
// Small helpers the management command makers and parsers share: running a request
// builder and wrapping its failure, fixed-size answer records, decoding failures.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>

#include "codec/command_support.hpp"
#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "marshaling/marshaling_error.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/request_builder.hpp"
#include "platform/log.hpp"
#include "utils/conversion.hpp"
#include "utils/element.hpp"

namespace velmora::codec::mgmt {

using namespace support;  // NOLINT(google-build-using-namespace): one vocabulary for all makers

// An error whose variant carries the builder wrapper's error, reported as its cause.
template <class E>
[[nodiscard]] E wrapping(typename E::Kind kind, marshaling::FfiApiCallError error) {
    return E(kind, {core::Field::cause(core::InnerErrorBox(std::move(error)))});
}
template <class E>
[[nodiscard]] E with_number(typename E::Kind kind, std::uint64_t n) {
    return E(kind, {core::Field::number(n)});
}

// Runs a builder; a failure is logged and wrapped whole in the error's `internal` variant.
template <class E, marshaling::BuilderCall F>
[[nodiscard]] std::expected<marshaling::HsmRequest, E> build_wrapped(std::string_view target,
                                                                    typename E::Kind internal, F&& call) {
    auto r = marshaling::invoke_request_builder(std::forward<F>(call));
    if (!r) {
        log_ffi_error(target, r.error());
        return std::unexpected(wrapping<E>(internal, std::move(r.error())));
    }
    return std::move(*r);
}

// The same for a request whose payload is secret (token data, signatures), laid out in
// secret memory.
template <class E, marshaling::BuilderCall F>
[[nodiscard]] std::expected<marshaling::SecretHsmRequest, E> build_secret_wrapped(std::string_view target,
                                                                                 typename E::Kind internal, F&& call) {
    auto r = marshaling::invoke_secret_request_builder(std::forward<F>(call));
    if (!r) {
        log_ffi_error(target, r.error());
        return std::unexpected(wrapping<E>(internal, std::move(r.error())));
    }
    return std::move(*r);
}

// A decoding failure of an answer: logged, HsmResponseProcessing.
[[nodiscard]] inline core::FirmwareError decoding_failure(const utils::ConversionError& e) {
    return core::firmware_error_from_decoding(e);
}

// The payload as one record of exactly N bytes (the element reader's checks and log).
template <std::size_t N>
[[nodiscard]] std::expected<std::array<std::uint8_t, N>, utils::ConversionError> record_of(
    std::span<const std::uint8_t> payload) {
    return utils::element_copy_from_bytes<std::array<std::uint8_t, N>>(payload);
}

[[nodiscard]] inline std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t off) noexcept {
    return (std::uint32_t{b[off]} << 24) | (std::uint32_t{b[off + 1]} << 16) | (std::uint32_t{b[off + 2]} << 8) |
           std::uint32_t{b[off + 3]};
}

// A request the codec lays out itself: an all-zero header but for the message type, the
// server flag and in_len; no extended header.
[[nodiscard]] inline marshaling::HsmRequest own_request(std::uint8_t msg_type, std::uint8_t srv_flag,
                                                        marshaling::Bytes payload) {
    marshaling::MessageHeader h{};
    h.msg_type = msg_type;
    h.srv_flag = srv_flag;
    h.in_len = static_cast<std::uint16_t>(payload.size());
    return marshaling::HsmRequest(h, {}, std::move(payload));
}

}  // namespace velmora::codec::mgmt
