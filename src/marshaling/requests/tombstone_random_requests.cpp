/*
 * Fills a descriptor for each of two commands and passes it with the caller's result to
 * assemble_request. Inputs and outputs go in before set_totals runs.
 */
#include "marshaling/requests/tombstone_random_requests.hpp"

#include <array>

#include "marshaling/byte_order.hpp"
#include "marshaling/request_checks.hpp"
#include "marshaling/requests/mgmt_fields.hpp"

namespace velmora::marshaling {

using namespace mgmt_fields;

BuildResult build_tombstone_object_request(const TombstoneObjectArgs& args, AssembledRequest& result) {
    // The handle is checked before anything is laid out, so a refused one returns its error with
    // result untouched.
    const auto handle = handle_for_27_bit_record(args.key_handle);
    if (!handle) return std::unexpected(handle.error());
    RequestDescriptor d = management_descriptor(kOpTombstoneObject, args.session_handle);
    std::array<std::uint8_t, kObjectRecordSize> rec{};
    put_be<std::uint32_t>(rec, 12, d.session);
    put_be<std::uint64_t>(rec, 24, *handle & kHandle27Mask);
    d.add_input(rec);
    d.add_output(16);
    set_totals(d);
    d.param_a = static_cast<std::uint16_t>(kObjectRecordSize);
    d.param_b = 16;
    return build_result(assemble_request(d, 0, 1, result));
}

BuildResult build_generate_random_request(const GenerateRandomArgs& args, AssembledRequest& result) {
    RequestDescriptor d = management_descriptor(kOpGenerateRandom, args.session_handle);
    d.cls = kClassRandom;
    // Slot 0 belongs to the first output added, so this buffer pairs with the add_output call
    // below that gives its length.
    d.out_bufs[0] = args.output;
    d.add_output(args.length);
    set_totals(d);
    d.param_b = static_cast<std::uint16_t>(args.length);
    return build_result(assemble_request(d, 0, 0, result));
}

}  // namespace velmora::marshaling
