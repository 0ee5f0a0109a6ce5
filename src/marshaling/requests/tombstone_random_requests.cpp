#include "marshaling/requests/tombstone_random_requests.hpp"

#include <array>

#include "marshaling/byte_order.hpp"
#include "marshaling/request_checks.hpp"
#include "marshaling/requests/mgmt_fields.hpp"

namespace velmora::marshaling {

using namespace mgmt_fields;

ReturnCode build_tombstone_object_request(std::uint32_t session_handle, std::uint64_t key_handle,
                                          AssembledRequest& result) {
    const auto handle = handle_for_27_bit_record(key_handle);
    if (!handle) return handle.error();
    RequestDescriptor d = management_descriptor(kOpTombstoneObject, session_handle);
    std::array<std::uint8_t, kObjectRecordSize> rec{};
    put_be<std::uint32_t>(rec, 12, d.session);
    put_be<std::uint64_t>(rec, 24, *handle & kHandle27Mask);
    d.add_input(rec);
    d.add_output(16);
    set_totals(d);
    d.param_a = static_cast<std::uint16_t>(kObjectRecordSize);
    d.param_b = 16;
    return assemble_request(d, 0, 1, result);
}

ReturnCode build_generate_random_request(std::uint32_t session_handle, std::span<std::uint8_t> output,
                                         std::uint32_t length, AssembledRequest& result) {
    RequestDescriptor d = management_descriptor(kOpGenerateRandom, session_handle);
    d.cls = kClassRandom;
    d.out_bufs[0] = output;
    d.add_output(length);
    set_totals(d);
    d.param_b = static_cast<std::uint16_t>(length);
    return assemble_request(d, 0, 0, result);
}

}  // namespace velmora::marshaling
