#include "marshaling/username.hpp"

#include <algorithm>
#include <regex>

#include <fmt/format.h>

namespace velmora::marshaling {

using K = MarshalingErrorKind;

std::expected<FixedUsername, CredentialError> new_fixed_username(std::string_view name) {
    if (name.size() >= kUsernameFieldSize) {
        return std::unexpected(MarshalingError::with_values(K::InvalidUsernameLength, name.size(), kMaxUsernameLength));
    }
    if (name.find('\0') != std::string_view::npos) return std::unexpected(MarshalingError(K::NullInUsername));
    FixedUsername u;
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<std::uint8_t>(name[i]);
        u.buffer_[i] = (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 0x20) : c;
    }
    u.length_ = name.size();
    return u;
}

std::vector<std::uint8_t> username_to_vec(const FixedUsername& u) {
    const auto b = u.bytes();
    return {b.begin(), b.end()};
}

std::expected<FixedUsername, utils::ConversionError> read_fixed_username(utils::ByteCursor& cursor) {
    auto field = cursor.read_bytes(kUsernameFieldSize);
    if (!field) return std::unexpected(std::move(field.error()));
    const auto nul = std::ranges::find(*field, std::uint8_t{0});
    if (nul == field->end()) {
        return std::unexpected(utils::ConversionError::unexpected_value(
            MarshalingError::with_values(K::InvalidUsernameLength, kUsernameFieldSize, kMaxUsernameLength)));
    }
    const auto len = static_cast<std::size_t>(nul - field->begin());
    if (auto text = utils::utf8_from_bytes(field->first(len)); !text) return std::unexpected(std::move(text.error()));
    FixedUsername u;
    std::copy_n(field->begin(), len, u.buffer_.begin());  // bytes after the name stay zero
    u.length_ = len;
    return u;
}

std::expected<std::uint8_t, CredentialError> hsm_user_type(const core::UserRole& role) {
    switch (role.kind()) {
        case core::UserRoleKind::CryptoUser: return 1;
        case core::UserRoleKind::Admin: return 2;
        case core::UserRoleKind::UnactivatedAdmin: return 6;
        case core::UserRoleKind::Internal: break;
    }
    return std::unexpected(MarshalingError::with_text(K::InvalidRole, role.display()));
}

std::expected<secret_alloc::SecretVec, CredentialError> credential_record(const core::UserRole& role,
                                                                          std::string_view name,
                                                                          secret_alloc::SecretVec password) {
    auto type = hsm_user_type(role);
    if (!type) return std::unexpected(std::move(type.error()));
    auto user = new_fixed_username(name);
    if (!user) return std::unexpected(std::move(user.error()));
    if (password.size() != kCredentialPasswordSize) {
        return std::unexpected(
            MarshalingError::with_values(K::InvalidPasswordLength, password.size(), kCredentialPasswordSize));
    }
    auto record = secret_alloc::SecretVec::with_capacity(kCredentialRecordSize);
    if (!record.push_back(*type) || !record.extend_from_slice(std::span<const std::uint8_t>(user->field())) ||
        !record.extend_from_slice(password.as_slice())) {
        return std::unexpected(MarshalingError(K::DataLengthTooLarge));
    }
    return record;
}

std::expected<std::size_t, ReturnCode> login_padding_length(std::size_t password_block_len,
                                                            bool with_extra_block) noexcept {
    const std::size_t room = kLoginSecretArea - (with_extra_block ? kLoginExtraBlockSize : 0);
    if (password_block_len > room) return std::unexpected(rc::kInvalidArguments);
    return room - password_block_len;
}

std::expected<void, std::string> check_with_pattern(std::string_view pattern, std::string_view text,
                                                    std::string_view error_text) {
    std::regex re;
    try {
        re.assign(pattern.begin(), pattern.end(), std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
        // The engine reports a bad pattern only by throwing; it becomes a value here.
        return std::unexpected(fmt::format("UX000: {}", e.what()));
    }
    if (std::regex_search(text.begin(), text.end(), re)) return {};
    return std::unexpected(std::string(error_text));
}

bool check_username_chars(std::string_view name) {
    return check_with_pattern("^[a-zA-Z0-9_]+$", name,
                              "Invalid username value. Allowed characters are: a-z, A-Z, 0-9, _")
        .has_value();
}

}  // namespace velmora::marshaling
