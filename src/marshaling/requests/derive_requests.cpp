/*
 * Turns a derive record and the new key's template into one wire request. The front checks that
 * both are given and copies the record into DeriveParameters; the core refuses bad combinations
 * and sizes before the result is touched. It then fills a parameter block, whose final length goes
 * into the derivation record, and hands record, block and template to the assembler. The template
 * scan at the end stands apart from the builders and only reads attribute entries.
 */
#include "marshaling/requests/derive_requests.hpp"

#include <array>
#include <vector>

#include "marshaling/template_validation.hpp"

namespace velmora::marshaling {

using namespace crypto_fields;

namespace {

constexpr std::uint64_t kRefusedCounterWidth = 64;
constexpr std::uint64_t kMaxCmacInputs = 8192;
constexpr std::uint64_t kMaxBlockAndTemplate = 8856;
// Matches the fixed parts of the input: the 40-byte record, the 32-byte block header, the 12-byte
// info word entry and the 12-byte template record, 96 in all.
constexpr std::uint64_t kBlockOverhead = 96;
constexpr std::size_t kEntryHeader = 8;

std::size_t present_length(const OptDeriveBytes& b) noexcept { return b ? b->size() : 0; }

void append_entry(std::vector<std::uint8_t>& block, std::uint32_t type, std::span<const std::uint8_t> value) {
    append_be<std::uint32_t>(block, type);
    append_be<std::uint32_t>(block, static_cast<std::uint32_t>(value.size()));
    block.insert(block.end(), value.begin(), value.end());
}

// Missing and empty values both leave no entry. For an empty fixed input, the info word entry
// alone still shows that one was given.
void append_if_not_empty(std::vector<std::uint8_t>& block, std::uint32_t type, const OptDeriveBytes& value) {
    if (value && !value->empty()) append_entry(block, type, *value);
}

}  // namespace

BuildResult derive_key_core(const DeriveParameters& p, AssembledRequest& result) {
    // A label or context counts as soon as it is given, even with no bytes in it.
    if (p.fixed_input && (p.label || p.context || p.dkm_width != 0)) return build_result(rc::kInvalidArguments);
    std::vector<std::uint8_t> block;
    block.reserve(kDeriveBlockCapacity);
    if (p.counter_width == kRefusedCounterWidth) return build_result(rc::kBadArgument);

    if (p.mechanism == kPrfAesCmac &&
        std::uint64_t{present_length(p.fixed_input)} + present_length(p.label) + present_length(p.context) >
            kMaxCmacInputs)
        return build_result(rc::kInvalidArguments);
    // The bound also keeps the block within its reserved capacity. The info word entry is counted
    // even when no fixed input is given, so such a request meets the limit 12 bytes early.
    std::uint64_t needed = p.tmpl.size() + kBlockOverhead;
    for (const auto* entry : {&p.fixed_input, &p.label, &p.context, &p.public_data}) {
        if (*entry && !(*entry)->empty()) needed += kEntryHeader + (*entry)->size();
    }
    if (needed > kMaxBlockAndTemplate) return build_result(rc::kInvalidArguments);

    block.resize(kDeriveBlockHeaderSize, 0);
    block[0] = 1;
    put_be<std::uint64_t>(block, 8, p.counter_width);
    put_be<std::uint32_t>(block, 16, p.kdf_variant);
    block[20] = 1;
    put_be<std::uint64_t>(block, 24, p.dkm_width);
    if (p.fixed_input) {
        std::array<std::uint8_t, 4> word{};
        put_be<std::uint32_t>(word, 0, p.fixed_info_word);
        append_entry(block, derive_entry::kFixedInfoWord, word);
    }
    append_if_not_empty(block, derive_entry::kFixedInput, p.fixed_input);
    append_if_not_empty(block, derive_entry::kLabel, p.label);
    append_if_not_empty(block, derive_entry::kContext, p.context);
    append_if_not_empty(block, derive_entry::kPublicData, p.public_data);

    RequestDescriptor d;
    d.opcode = kOpDeriveKey;
    d.cls = kClassManagement;
    d.timeout = kTimeoutManagement;
    d.session = p.session_handle & kSessionHandleMask;
    d.param_e = p.base_key;
    std::array<std::uint8_t, kDerivationRecordSize> rec{};
    put_be<std::uint32_t>(rec, 12, d.session);
    put_be<std::uint32_t>(rec, 20, p.mechanism);
    put_be<std::uint64_t>(rec, 24, p.base_key);
    // Taken only now, because each entry appended above lengthens the block.
    put_be<std::uint32_t>(rec, 32, static_cast<std::uint32_t>(block.size()));
    std::array<std::uint8_t, 12> tmpl_rec{};
    put_be<std::uint32_t>(tmpl_rec, 4, p.attribute_count);
    // The length covers this 12-byte record as well: a 100-byte template gives 112.
    put_be<std::uint32_t>(tmpl_rec, 8, static_cast<std::uint32_t>(p.tmpl.size() + 12));
    d.add_input(rec);
    d.add_input(block);
    d.add_input(tmpl_rec);
    d.add_input(p.tmpl);
    d.add_output(24);
    d.in_total = static_cast<std::uint16_t>(input_total(d));
    d.out_total = static_cast<std::uint16_t>(output_total(d));
    d.param_a = d.in_total;
    d.param_b = d.out_total;
    return build_result(assemble_request(d, 0, 0, result));
}

BuildResult build_derive_key_request(const DeriveKeyArgs& args, AssembledRequest& result) {
    // A template that is given but empty passes.
    if (args.record == nullptr || !args.tmpl) return build_result(rc::kInvalidArguments);
    const DeriveKeyRecord& record = *args.record;
    DeriveParameters p;
    p.session_handle = record.session_handle;
    p.base_key = record.base_key;
    p.counter_width = record.counter_width;
    p.dkm_width = record.dkm_width;
    p.kdf_variant = record.kdf_variant;
    p.mechanism = record.mechanism;
    p.label = record.label;
    p.context = record.context;
    p.fixed_input = record.fixed_input;
    p.fixed_info_word = record.fixed_info_word;
    p.public_data = record.public_data;
    p.tmpl = *args.tmpl;
    p.attribute_count = args.attribute_count;
    return derive_key_core(p, result);
}

// The first entry of type 1 decides: the text "1" gives true, a value running past the end gives
// false. A cut-off entry of another type, or fewer than 8 trailing bytes, ends the scan with true.
bool template_marks_token_object(std::span<const std::uint8_t> tmpl) noexcept {
    std::size_t off = 0;
    while (off + kEntryHeader <= tmpl.size()) {
        const auto type = get_be<std::uint32_t>(tmpl, off);
        const auto len = get_be<std::uint32_t>(tmpl, off + 4);
        const std::size_t value_off = off + kEntryHeader;
        if (type == 1) {
            // The loop condition keeps value_off within the template, so this subtraction cannot
            // wrap.
            if (len > tmpl.size() - value_off) return false;
            const auto n = parse_decimal_text(tmpl.subspan(value_off, len));
            return n && *n == 1;
        }
        if (len > tmpl.size() - value_off) break;
        off = value_off + len;
    }
    return true;
}

}  // namespace velmora::marshaling
