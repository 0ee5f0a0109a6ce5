#include "codec/user_commands.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "codec/mgmt_support.hpp"
#include "codec/response_checks.hpp"
#include "core/return_codes.hpp"
#include "marshaling/binding_records.hpp"
#include "marshaling/requests/session_requests.hpp"
#include "marshaling/requests/user_requests.hpp"

namespace velmora::codec {

using mgmt::LogLevel;
using platform::log;

namespace {

constexpr std::string_view kAuthTarget = "velmora_codec::authentication";
constexpr std::array<std::string_view, 6> kUserTypeNames = {"QX_CRYPTO_USER",    "QX_CRYPTO_OFFICER",
                                                            "QX_CRYPTO_PCO",     "QX_2FA_CRYPTO_USER",
                                                            "QX_APPLIANCE_USER", "QX_CRYPTO_PRE_OFFICER"};
constexpr std::uint32_t kStatusBit30 = 0x40000000;
constexpr std::uint32_t kStatusValueMask = 0x3FFFFFFF;

namespace create_user {
using Kind = CreateUserRequestErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(InternalError, "Failed to create new user request. Error: {}", Payload, Payload),
    VELMORA_ROW(InvalidPasswordLength, "Invalid password length: {}", No, No),
    VELMORA_ROW(InvalidUsername, "Invalid username. Allowed characters are: a-z, A-Z, 0-9, _", No, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace create_user

namespace change_password {
using Kind = ChangePasswordRequestErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(InternalError, "Failed to create change user password request. Error: {}", Payload, Payload),
    VELMORA_ROW(InvalidPasswordLength, "Invalid password length: {}", No, No),
    VELMORA_ROW(InvalidModulusLength, "Invalid public key modulus length: {}. Required length: {}.", No, No),
    VELMORA_ROW(InvalidExponentLength, "Invalid public key exponent length: {}. Maximum allowed length is: {}.", No,
                No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace change_password

namespace list_users {
using Kind = ListUsersRequestErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(InternalError, "Failed to create list user request. Error: {}", Payload, Payload),
    VELMORA_ROW(InvalidLastUserId,
                "Invalid last user id for paginated request: {}. Maximum user id for paginated request is: {}.", No,
                No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace list_users

template <class E>
E two_numbers(typename E::Kind kind, std::uint64_t a, std::uint64_t b) {
    return E(kind, {core::Field::number(a), core::Field::number(b)});
}

bool password_length_ok(std::size_t len) noexcept {
    return len >= 1 && len <= std::numeric_limits<std::uint32_t>::max();
}

// Payload size of a library-built request: fixed part, descriptors, inputs.
std::size_t assembled_size(std::initializer_list<std::size_t> inputs, std::size_t outputs) {
    std::size_t size = marshaling::kFixedPartSize + marshaling::kBufferDescriptorSize * (inputs.size() + outputs);
    for (std::size_t n : inputs) size += n;
    return size;
}

std::span<const std::uint8_t> name_bytes(const marshaling::FixedUsername& u) { return marshaling::username_bytes(u); }

}  // namespace

std::span<const core::Row> CreateUserRequestError::table() noexcept { return create_user::kRows; }
std::span<const core::Row> ChangePasswordRequestError::table() noexcept { return change_password::kRows; }
std::span<const core::Row> ListUsersRequestError::table() noexcept { return list_users::kRows; }

std::string_view name_of(UserType v) noexcept {
    const auto i = static_cast<std::size_t>(v);
    return i >= 1 && i <= kUserTypeNames.size() ? kUserTypeNames[i - 1] : std::string_view("Unknown");
}

std::expected<UserType, utils::ConversionError> user_type_from(std::uint32_t v) {
    if (v < 1 || v > 6) return std::unexpected(utils::ConversionError::invalid_enum_value(v, "UserType"));
    return static_cast<UserType>(v);
}

std::array<std::uint8_t, 512> public_key_block(const UserPublicKey& key) {
    std::array<std::uint8_t, 512> block{};
    std::copy_n(key.modulus.begin(), std::min(key.modulus.size(), kModulusSize), block.begin());
    const std::size_t e = std::min(key.exponent.size(), kMaxExponentSize);
    std::copy_n(key.exponent.begin(), e, block.begin() + static_cast<std::ptrdiff_t>(512 - e));
    return block;
}

bool check_username_characters(std::span<const std::uint8_t> name) {
    return marshaling::check_username_chars(
        std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
}

// ---------------------------------------------------------------- login and logout

std::expected<marshaling::SecretHsmRequest, codec::CreateLoginRequestError> create_login_request(
    std::uint32_t session_handle, UserType user_type, const marshaling::FixedUsername& username,
    secret_alloc::SecretVec password_block, std::optional<std::span<const std::uint8_t, 256>> extra_block) {
    using Kind = codec::CreateLoginRequestErrorKind;
    if (!password_length_ok(password_block.size())) {
        return std::unexpected(mgmt::with_number<codec::CreateLoginRequestError>(Kind::InvalidPasswordLength,
                                                                                 password_block.size()));
    }
    log(LogLevel::trace, kAuthTarget, "Validated all login parameters. Creating login hsm request.");
    const auto name = name_bytes(username);
    const std::size_t size = marshaling::login_request_payload_size(password_block.size(), extra_block.has_value());
    auto r = marshaling::invoke_secret_request_builder(size, [&](marshaling::AssembledRequest& out) {
        return marshaling::build_login_request({.session_handle = session_handle,
                                                .user_type = static_cast<std::uint32_t>(user_type),
                                                .user_name = name,
                                                .user_name_len = static_cast<std::uint32_t>(name.size()),
                                                .password_block = password_block.as_slice(),
                                                .extra_block = extra_block,
                                                .tail_byte = 0},
                                               out);
    });
    if (!r) {
        mgmt::log_ffi_error(kAuthTarget, r.error());
        return std::unexpected(mgmt::wrapping<codec::CreateLoginRequestError>(Kind::InternalError, std::move(r.error())));
    }
    return std::move(*r);
}

std::expected<marshaling::HsmRequest, codec::CreateLogoutRequestError> create_logout_request(
    std::uint32_t session_handle) {
    return mgmt::build_wrapped<codec::CreateLogoutRequestError>(
        kAuthTarget, codec::CreateLogoutRequestErrorKind::InternalError,
        [&](marshaling::AssembledRequest& out) {
            return marshaling::build_logout_request({.session_handle = session_handle}, out);
        });
}

// ---------------------------------------------------------------- user management

std::expected<marshaling::SecretHsmRequest, CreateUserRequestError> create_create_user_request(
    std::uint32_t session_handle, UserType user_type, const marshaling::FixedUsername& username,
    secret_alloc::SecretVec password) {
    using Kind = CreateUserRequestErrorKind;
    const auto name = name_bytes(username);
    if (!check_username_characters(name)) return std::unexpected(CreateUserRequestError(Kind::InvalidUsername));
    if (!password_length_ok(password.size())) {
        return std::unexpected(mgmt::with_number<CreateUserRequestError>(Kind::InvalidPasswordLength, password.size()));
    }
    log(LogLevel::trace, kUserLogTarget, "Creating create user request packet");
    const std::size_t size = assembled_size({marshaling::kLoginRecordSize, password.size()}, 1);
    auto r = marshaling::invoke_secret_request_builder(size, [&](marshaling::AssembledRequest& out) {
        return marshaling::build_create_user_request({.session_handle = session_handle,
                                                      .user_type = static_cast<std::uint32_t>(user_type),
                                                      .user_name = name,
                                                      .user_name_len = static_cast<std::uint32_t>(name.size()),
                                                      .password_block = password.as_slice()},
                                                     out);
    });
    if (!r) {
        mgmt::log_ffi_error(kUserLogTarget, r.error());
        return std::unexpected(mgmt::wrapping<CreateUserRequestError>(Kind::InternalError, std::move(r.error())));
    }
    return std::move(*r);
}

std::expected<marshaling::SecretHsmRequest, ChangePasswordRequestError> create_change_password_request(
    std::uint32_t session_handle, UserType user_type, const marshaling::FixedUsername& username,
    secret_alloc::SecretVec password, const SignedPublicKey* public_key) {
    using Kind = ChangePasswordRequestErrorKind;
    if (!password_length_ok(password.size())) {
        return std::unexpected(
            mgmt::with_number<ChangePasswordRequestError>(Kind::InvalidPasswordLength, password.size()));
    }
    std::array<std::uint8_t, 512> key_block{};
    if (public_key != nullptr) {
        if (public_key->key.modulus.size() != kModulusSize) {
            return std::unexpected(two_numbers<ChangePasswordRequestError>(Kind::InvalidModulusLength,
                                                                           public_key->key.modulus.size(), kModulusSize));
        }
        if (public_key->key.exponent.size() > kMaxExponentSize) {
            return std::unexpected(two_numbers<ChangePasswordRequestError>(
                Kind::InvalidExponentLength, public_key->key.exponent.size(), kMaxExponentSize));
        }
        key_block = public_key_block(public_key->key);
    }
    log(LogLevel::trace, kUserLogTarget, "Creating change user password request packet");
    const auto name = name_bytes(username);
    const std::size_t size = public_key != nullptr
                                 ? assembled_size({marshaling::kLoginRecordSize, password.size(), 512, 256}, 1)
                                 : assembled_size({marshaling::kLoginRecordSize, password.size()}, 1);
    auto r = marshaling::invoke_secret_request_builder(size, [&](marshaling::AssembledRequest& out) {
        marshaling::OptionalKeyBlock key;
        marshaling::OptionalSignature signature;
        if (public_key != nullptr) {
            key.emplace(key_block);
            signature.emplace(public_key->token_signature);
        }
        return marshaling::build_change_password_request({.session_handle = session_handle,
                                                          .user_type = static_cast<std::uint32_t>(user_type),
                                                          .user_name = name,
                                                          .user_name_len = static_cast<std::uint32_t>(name.size()),
                                                          .password_block = password.as_slice(),
                                                          .key_block = key,
                                                          .signature_block = signature,
                                                          .flag_byte = 0},
                                                         out);
    });
    if (!r) {
        mgmt::log_ffi_error(kUserLogTarget, r.error());
        return std::unexpected(mgmt::wrapping<ChangePasswordRequestError>(Kind::InternalError, std::move(r.error())));
    }
    return std::move(*r);
}

std::expected<marshaling::HsmRequest, codec::CreateDeleteUserRequestError> create_delete_user_request(
    std::uint32_t session_handle, UserType user_type, const marshaling::FixedUsername& username) {
    log(LogLevel::trace, kUserLogTarget, "Creating delete user request packet");
    const auto name = name_bytes(username);
    return mgmt::build_wrapped<codec::CreateDeleteUserRequestError>(
        kUserLogTarget, codec::CreateDeleteUserRequestErrorKind::InternalError,
        [&](marshaling::AssembledRequest& out) {
            return marshaling::build_delete_user_request({.session_handle = session_handle,
                                                          .user_type = static_cast<std::uint32_t>(user_type),
                                                          .user_name = name,
                                                          .user_name_len = static_cast<std::uint8_t>(name.size())},
                                                         out);
        });
}

std::expected<marshaling::HsmRequest, ListUsersRequestError> create_list_users_request(std::uint32_t session_handle,
                                                                                       std::uint32_t last_user_id) {
    log(LogLevel::trace, kUserLogTarget, "Creating list users request packet");
    if (last_user_id > kMaxLastUserId) {
        return std::unexpected(
            two_numbers<ListUsersRequestError>(ListUsersRequestErrorKind::InvalidLastUserId, last_user_id, kMaxLastUserId));
    }
    std::vector<std::uint8_t> area(kUsersPerPage * marshaling::kUserRecordSize, 0);
    return mgmt::build_wrapped<ListUsersRequestError>(
        kUserLogTarget, ListUsersRequestErrorKind::InternalError,
        [&](marshaling::AssembledRequest& out) {
            return marshaling::build_list_users_request(
                {.session_handle = session_handle, .start_index = last_user_id, .user_area = area, .count = kUsersPerPage},
                out);
        });
}

std::expected<marshaling::HsmRequest, codec::CreateRegisterQuorumKeyRequestError> create_register_m_of_n_key_request(
    std::uint32_t session_handle, UserType user_type, const marshaling::FixedUsername& username,
    std::span<const std::uint8_t> token, const UserPublicKey& public_key, const TokenSignature& token_signature) {
    using E = codec::CreateRegisterQuorumKeyRequestError;
    using Kind = codec::CreateRegisterQuorumKeyRequestErrorKind;
    const std::vector<std::uint8_t> token_copy(token.begin(), token.end());
    if (token_copy.empty() || token_copy.size() > kMaxQuorumTokenLength) {
        return std::unexpected(two_numbers<E>(Kind::InvalidTokenLength, token_copy.size(), kMaxQuorumTokenLength));
    }
    if (public_key.modulus.size() != kModulusSize) {
        return std::unexpected(two_numbers<E>(Kind::InvalidModulusLength, public_key.modulus.size(), kModulusSize));
    }
    if (public_key.exponent.size() > kMaxExponentSize) {
        return std::unexpected(two_numbers<E>(Kind::InvalidExponentLength, public_key.exponent.size(), kMaxExponentSize));
    }
    const auto key_block = public_key_block(public_key);
    log(LogLevel::trace, kUserLogTarget, "Creating register M of N public key request packet");
    const auto name = name_bytes(username);
    return mgmt::build_wrapped<E>(
        kUserLogTarget, Kind::InternalError,
        [&](marshaling::AssembledRequest& out) {
            return marshaling::build_register_m_of_n_key_request(
                {.session_handle = session_handle,
                 .user_type = static_cast<std::uint32_t>(user_type),
                 .user_name = name,
                 .user_name_len = static_cast<std::uint32_t>(name.size()),
                 .data_block = std::span<const std::uint8_t>(token_copy),
                 .key_block = std::span<const std::uint8_t, 512>(key_block),
                 .signature_block = std::span<const std::uint8_t, 256>(token_signature)},
                out);
        });
}

// ---------------------------------------------------------------- answers

namespace {

// The HSM answers "user already logged in" when this user holds the login already: for a
// login that is the outcome asked for; every other answer reads it as an error.
std::expected<void, core::FirmwareError> map_login_status(std::uint32_t code) {
    if (code == static_cast<std::uint32_t>(core::RetCode::RET_USER_LOGGED_IN)) return {};
    return core::map_firmware_error(code);
}

}  // namespace

std::expected<void, core::FirmwareError> process_login_response(marshaling::HsmResponse response) {
    return process_named_status_response(response, "login", map_login_status);
}
std::expected<void, core::FirmwareError> process_logout_response(marshaling::HsmResponse response) {
    return process_named_status_response(response, "logout");
}
std::expected<void, core::FirmwareError> process_create_user_response(marshaling::HsmResponse response) {
    return process_named_status_response(response, "create user");
}
std::expected<void, core::FirmwareError> process_change_password_response(marshaling::HsmResponse response) {
    return process_named_status_response(response, "change password");
}
std::expected<void, core::FirmwareError> process_delete_user_response(marshaling::HsmResponse response) {
    return process_named_status_response(response, "delete user");
}
std::expected<void, core::FirmwareError> process_register_m_of_n_key_response(marshaling::HsmResponse response) {
    return process_named_status_response(response, "register m of n public key");
}

namespace {

std::expected<UserRecord, utils::ConversionError> read_user_record(utils::ByteCursor& cursor) {
    UserRecord rec;
    auto id = cursor.read_u32_be();
    if (!id) return std::unexpected(std::move(id.error()));
    auto type_number = cursor.read_u32_be();
    if (!type_number) return std::unexpected(std::move(type_number.error()));
    auto type = user_type_from(*type_number);
    if (!type) return std::unexpected(std::move(type.error()));
    auto name = marshaling::read_fixed_username(cursor);
    if (!name) return std::unexpected(std::move(name.error()));
    auto status = cursor.read_u32_be();
    if (!status) return std::unexpected(std::move(status.error()));
    rec.user_id = *id;
    rec.user_type = *type;
    rec.username = *name;
    rec.status_value = *status & kStatusValueMask;
    rec.status_bit30 = (*status & kStatusBit30) != 0;
    rec.status_high = *status >= kStatusBit30;
    return rec;
}

}  // namespace

std::expected<UsersPage, core::FirmwareError> process_list_users_response(marshaling::HsmResponse response) {
    if (auto status = core::map_firmware_error(response.header.status); !status) return std::unexpected(status.error());
    if (response.header.opcode != kListUsersOpcode) {
        log(LogLevel::err, kUserLogTarget, "Unexpected opcode in response. Expected: {},  Received: {}", kListUsersOpcode,
            response.header.opcode);
        return std::unexpected(core::FirmwareError(core::FirmwareErrorKind::HsmResponseProcessing));
    }
    utils::ByteCursor cursor(response.payload);
    const auto header = marshaling::read_response_header(cursor);
    if (!header) return std::unexpected(mgmt::decoding_failure(header.error()));
    const auto reported = cursor.read_u32_be();
    if (!reported) return std::unexpected(mgmt::decoding_failure(reported.error()));
    const auto count = cursor.read_u32_be();
    if (!count) return std::unexpected(mgmt::decoding_failure(count.error()));
    if (cursor.remaining() < std::uint64_t{*count} * marshaling::kUserRecordSize) {
        return std::unexpected(mgmt::decoding_failure(utils::ConversionError::undersized_slice()));
    }
    UsersPage page;
    page.reported_count = *reported;
    page.users.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto rec = read_user_record(cursor);
        if (!rec) return std::unexpected(mgmt::decoding_failure(rec.error()));
        page.users.push_back(std::move(*rec));
    }
    if (auto ok = log_operation_success(*header, "list users"); !ok) return std::unexpected(ok.error());
    return page;
}

}  // namespace velmora::codec
