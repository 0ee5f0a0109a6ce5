/*
 * Builds the point multiplication command and splits its answer into two halves. The maker turns
 * the curve into the command's own number, sizes the two receive areas from it and passes
 * everything to the marshaling builder, whose failures are sorted into unhandled return codes and
 * the rest. Both answer readers share one check of status and length, then cut the payload in the
 * middle; they differ in the kind of memory the halves are copied to.
 */
#include "codec/ec_point_mult_commands.hpp"

#include "codec/asym_support.hpp"
#include "marshaling/requests/asym_fields.hpp"
#include "marshaling/requests/ec_point_mult_requests.hpp"

namespace velmora::codec {

using asym::LogLevel;
using marshaling::AssembledRequest;
using marshaling::Bytes;
using marshaling::HsmRequest;
using marshaling::HsmResponse;
using platform::log;
namespace ma = marshaling::asym;

namespace {

using support::present;

}  // namespace

// These numbers are not the OpenSSL ones: Prime256v1 is 2 here and 415 there, so the two must not
// be mixed.
std::uint32_t vendor_curve_id(CurveId curve) noexcept {
    switch (curve) {
        case CurveId::Prime192v1: return 0;
        case CurveId::Prime256v1: return 2;
        case CurveId::Secp256k1: return 34;
        case CurveId::Secp224r1: return 1;
        case CurveId::Secp384r1: return 3;
        case CurveId::Secp521r1: return 4;
        case CurveId::Ed25519: return 258;
    }
    // Reached only by a value that is no enumerator. Without a default label in the switch,
    // compilers can warn when a new curve has no case.
    return 0xFFFFFFFF;
}

std::expected<HsmRequest, EcPointMultRequestError> create_ec_point_mult_request(std::uint32_t session_handle,
                                                                               std::uint64_t key_handle, CurveId curve,
                                                                               Bytes single,
                                                                               std::pair<Bytes, Bytes> pair) {
    using E = EcPointMultRequestError;
    const std::uint32_t id = vendor_curve_id(curve);
    // Each area holds one coordinate rounded up to a multiple of 8, so 66 bytes would take 72. A
    // curve number without a known size gives empty areas.
    const std::size_t area = ma::pad8(marshaling::ec_coordinate_size(id).value_or(0));
    // Both areas are locals that live only as long as this function; they describe where output
    // would go, and the real result is read from the answer's payload.
    Bytes first(area);
    Bytes second(area);
    auto r = marshaling::invoke_request_builder([&](AssembledRequest& a) {
        return marshaling::ec_point_mult_request({.session_handle = session_handle,
                                                  .curve_type = id,
                                                  .value_a = present(single),
                                                  .key_handle = key_handle,
                                                  .x = present(pair.first),
                                                  .y = present(pair.second),
                                                  .first_receive = ma::OptOutput(first),
                                                  .second_receive = ma::OptOutput(second)},
                                                 a);
    });
    if (r) return std::move(*r);
    // An unhandled return code is logged and kept as a bare number, while any other builder error
    // is wrapped whole as the cause of Internal.
    if (asym::is_unhandled_rc(r.error())) {
        asym::log_ffi_error(kEcPointMultLogTarget, r.error());
        return std::unexpected(asym::numbered<E>(E::Kind::FfiUnhandledRc, r.error().code()));
    }
    return std::unexpected(asym::caused_by<E>(E::Kind::Internal, std::move(r.error())));
}

namespace {

// The status, then a payload of two equal non-empty halves.
std::expected<void, EcPointMultResponseError> check_point_mult_answer(std::uint32_t status, std::size_t n) {
    using E = EcPointMultResponseError;
    // The status comes first, so the length of a failed answer is never judged and the firmware
    // error is what the caller sees.
    if (auto mapped = core::map_firmware_error(status); !mapped)
        return std::unexpected(asym::holding<E>(E::Kind::Firmware, mapped.error()));
    log(LogLevel::trace, kEcPointMultLogTarget,
        "Successfully verified Point Multiplication response packet. Payload length: {}", n);
    // Zero is even and would pass the next test, giving two empty halves as a result.
    if (n == 0) return std::unexpected(asym::texted<E>(E::Kind::PayloadProcessing, "Expected a non-empty EC point."));
    if (n % 2 != 0)
        return std::unexpected(asym::texted<E>(E::Kind::PayloadProcessing, "Expected payload length to be divisible by 2."));
    return {};
}

}  // namespace

std::expected<std::pair<Bytes, Bytes>, EcPointMultResponseError> process_ec_point_mult_response(HsmResponse response) {
    const Bytes payload = std::move(response.payload);
    const std::size_t n = payload.size();
    if (auto checked = check_point_mult_answer(response.header.status, n); !checked)
        return std::unexpected(std::move(checked.error()));
    // A 64-byte payload is cut into bytes 0 to 31 and 32 to 63. The length was found even, so no
    // byte is lost.
    const auto half = static_cast<std::ptrdiff_t>(n / 2);
    return std::pair<Bytes, Bytes>{Bytes(payload.begin(), payload.begin() + half), Bytes(payload.begin() + half, payload.end())};
}

std::expected<std::pair<secret_alloc::SecretVec, secret_alloc::SecretVec>, EcPointMultResponseError>
process_ec_point_mult_secret_response(marshaling::SecretHsmResponse response) {
    // This only views the response, which is a by-value parameter and so outlives the copies made
    // at the end. The halves go straight from there into SecretVec and never pass through an
    // ordinary Bytes buffer.
    const auto payload = response.payload.as_slice();
    if (auto checked = check_point_mult_answer(response.header.status, payload.size()); !checked)
        return std::unexpected(std::move(checked.error()));
    const std::size_t half = payload.size() / 2;
    return std::pair{secret_alloc::SecretVec::copy_of(payload.first(half)), secret_alloc::SecretVec::copy_of(payload.subspan(half))};
}

}  // namespace velmora::codec
