#include "codec/rsa_secret_answers.hpp"

#include <utility>

#include "codec/command_support.hpp"

namespace velmora::codec {

std::expected<secret_alloc::SecretVec, RsaPkcsResponseError> process_rsa_pkcs_secret_response(
    marshaling::SecretHsmResponse response) {
    using E = RsaPkcsResponseError;
    if (auto status = core::map_firmware_error(response.header.status); !status)
        return std::unexpected(support::holding<E>(E::Kind::FirmwareError, status.error()));
    const auto payload = response.payload.as_slice();
    auto n = marshaling::inner_payload_length(payload);
    if (!n) return std::unexpected(support::caused_by<E>(E::Kind::PayloadProcessing, std::move(n.error())));
    const std::size_t rest = payload.size() - 2;
    if (rest < *n) {
        return std::unexpected(support::caused_by<E>(
            E::Kind::PayloadProcessing,
            marshaling::MarshalingError::with_values(marshaling::MarshalingErrorKind::PayloadLengthInvalid, rest, *n)));
    }
    return secret_alloc::SecretVec::copy_of(payload.subspan(2, *n));
}

}  // namespace velmora::codec
