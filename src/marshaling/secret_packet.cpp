#include "marshaling/secret_packet.hpp"

namespace velmora::marshaling {

std::expected<SecretHsmRequest, MarshalingError> new_secret_hsm_request(const MessageHeader& h, Bytes ext,
                                                                        secret_alloc::SecretVec payload) {
    SecretHsmRequest req(h, std::move(ext), std::move(payload));
    if (auto r = req.update_in_len(); !r) return std::unexpected(internal_error(std::move(r.error())));
    return req;
}

SecretHsmResponse to_secret_response(HsmResponse r) {
    return SecretHsmResponse{r.header, secret_alloc::SecretVec::from_vec(std::move(r.payload))};
}

}  // namespace velmora::marshaling
