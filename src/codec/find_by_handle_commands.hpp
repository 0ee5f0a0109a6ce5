#pragma once
// The request that asks one HSM whether it holds an object, by the object's handle.

#include <cstdint>
#include <expected>

#include "codec/command_errors.hpp"
#include "marshaling/marshaling_error.hpp"
#include "marshaling/packet.hpp"

namespace velmora::codec {

// Find objects by handle (0xBF) for any class, key type and token, with room for one
// handle in the answer. Only the low 32 bits of the handle travel.
[[nodiscard]] std::expected<marshaling::HsmRequest, CreateFindObjectsRequestError> create_find_key_by_handle_request(
    std::uint32_t session_handle, std::uint64_t object_handle);

// A builder's outcome as the request above reports it: a failure is logged at error level,
// then an unknown return code keeps its code, anything else is boxed as InternalError.
[[nodiscard]] std::expected<marshaling::HsmRequest, CreateFindObjectsRequestError> find_key_by_handle_request_from(
    std::expected<marshaling::HsmRequest, marshaling::FfiApiCallError> built);

}  // namespace velmora::codec
