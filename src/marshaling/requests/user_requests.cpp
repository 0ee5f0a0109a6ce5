/*
 * Turns the arguments of five user commands into descriptors and assembles them into the caller's
 * result. Each builder checks its arguments first, puts a fixed-size record in as the first input,
 * then adds the optional blocks in a set order, the answer size and the totals. Create user and
 * change password share finish_user_request, which also caps the input size. A failed check
 * returns before assemble_request is called, so result is then left as it was.
 */
#include "marshaling/requests/user_requests.hpp"

#include <algorithm>

#include "marshaling/byte_order.hpp"
#include "marshaling/requests/mgmt_fields.hpp"
#include "marshaling/requests/session_requests.hpp"
#include "marshaling/username.hpp"

namespace velmora::marshaling {

using namespace mgmt_fields;

namespace {

// Bits of the login record's flags word, ORed together: a key block with a name text gives
// 0x40000040. A signature block has no bit here.
constexpr std::uint32_t kFlagKeyBlock = 0x40000000;
constexpr std::uint32_t kFlagExtraBlock = 0x00000001;
constexpr std::uint32_t kFlagPasswordFlagByte = 0x00000020;
constexpr std::uint32_t kFlagNameText = 0x00000040;
constexpr std::uint32_t kFlagRegisterKey = 0x00000010;
constexpr std::size_t kNameTextField = 80;
constexpr std::size_t kNameTextCountLimit = 16;
constexpr std::uint32_t kMaxNameTextLen = 15;
constexpr std::size_t kExtraPrefixSize = 12;
constexpr std::size_t kListUsersRecordSize = 28;

// An absent name text passes. A present one must measure exactly its stated length; the scan limit
// of 16 is one past the maximum, so a longer text stated as 15 measures 16 and fails.
bool name_text_ok(const std::optional<NameText>& t) noexcept {
    if (!t) return true;
    if (t->length < 1 || t->length > kMaxNameTextLen) return false;
    return bounded_len(t->text, kNameTextCountLimit) == t->length;
}

std::array<std::uint8_t, kNameTextRecordSize> name_text_record(const NameText& t) noexcept {
    std::array<std::uint8_t, kNameTextRecordSize> rec{};
    put_be<std::uint32_t>(rec, 0, t.length);
    put_text_field(rec, 4, kNameTextField, t.text, t.length);
    return rec;
}

bool allowed_name_char(std::uint8_t c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// The common tail of create user and change password: the answer, the input cap, totals.
BuildResult finish_user_request(RequestDescriptor& d, AssembledRequest& result) {
    d.add_output(16);
    // Every input must be in d by now. The cap is tested before assembly, so an oversized request
    // leaves result alone.
    if (input_sum(d) > kMaxInputTotal) return std::unexpected(rc::kInputTooLong);
    set_totals_and_params(d);
    return build_result(assemble_request(d, 0, 0, result));
}

}  // namespace

BuildResult build_create_user_request(const CreateUserArgs& args, AssembledRequest& result) {
    // These names bind by position to the members of CreateUserArgs. Reordering the members
    // without this list could swap values silently, as session_handle and user_type have the same
    // type.
    const auto& [session_handle, user_type, user_name, user_name_len, password_block, key_block, signature_block, extra,
                 name_text] = args;
    // Presence is tested before user_name is dereferenced. The password block must be present but
    // may be empty; it then adds no input and the record carries length 0.
    if (!password_block || !user_name || user_name_len >= kUsernameFieldSize ||
        bounded_len(*user_name, kUsernameFieldSize) != user_name_len || !name_text_ok(name_text)) {
        return std::unexpected(rc::kInvalidArguments);
    }
    const auto used = user_name->first(user_name_len);
    if (!std::all_of(used.begin(), used.end(), allowed_name_char)) return std::unexpected(rc::kInvalidInputData);

    std::uint32_t flags = 0;
    if (key_block) flags |= kFlagKeyBlock;
    if (extra) flags |= kFlagExtraBlock;
    if (name_text) flags |= kFlagNameText;
    const auto record = login_record(flags, session_handle, user_type, *user_name, user_name_len,
                                     static_cast<std::uint32_t>(password_block->size()));
    // Both buffers are declared outside the if blocks that fill them, so they are still alive when
    // the request is assembled.
    std::array<std::uint8_t, kExtraPrefixSize> prefix{};
    std::array<std::uint8_t, kNameTextRecordSize> text_record{};

    RequestDescriptor d = management_descriptor(kOpCreateUser, session_handle);
    d.add_input(record);
    if (!password_block->empty()) d.add_input(*password_block);
    if (key_block) d.add_input(*key_block);
    if (signature_block) d.add_input(*signature_block);
    if (extra) {
        put_be<std::uint32_t>(prefix, 4, extra->value);
        // The stated length counts the prefix too: a 100-byte block is sent as 112.
        put_be<std::uint32_t>(prefix, 8, static_cast<std::uint32_t>(extra->block.size() + kExtraPrefixSize));
        d.add_input(prefix);
        d.add_input(extra->block);
    }
    if (name_text) {
        text_record = name_text_record(*name_text);
        d.add_input(text_record);
    }
    return finish_user_request(d, result);
}

BuildResult build_change_password_request(const ChangePasswordArgs& args, AssembledRequest& result) {
    const auto& [session_handle, user_type, user_name, user_name_len, password_block, key_block, signature_block,
                 name_text, flag_byte] = args;
    // Unlike create user, this refuses an empty password block. A stated name length equal to the
    // field size can pass here and then gets kInvalidValue from the next test.
    if (!password_block || password_block->empty() || !user_name ||
        bounded_len(*user_name, kUsernameFieldSize) != user_name_len || !name_text_ok(name_text)) {
        return std::unexpected(rc::kInvalidArguments);
    }
    if (user_name_len >= kUsernameFieldSize) return std::unexpected(rc::kInvalidValue);

    std::uint32_t flags = 0;
    if (key_block) flags |= kFlagKeyBlock;
    // Any nonzero flag_byte sets the same bit, and its value is not sent. With a key block it is
    // ignored.
    if (!key_block && flag_byte != 0) flags |= kFlagPasswordFlagByte;
    if (name_text) flags |= kFlagNameText;
    const auto record = login_record(flags, session_handle, user_type, *user_name, user_name_len,
                                     static_cast<std::uint32_t>(password_block->size()));
    std::array<std::uint8_t, kNameTextRecordSize> text_record{};

    RequestDescriptor d = management_descriptor(kOpModifyUser, session_handle);
    d.add_input(record);
    d.add_input(*password_block);
    if (key_block) d.add_input(*key_block);
    if (signature_block) d.add_input(*signature_block);
    if (name_text) {
        text_record = name_text_record(*name_text);
        d.add_input(text_record);
    }
    return finish_user_request(d, result);
}

BuildResult build_register_m_of_n_key_request(const RegisterMOfNKeyArgs& args, AssembledRequest& result) {
    const auto& [session_handle, user_type, user_name, user_name_len, data_block, key_block, signature_block] = args;
    // A name of length 0 is refused here, while the other builders that take a name let it
    // through.
    if (!data_block || data_block->empty() || !user_name || user_name_len == 0 ||
        bounded_len(*user_name, kUsernameFieldSize) != user_name_len) {
        return std::unexpected(rc::kInvalidArguments);
    }
    if (user_name_len >= kUsernameFieldSize) return std::unexpected(rc::kInvalidValue);

    // Flag 0x10 tells this request from a password change: both use kOpModifyUser, and the
    // password change never sets that bit.
    const auto record = login_record(kFlagRegisterKey, session_handle, user_type, *user_name, user_name_len,
                                     static_cast<std::uint32_t>(data_block->size()));
    RequestDescriptor d = management_descriptor(kOpModifyUser, session_handle);
    d.add_input(record);
    d.add_input(*data_block);
    if (key_block) d.add_input(*key_block);
    if (signature_block) d.add_input(*signature_block);
    d.add_output(16);
    set_totals_and_params(d);
    return build_result(assemble_request(d, 0, 0, result));
}

BuildResult build_delete_user_request(const DeleteUserArgs& args, AssembledRequest& result) {
    const auto& [session_handle, user_type, user_name, user_name_len, name_text] = args;
    if (!user_name || bounded_len(*user_name, kUsernameFieldSize) != user_name_len || !name_text_ok(name_text)) {
        return std::unexpected(rc::kInvalidArguments);
    }
    if (user_name_len >= kUsernameFieldSize) return std::unexpected(rc::kInvalidValue);

    // No password block follows, so the length passed is 0.
    const auto record =
        login_record(name_text ? kFlagNameText : 0, session_handle, user_type, *user_name, user_name_len, 0);
    std::array<std::uint8_t, kNameTextRecordSize> text_record{};
    RequestDescriptor d = management_descriptor(kOpDeleteUser, session_handle);
    d.add_input(record);
    if (name_text) {
        text_record = name_text_record(*name_text);
        d.add_input(text_record);
    }
    d.add_output(16);
    set_totals_and_params(d);
    return build_result(assemble_request(d, 0, 0, result));
}

BuildResult build_list_users_request(const ListUsersArgs& args, AssembledRequest& result) {
    const auto& [session_handle, start_index, user_area, count] = args;
    // The limits themselves are accepted, and so is a count of 0. The count is tested for presence
    // before it is read.
    if (start_index > kMaxListUsersStart || !count || *count > kMaxListUsersCount)
        return std::unexpected(rc::kInvalidArguments);

    RequestDescriptor d = management_descriptor(kOpListUsers, session_handle);
    std::array<std::uint8_t, kListUsersRecordSize> rec{};
    put_be<std::uint32_t>(rec, 12, d.session);
    put_be<std::uint32_t>(rec, 20, start_index);
    put_be<std::uint32_t>(rec, 24, *count);
    d.add_input(rec);
    d.add_output(kListUsersHeadSize);
    if (!user_area.empty()) {
        // out_count is read before add_output, so the area lands in the slot of the output added
        // next. A count of 200 asks for 200 x 44 = 8800 bytes. Without an area the count still
        // goes into the record, but only the head is requested.
        d.out_bufs[d.out_count] = user_area;
        d.add_output(*count * static_cast<std::uint32_t>(kUserRecordSize));
    }
    set_totals_and_params(d);
    return build_result(assemble_request(d, 0, 0, result));
}

}  // namespace velmora::marshaling
