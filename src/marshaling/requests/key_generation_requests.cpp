/*
 * Lays out management requests that make an HSM generate keys from attribute templates. The two
 * key-pair builders differ in how they find the mechanism, by a given kind or by the key type
 * inside the public template, and then share generate_key_pair_core, which writes the record and
 * orders the inputs. The symmetric builder follows the same pattern with a shorter record and a
 * single template. Templates are validated before a descriptor is built, because the attribute
 * count that validation returns goes into the prefix sent ahead of each template.
 */
#include "marshaling/requests/key_generation_requests.hpp"

#include <array>
#include <vector>

#include "marshaling/byte_order.hpp"
#include "marshaling/requests/mgmt_fields.hpp"
#include "marshaling/requests/object_search_requests.hpp"
#include "marshaling/template_validation.hpp"

namespace velmora::marshaling {

namespace {

using mgmt_fields::management_descriptor;
using mgmt_fields::kRecordAccess;
using mgmt_fields::set_totals_and_params;

// Upper 16 bits of the length of a template together with its prefix. It is zero while that sum
// stays below 65536; a sum of 0x12345 gives 1.
std::uint16_t high_half(std::size_t template_length) noexcept {
    return static_cast<std::uint16_t>((template_length + kTemplatePrefixSize) >> 16);
}

// The value of the first entry of `type`, walking the entries from the start; nothing
// when the walk reaches the end first.
std::optional<std::span<const std::uint8_t>> find_entry(std::span<const std::uint8_t> t, std::uint32_t type) {
    // Each entry is a big-endian type, a big-endian length and then the value. The offset never
    // passes the end of the template, so the subtractions below cannot wrap.
    std::size_t off = 0;
    while (t.size() - off >= 8) {
        const auto entry_type = get_be<std::uint32_t>(t, off);
        const std::size_t len = get_be<std::uint32_t>(t, off + 4);
        // Comparing against the bytes that remain avoids adding an unchecked length to the offset.
        // An entry that claims more than is left ends the search, even when its type matches.
        if (t.size() - off - 8 < len) return std::nullopt;
        // The result is a view into the template, not a copy, so it is valid only as long as the
        // caller's bytes are. With duplicate types the first entry wins.
        if (entry_type == type) return t.subspan(off + 8, len);
        // A value of 4 bytes at offset 0 puts the next entry at offset 12.
        off += 8 + len;
    }
    return std::nullopt;
}

// Reads an attribute stored as decimal text. A missing entry and a value that does not parse give
// the same empty result, so callers cannot tell the two apart.
std::optional<std::uint32_t> entry_number(std::span<const std::uint8_t> t, std::uint32_t type) {
    const auto value = find_entry(t, type);
    if (!value) return std::nullopt;
    const auto n = parse_decimal_text(*value);
    if (!n) return std::nullopt;
    return *n;
}

// The mechanism is already resolved and both counts must come from validating the templates beside
// them: the core checks for empty templates but does not count entries again.
struct PairArgs {
    std::uint32_t mechanism;
    std::span<const std::uint8_t> pub;
    std::uint32_t pub_count;
    std::span<const std::uint8_t> priv;
    std::uint32_t priv_count;
    std::optional<ExtraOutput> output_a;
    bool extra_area;
};

BuildResult generate_key_pair_core(std::uint32_t session_handle, const PairArgs& a, AssembledRequest& result) {
    if (a.pub.empty() || a.priv.empty()) return std::unexpected(rc::kInvalidArguments);
    RequestDescriptor d = management_descriptor(kOpGenerateKeyPair, session_handle);
    // Key-pair generation gets its own timeout; the symmetric builder keeps the one its descriptor
    // starts with.
    d.timeout = kTimeoutKeyPairGeneration;
    std::array<std::uint8_t, kKeyPairRecordSize> rec{};
    // This word announces the optional output added further down, so both must depend on the same
    // condition. Bytes 4 to 11 of the record stay zero.
    put_be<std::uint32_t>(rec, 0, a.output_a ? 1u : 0u);
    put_be<std::uint32_t>(rec, 12, d.session);
    put_be<std::uint32_t>(rec, 16, kRecordAccess);
    put_be<std::uint32_t>(rec, 20, a.mechanism);
    // The last four bytes carry the upper length halves, public then private, and fill the record
    // to its 28 bytes.
    put_be<std::uint16_t>(rec, 24, high_half(a.pub.size()));
    put_be<std::uint16_t>(rec, 26, high_half(a.priv.size()));
    const auto pub_prefix = template_prefix(a.pub_count, static_cast<std::uint32_t>(a.pub.size()));
    const auto priv_prefix = template_prefix(a.priv_count, static_cast<std::uint32_t>(a.priv.size()));
    d.add_input(rec);
    // Each prefix directly precedes its own template, and the public pair goes before the private
    // one.
    d.add_input(pub_prefix);
    d.add_input(a.pub);
    d.add_input(priv_prefix);
    d.add_input(a.priv);
    d.add_output(static_cast<std::uint32_t>(kKeyPairResponseSize));
    if (a.output_a) d.add_output(a.output_a->length);
    if (a.extra_area) {
        d.add_output(static_cast<std::uint32_t>(kKeyPairExtraOutputSize));
        // The extra area is signalled in the descriptor's flag and not in the record, unlike
        // output_a.
        d.flag = 1;
    }
    set_totals_and_params(d);
    return build_result(assemble_request(d, 0, 0, result));
}

}  // namespace

std::optional<std::uint32_t> key_pair_mechanism_of_kind(std::uint32_t kind) noexcept {
    switch (kind) {
        case 0: return 0x0A;
        case 1: return 0x10;
        case 3: return 0x1040;
        default: return std::nullopt;
    }
}

std::optional<std::uint32_t> key_pair_mechanism_of_key_type(std::uint32_t key_type) noexcept {
    switch (key_type) {
        case 48: return 0x1060;
        case 49: return 0x1061;
        case 50: return 0x1062;
        // Types 0, 1 and 3 share their numbers with the kinds, so they resolve there; 2 has no
        // mechanism in either function and yields nothing.
        default: return key_pair_mechanism_of_kind(key_type);
    }
}

std::uint32_t symmetric_key_mechanism(std::uint32_t key_type) noexcept {
    switch (key_type) {
        case 16: return 0x350;
        case 18: return 0x110;
        case 21: return 0x131;
        case 31: return 0x1080;
        default: return 0;
    }
}

BuildResult build_generate_key_pair_by_kind_request(const GenerateKeyPairByKindArgs& args, AssembledRequest& result) {
    const auto pub_count = validate_template(args.public_template, kTemplateModeGenerate);
    const auto priv_count = validate_template(args.private_template, kTemplateModeGenerate);
    if (!pub_count || !priv_count) return std::unexpected(rc::kInvalidArguments);
    const auto mechanism = key_pair_mechanism_of_kind(args.key_kind);
    if (!mechanism) return std::unexpected(rc::kInvalidArguments);
    // This route never asks for the fixed extra area, while the template route never passes an
    // ExtraOutput.
    return generate_key_pair_core(args.session_handle,
                                  PairArgs{*mechanism, args.public_template, *pub_count, args.private_template,
                                           *priv_count, args.extra_output, false},
                                  result);
}

BuildResult build_generate_key_pair_from_template_request(const GenerateKeyPairFromTemplateArgs& args,
                                                          AssembledRequest& result) {
    // Comparing the optional with a number also rejects a template whose class is missing or
    // unreadable, since an empty optional equals no value. The search may run before
    // validate_template because find_entry does its own bounds checks.
    if (entry_number(args.public_template, attr::kClass) != 2u) return std::unexpected(rc::kInvalidArguments);
    if (entry_number(args.private_template, attr::kClass) != 3u) return std::unexpected(rc::kInvalidArguments);
    const auto pub_count = validate_template(args.public_template, kTemplateModeGenerate);
    const auto priv_count = validate_template(args.private_template, kTemplateModeGenerate);
    if (!pub_count || !priv_count) return std::unexpected(rc::kInvalidArguments);
    // Only the public template's key type is consulted; the private one is not compared with it
    // here.
    const auto key_type = entry_number(args.public_template, attr::kKeyType);
    if (!key_type) return std::unexpected(rc::kInvalidArguments);
    const auto mechanism = key_pair_mechanism_of_key_type(*key_type);
    if (!mechanism) return std::unexpected(rc::kInvalidArguments);
    return generate_key_pair_core(args.session_handle,
                                  PairArgs{*mechanism, args.public_template, *pub_count, args.private_template,
                                           *priv_count, std::nullopt, args.with_extra_area},
                                  result);
}

BuildResult build_generate_symmetric_key_request(const GenerateSymmetricKeyArgs& args, AssembledRequest& result) {
    const auto count = validate_template(args.key_template, kTemplateModeGenerate);
    if (!count || args.key_template.empty()) return std::unexpected(rc::kInvalidArguments);
    RequestDescriptor d = management_descriptor(kOpGenerateSymmetricKey, args.session_handle);
    std::array<std::uint8_t, kSymmetricKeyRecordSize> rec{};
    put_be<std::uint32_t>(rec, 0, args.extra_output ? 1u : 0u);
    put_be<std::uint32_t>(rec, 12, d.session);
    put_be<std::uint32_t>(rec, 16, kRecordAccess);
    // An unknown key type does not fail here: the mechanism word is then 0 and the request is
    // still built.
    put_be<std::uint32_t>(rec, 20, symmetric_key_mechanism(args.key_type));
    // The record ends after the mechanism, so the upper length halves of the key-pair record have
    // no counterpart here.
    const auto prefix = template_prefix(*count, static_cast<std::uint32_t>(args.key_template.size()));
    d.add_input(rec);
    d.add_input(prefix);
    d.add_input(args.key_template);
    d.add_output(static_cast<std::uint32_t>(kKeyHandleResponseSize));
    if (args.extra_output) d.add_output(args.extra_output->length);
    set_totals_and_params(d);
    return build_result(assemble_request(d, 0, 0, result));
}

}  // namespace velmora::marshaling
