/*
 * Builds the requests that list and set partition policy and that get, delete and store trust
 * anchors. Each builder checks its arguments, fills a descriptor with inputs and outputs in wire
 * order, sets the totals once the last buffer is in, and assembles. The anchor builders share
 * anchor_descriptor for class and type, and AnchorParams for the slot inputs that only type 128
 * sends.
 */
#include "marshaling/requests/policy_requests.hpp"

#include <algorithm>
#include <array>

#include "marshaling/byte_order.hpp"
#include "marshaling/requests/mgmt_fields.hpp"

namespace velmora::marshaling {

using namespace mgmt_fields;

namespace {

// Matched as whole values, not as a mask: 6 is refused although 2 and 4 are listed, and so is 256.
constexpr std::array<std::uint32_t, 10> kGetAnchorTypes = {1, 2, 4, 8, 16, 32, 64, 128, 512, 1024};
// Types 1, 16, 512 and 1024 can be fetched but not stored.
constexpr std::array<std::uint32_t, 6> kStoreAnchorTypes = {2, 4, 8, 32, 64, 128};
constexpr std::uint8_t kFlagRefused = 2;
constexpr std::size_t kAnchorSmallOutput = 4;

bool one_of(std::span<const std::uint32_t> set, std::uint32_t v) noexcept {
    return std::find(set.begin(), set.end(), v) != set.end();
}

// The two inputs that open a type-128 anchor command: block length 8, then {slot, second}.
struct AnchorParams {
    // The size of `block` as a big-endian 32-bit number; the two must change together.
    std::array<std::uint8_t, 4> length{0, 0, 0, 8};
    std::array<std::uint8_t, 8> block{};
    // Get and delete pass 0 as `second`, store passes the version. Slot 1 with version 3 gives 00
    // 00 00 01 00 00 00 03.
    AnchorParams(std::uint32_t slot, std::uint32_t second) noexcept {
        put_be<std::uint32_t>(block, 0, slot);
        put_be<std::uint32_t>(block, 4, second);
    }
};

RequestDescriptor anchor_descriptor(std::uint16_t opcode, std::uint32_t session_handle, std::uint32_t anchor_type) {
    RequestDescriptor d = management_descriptor(opcode, session_handle);
    d.cls = kClassTrustAnchor;
    // Narrowing is lossless because callers check the type first, and the largest accepted one is
    // 1024.
    d.param_b = static_cast<std::uint16_t>(anchor_type);
    return d;
}

}  // namespace

BuildResult build_list_policy_request(const ListPolicyArgs& args, AssembledRequest& result) {
    RequestDescriptor d = management_descriptor(kOpListPolicy, args.session_handle);
    d.add_output(kListPolicyHeadSize);
    if (args.area) {
        // The area must be attached before add_output moves on to the next output, so that area
        // and size share an index.
        d.out_bufs[d.out_count] = *args.area;
        d.add_output(args.buffer_size);
    }
    set_totals(d);
    // Needs the totals set just before: a 500-byte buffer plus the head gives 508.
    d.param_b = d.out_total;
    return build_result(assemble_request(d, 0, 0, result));
}

BuildResult build_set_policy_request(const SetPolicyArgs& args, AssembledRequest& result) {
    if (!args.block) return std::unexpected(rc::kInvalidArguments);
    RequestDescriptor d = management_descriptor(kOpSetPolicy, args.session_handle);
    // The first 64 bytes stay zero; the two words written below fill the rest.
    std::array<std::uint8_t, kSetPolicyRecordSize> rec{};
    put_be<std::uint32_t>(rec, 64, args.block->policy);
    put_be<std::uint32_t>(rec, 68, static_cast<std::uint32_t>(args.block->data.size()));
    d.add_input(rec);
    d.add_input(args.block->data);
    set_totals(d);
    return build_result(assemble_request(d, 0, 0, result));
}

BuildResult build_get_trust_anchor_request(const GetTrustAnchorArgs& args, AssembledRequest& result) {
    const auto& [session_handle, anchor_type, certificate_area, area_len, slot, slot_out, flags] = args;
    const BuildResult refused = std::unexpected(rc::kInvalidInputData);
    if (!one_of(kGetAnchorTypes, anchor_type) || slot > kMaxTrustAnchorSlot) return refused;
    const bool flag_refused = (flags & kFlagRefused) != 0;
    // Type 128 never accepts the refused flag; of the others, types 2 and 1024 do. A slot or
    // slot_out given with another type is refused, not ignored.
    if (anchor_type == kAnchorTypeClientAuth) {
        if (slot == 0 || slot_out == nullptr || flag_refused) return refused;
    } else {
        if (slot != 0 || slot_out != nullptr) return refused;
        if (anchor_type != 2 && anchor_type != 1024 && flag_refused) return refused;
    }
    // Tested after type, slot and flags, so a call wrong in both respects gets kInvalidInputData.
    if (!certificate_area || !area_len) return std::unexpected(ReturnCode{0x40000206});

    RequestDescriptor d = anchor_descriptor(kOpGetTrustAnchor, session_handle, anchor_type);
    d.param_a = flags;
    const AnchorParams params(slot, 0);
    // Type 128 asks for an additional 4-byte output first, which moves the certificate from output
    // index 1 to 2. Code that reads the answer has to allow for this.
    if (anchor_type == kAnchorTypeClientAuth) {
        d.add_input(params.length);
        d.add_input(params.block);
        d.add_output(kAnchorSmallOutput);
    }
    d.add_output(kAnchorSmallOutput);
    d.out_bufs[d.out_count] = *certificate_area;
    // A larger area is accepted but only partly requested: 10000 becomes 6980.
    d.add_output(std::min(*area_len, kMaxCertificateArea));
    set_totals(d);
    return build_result(assemble_request(d, 0, 0, result));
}

BuildResult build_delete_trust_anchor_request(const DeleteTrustAnchorArgs& args, AssembledRequest& result) {
    const auto& [session_handle, anchor_type, slot] = args;
    // The type test comes first, so no other anchor type can be deleted through this builder,
    // whatever its slot.
    if (anchor_type != kAnchorTypeClientAuth || slot < 1 || slot > kMaxTrustAnchorSlot)
        return std::unexpected(rc::kInvalidInputData);
    RequestDescriptor d = anchor_descriptor(kOpDeleteTrustAnchor, session_handle, anchor_type);
    const AnchorParams params(slot, 0);
    d.add_input(params.length);
    d.add_input(params.block);
    set_totals(d);
    return build_result(assemble_request(d, 0, 0, result));
}

BuildResult build_store_trust_anchor_request(const StoreTrustAnchorArgs& args, AssembledRequest& result) {
    const auto& [session_handle, anchor_type, certificate, slot, version] = args;
    const BuildResult refused = std::unexpected(rc::kInvalidInputData);
    if (!one_of(kStoreAnchorTypes, anchor_type) || slot > kMaxTrustAnchorSlot) return refused;
    const bool client_auth = anchor_type == kAnchorTypeClientAuth;
    // For type 128, zero means that slot or version was left out. For the other types anything but
    // zero is refused, since neither value would be sent.
    if (client_auth && (slot == 0 || version == 0)) return refused;
    if (!client_auth && (slot != 0 || version != 0)) return refused;

    RequestDescriptor d = anchor_descriptor(kOpStoreTrustAnchor, session_handle, anchor_type);
    const AnchorParams params(slot, version);
    if (client_auth) {
        d.add_input(params.length);
        d.add_input(params.block);
    }
    // The certificate is always the last input, and for types other than 128 the only one.
    d.add_input(certificate);
    set_totals(d);
    return build_result(assemble_request(d, 0, 0, result));
}

}  // namespace velmora::marshaling
