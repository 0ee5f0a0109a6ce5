/*
 * Turns three kinds of handle search into assembled requests. Both find builders end in
 * find_objects_core, which sends a 20-byte record, a 12-byte prefix and the template: one passes
 * on a caller's template after validating it, the other has build_search_template write one
 * through EntryWriter. Find all keys sends the record alone. Every path creates the descriptor
 * before the record, because the record carries the session as the descriptor holds it. Refusals
 * are returned before assemble_request runs.
 */
#include "marshaling/requests/object_search_requests.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "marshaling/byte_order.hpp"
#include "marshaling/request_checks.hpp"
#include "marshaling/requests/mgmt_fields.hpp"
#include "marshaling/template_validation.hpp"

namespace velmora::marshaling {

namespace {

using mgmt_fields::management_descriptor;
using mgmt_fields::set_totals_and_params;

// Half of kMaxTemplateLength, so a template built here passes the size checks of
// find_objects_core: 20 + 12 + 4096 = 4128 bytes at most.
constexpr std::size_t kSearchTemplateBlock = 4096;
// In bytes: room for 32 handles of 8 bytes.
constexpr std::uint32_t kEmptyHandleListSize = 256;

// The node value of a search record: the caller's, or bits 24-29 of the masked session.
std::uint32_t node_of(std::uint32_t node_value, std::uint32_t masked_session) noexcept {
    // Zero counts as not given. A masked session of 0x05000001 then yields node 5.
    return node_value != 0 ? node_value : (masked_session >> 24) & 0x3F;
}

// `tmpl` only borrows the template bytes, so their owner must outlive the find_objects_core call.
struct CoreArgs {
    std::uint16_t opcode;
    std::uint32_t node_value;
    std::uint32_t start_value;
    std::span<const std::uint8_t> tmpl;
    std::uint32_t attribute_count;
    std::uint32_t handle_count;
    std::uint64_t op_ctx;
};

ReturnCode find_objects_core(std::uint32_t session_handle, const CoreArgs& a, AssembledRequest& result) {
    // Checked first so that narrowing the size to 32 bits for the prefix loses nothing. The later
    // check also counts record and prefix, which makes 8160 bytes the real template limit.
    if (a.tmpl.size() > kMaxTemplateLength) return rc::kInputTooLong;
    // The handle list length must stay a 32-bit number.
    if (a.handle_count > (0xFFFF'FFFFu - kFindResponseRecordSize) / 8) return rc::kInvalidArguments;
    RequestDescriptor d = management_descriptor(a.opcode, session_handle);

    std::array<std::uint8_t, kSearchRecordSize> record{};
    // Search by handle writes the start value as a 64-bit number, so its low byte lands at offset
    // 7; the plain search writes 32 bits and it lands at offset 3. Swapping the widths would move
    // the value.
    if (a.opcode == kOpFindObjectsByHandle) {
        put_be<std::uint64_t>(record, 0, a.start_value);
    } else {
        put_be<std::uint32_t>(record, 0, a.start_value);
    }
    put_be<std::uint32_t>(record, 12, d.session);
    put_be<std::uint32_t>(record, 16, node_of(a.node_value, d.session));
    const auto prefix = template_prefix(a.attribute_count, static_cast<std::uint32_t>(a.tmpl.size()));

    d.add_input(record);
    d.add_input(prefix);
    d.add_input(a.tmpl);
    if (kSearchRecordSize + kTemplatePrefixSize + a.tmpl.size() > kMaxTemplateLength) return rc::kInputTooLong;

    d.add_output(static_cast<std::uint32_t>(kFindResponseRecordSize));
    // The bound on handle_count covers this product plus the 24-byte record: 536870908 handles
    // give 4294967264 + 24, just inside 32 bits.
    d.add_output(a.handle_count != 0 ? a.handle_count * 8 : kEmptyHandleListSize);
    set_totals_and_params(d);
    d.op_ctx = a.op_ctx;
    return assemble_request(d, 0, 0, result);
}

// `word` must be lower case, since only `bytes` is folded. Comparing sizes first keeps std::equal
// from reading beyond `word`, and means that only a whole match counts.
bool equals_ignoring_case(std::span<const std::uint8_t> bytes, std::string_view word) {
    return bytes.size() == word.size() &&
           std::equal(bytes.begin(), bytes.end(), word.begin(), [](std::uint8_t b, char c) {
               return std::tolower(static_cast<unsigned char>(b)) == static_cast<unsigned char>(c);
           });
}

// The union of the key types build_search_template accepts for classes 2 and 3 and for class 4,
// plus the unset value. A type added there must be added here too, or the search by handle refuses
// it first.
bool is_search_key_type(std::uint32_t t) noexcept {
    switch (t) {
        case 0: case 1: case 3: case 16: case 18: case 19: case 21: case 31: case 48: case 49: case 50:
        case kAnyKeyType: return true;
        default: return false;
    }
}

// Accumulates template entries inside the fixed-size search block.
class EntryWriter {
public:
    // An entry is type, value length, value, so a 2-byte value takes 10 bytes. An entry that would
    // pass the block size is refused before anything is written, leaving bytes and count in step;
    // filling the block exactly is allowed.
    bool add(std::uint32_t type, std::span<const std::uint8_t> value) {
        if (bytes_.size() + 8 + value.size() > kSearchTemplateBlock) return false;
        append_be<std::uint32_t>(bytes_, type);
        append_be<std::uint32_t>(bytes_, static_cast<std::uint32_t>(value.size()));
        bytes_.insert(bytes_.end(), value.begin(), value.end());
        ++count_;
        return true;
    }
    // Numbers travel as decimal text with a newline that counts in the length: 2048 becomes
    // "2048\n", 5 bytes.
    bool add_number(std::uint32_t type, std::uint64_t n) {
        const std::string text = std::to_string(n) + '\n';
        return add(type, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    // Call last: the bytes are moved out while the count stays behind.
    SearchTemplate take() { return {std::move(bytes_), count_}; }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint32_t count_ = 0;
};

// The tag must not exceed 8 characters, or the copy runs past the vector. "users:" gets two zero
// bytes of padding; "m_value:" fills the field exactly.
std::vector<std::uint8_t> tagged(std::string_view tag) {
    std::vector<std::uint8_t> v(8, 0);
    std::copy(tag.begin(), tag.end(), v.begin());
    return v;
}

}  // namespace

// The stored length includes the prefix itself: 3 attributes in 100 bytes give 0, 3, 112.
std::vector<std::uint8_t> template_prefix(std::uint32_t attribute_count, std::uint32_t template_length) {
    std::vector<std::uint8_t> p(kTemplatePrefixSize, 0);
    put_be<std::uint32_t>(p, 4, attribute_count);
    put_be<std::uint32_t>(p, 8, template_length + static_cast<std::uint32_t>(kTemplatePrefixSize));
    return p;
}

BuildResult build_find_objects_request(const FindObjectsArgs& args, AssembledRequest& result) {
    const auto& tmpl = args.search_template;
    if (!tmpl || !args.handle_count) return std::unexpected(rc::kInvalidArguments);
    // The count goes into the prefix, so it comes from the validated bytes and not from the
    // caller. Any validation failure is reported as invalid arguments.
    const auto count = validate_template(*tmpl, kTemplateModeSearch);
    if (!count) return std::unexpected(rc::kInvalidArguments);
    return build_result(find_objects_core(args.session_handle,
                                          CoreArgs{kOpFindObjects, args.node_value, args.start_value, *tmpl, *count,
                                                   *args.handle_count, args.op_ctx.value_or(0)},
                                          result));
}

// Writes the entries in a fixed order and gives up at the first that does not fit. Access and
// m_value entries are always written, so even wholly unset criteria yield two attributes.
std::optional<SearchTemplate> build_search_template(SearchCriteria& c) {
    const bool key_type_set = c.key_type != kAnyKeyType;
    // Classes 2 and 3 share one set of key types and class 4 has another. An unset class or key
    // type skips the comparison.
    if (c.object_class == 2 || c.object_class == 3) {
        if (key_type_set && c.key_type != 0 && c.key_type != 1 && c.key_type != 3 && c.key_type != 48 &&
            c.key_type != 49 && c.key_type != 50)
            return std::nullopt;
    } else if (c.object_class == 4) {
        if (key_type_set && c.key_type != 16 && c.key_type != 18 && c.key_type != 19 && c.key_type != 21 &&
            c.key_type != 31)
            return std::nullopt;
    }

    EntryWriter w;
    if (c.object_class != kAnyClass && !w.add_number(attr::kClass, c.object_class)) return std::nullopt;
    if (key_type_set && !w.add_number(attr::kKeyType, c.key_type)) return std::nullopt;
    if (c.token != kAnyToken) {
        // This template keeps its own flag form: the digit and a NUL.
        const std::array<std::uint8_t, 2> flag = {static_cast<std::uint8_t>(c.token != 0 ? '1' : '0'), 0};
        if (!w.add(attr::kToken, flag)) return std::nullopt;
        // Sessions are written only for token 0. The count takes one byte, hence the limit of 255,
        // and two sessions make a value of 8 + 1 + 8 = 17 bytes. Masking comes first so that the
        // masked handles are the ones written.
        if (c.token == 0 && c.sessions && !c.sessions->empty()) {
            if (c.sessions->size() > 0xFF) return std::nullopt;
            mask_handles(*c.sessions);
            auto v = tagged("sessns:");
            v.push_back(static_cast<std::uint8_t>(c.sessions->size()));
            for (std::uint32_t s : *c.sessions) append_be<std::uint32_t>(v, s);
            if (!w.add(attr::kVendor, v)) return std::nullopt;
        }
    }

    const std::size_t users = c.share_users ? c.share_users->size() : 0;
    // One more than the listed users is available, so an m_value of 3 needs at least two users; 0
    // skips the check.
    if (c.m_value != 0 && users + 1 < c.m_value) return std::nullopt;
    // The access value is one digit in a two-byte value; nine or more users cannot be written.
    if (users + 1 > 9) return std::nullopt;
    // Two users give "3\n", none gives "1\n".
    const std::array<std::uint8_t, 2> access = {static_cast<std::uint8_t>('0' + users + 1), '\n'};
    if (!w.add(attr::kAccess, access)) return std::nullopt;
    // Unlike the session list, this one carries no count; the entry length implies it: three users
    // make 8 + 6 = 14 bytes.
    if (users > 0) {
        auto v = tagged("users:");
        for (std::uint16_t u : *c.share_users) append_be<std::uint16_t>(v, u);
        if (!w.add(attr::kVendor, v)) return std::nullopt;
    }
    auto m = tagged("m_value:");
    append_be<std::uint32_t>(m, c.m_value);
    if (!w.add(attr::kVendor, m)) return std::nullopt;

    if (!c.label.empty() && !w.add(attr::kLabel, c.label)) return std::nullopt;
    if (!c.id.empty() && !w.add(0x102, c.id)) return std::nullopt;
    if (!c.modulus.empty()) {
        if (!w.add(0x120, c.modulus)) return std::nullopt;
        // The bit count is derived from the byte length, leading zero bytes included: 256 bytes
        // give 2048.
        if (c.object_class == 2 && (c.key_type == 0 || c.key_type == 1) &&
            !w.add_number(attr::kModulusBits, std::uint64_t{c.modulus.size()} * 8))
            return std::nullopt;
    }
    return w.take();
}

BuildResult build_find_objects_by_handle_request(const FindObjectsByHandleArgs& args, AssembledRequest& result) {
    // The copy still refers to the caller's session array, so masking in build_search_template
    // reaches the caller.
    SearchCriteria criteria = args.criteria;
    if (equals_ignoring_case(criteria.label, "public") || equals_ignoring_case(criteria.label, "private"))
        return std::unexpected(kReservedLabel);
    // build_search_template would write any class number, so unsupported ones must be stopped
    // here.
    const std::uint32_t cls = criteria.object_class;
    if ((cls != 2 && cls != 3 && cls != 4 && cls != kAnyClass) || !is_search_key_type(criteria.key_type))
        return std::unexpected(rc::kInvalidArguments);
    auto tmpl = build_search_template(criteria);
    if (!tmpl) return std::unexpected(kSearchTemplateRefused);
    return build_result(find_objects_core(args.session_handle,
                                          CoreArgs{kOpFindObjectsByHandle, args.node_value,
                                                   static_cast<std::uint32_t>(args.handle & 0xFFFF'FFFF), tmpl->bytes,
                                                   tmpl->attribute_count, args.handle_count.value_or(0), 0},
                                          result));
}

BuildResult build_find_all_keys_request(const FindAllKeysArgs& args, AssembledRequest& result) {
    const auto& [session_handle, opcode, start_value, second_value, count, with_reserved_argument] = args;
    if (with_reserved_argument) return std::unexpected(rc::kInvalidInputData);
    // The null test must precede the clamp, which writes through the pointer.
    if (count == nullptr || start_value >= kFindAllKeysStartLimit) return std::unexpected(rc::kInvalidArguments);
    *count = std::min(*count, kFindAllKeysMaxCount);

    RequestDescriptor d = management_descriptor(opcode, session_handle);
    std::array<std::uint8_t, kSearchRecordSize> record{};
    put_be<std::uint32_t>(record, 0, start_value);
    put_be<std::uint32_t>(record, 12, d.session);
    // The 16-bit value is widened to fill the word where the find commands put the node.
    put_be<std::uint32_t>(record, 16, second_value);
    d.add_input(record);
    d.add_output(static_cast<std::uint32_t>(kFindResponseRecordSize));
    // A count of 0 asks for the 24-byte record alone, with no default list as in
    // find_objects_core. The maximum, 980, asks for 8820 bytes more.
    if (*count > 0) d.add_output(*count * static_cast<std::uint32_t>(kFindAllKeysEntrySize));
    set_totals_and_params(d);
    return build_result(assemble_request(d, 0, 0, result));
}

}  // namespace velmora::marshaling
