/*
 * Asks the HSM for random bytes in two halves: one function builds the request packet, the other
 * turns the answer into a byte vector. Nothing is stored between them, so the caller must hand the
 * same count to both.
 */
#include "codec/random_commands.hpp"

#include <fmt/format.h>

#include "codec/command_support.hpp"
#include "codec/mgmt_support.hpp"
#include "marshaling/requests/tombstone_random_requests.hpp"

namespace velmora::codec {

std::expected<marshaling::HsmRequest, codec::CreateGenerateRandomRequestError> create_generate_random_request(
    std::uint32_t session_handle, std::uint16_t count) {
    using Kind = codec::CreateGenerateRandomRequestErrorKind;
    // A count of 0 is not refused here: the builder then gets an empty area and length 0.
    std::vector<std::uint8_t> area(count, 0);
    auto r = marshaling::invoke_request_builder([&](marshaling::AssembledRequest& out) {
        return marshaling::build_generate_random_request(
            {.session_handle = session_handle, .output = area, .length = count}, out);
    });
    if (r) return std::move(*r);
    auto& e = r.error();
    // Logged before the error is moved into the result below.
    mgmt::log_ffi_error(kRandomLogTarget, e);
    // An unhandled return code survives as text only; other errors are boxed whole.
    if (mgmt::is_unhandled_rc(e)) {
        return std::unexpected(codec::CreateGenerateRandomRequestError(
            Kind::FfiUnhandledRc, {core::Field::text(fmt::format("quenfd_api Return Code: {}", e.code()))}));
    }
    return std::unexpected(mgmt::wrapping<codec::CreateGenerateRandomRequestError>(Kind::Internal, std::move(e)));
}

std::expected<std::vector<std::uint8_t>, GenerateRandomResponseError> process_generate_random_response(
    marshaling::HsmResponse response, std::uint16_t requested) {
    using Kind = GenerateRandomResponseErrorKind;
    // The status goes first, since a refusal with an empty payload would otherwise be reported as
    // a length mismatch.
    if (auto status = core::map_firmware_error(response.header.status); !status) {
        return std::unexpected(support::holding<GenerateRandomResponseError>(Kind::FirmwareError, status.error()));
    }
    if (response.payload.size() != requested) {
        return std::unexpected(support::numbered<GenerateRandomResponseError>(Kind::ResponseLengthMismatch, requested,
                                                                             response.payload.size()));
    }
    return std::move(response.payload);
}

}  // namespace velmora::codec
