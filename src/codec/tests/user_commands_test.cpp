/*
 * Checks the commands that log users in and out and create, change, delete and list them. The
 * request tests build a command with chosen parameters, take the input data out of its payload and
 * read it back at fixed offsets, and they also pin down which bad parameter is reported first. The
 * answer tests run the other way: they assemble a response header and records by hand and hand
 * them to the parsers, looking at the error kind and, for listings, the logged reason. The tests
 * do not depend on one another.
 */
#include "codec/user_commands.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "codec/random_commands.hpp"
#include "codec/tests/mgmt_test_support.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::codec {
namespace user_commands_test {

using test_support::IsError;

using namespace mgmt_testing;
using core::FirmwareErrorKind;

// value() throws when the name cannot be stored, which fails the calling test. Names meant to be
// refused by a command, such as the empty one, have to get through this step first.
marshaling::FixedUsername user(std::string_view name) { return marshaling::new_fixed_username(name).value(); }

// A block of n equal bytes in secret storage. The fill value lets a test find the block again in
// the request data; a length of 0 gives the empty password that the commands refuse.
secret_alloc::SecretVec secret(std::size_t n, std::uint8_t fill = 0x50) {
    return secret_alloc::SecretVec::from_vec(Bytes(n, fill));
}

TEST(LoginCommand, RequestIsSecretAndLaidOut) {
    auto r = create_login_request(0x40000003, UserType::QX_CRYPTO_OFFICER, user("admin"), secret(48, 0x61));
    ASSERT_TRUE(r);
    const Bytes data = input_data(r->payload());
    // The data keeps this size however much of it the password and signature use, so a shorter
    // password leaves the length unchanged.
    ASSERT_EQ(data.size(), 549u);
    EXPECT_EQ(be_at(data, 8, 4), 0x10000010u);
    // The session handle 0x40000003 is sent without its high flag bit, as 3.
    EXPECT_EQ(be_at(data, 12, 4), 3u);
    EXPECT_EQ(be_at(data, 20, 4), 2u);
    // The name has the 32 bytes from 28 to 59; the password length follows at 60 and the password
    // itself at 64.
    EXPECT_EQ(std::string(data.begin() + 28, data.begin() + 33), "admin");
    EXPECT_EQ(be_at(data, 60, 4), 48u);
    EXPECT_EQ(Bytes(data.begin() + 64, data.begin() + 112), Bytes(48, 0x61));
    EXPECT_EQ(r->header().opcode, 0x0D);
    EXPECT_EQ(r->header().in_len, r->payload().size());

    // An empty password has an error kind of its own, found by the parameter check, while the
    // oversized block below surfaces as an internal error.
    auto empty = create_login_request(1, UserType::QX_CRYPTO_USER, user("u"), secret(0));
    EXPECT_THAT(empty, IsError(codec::CreateLoginRequestErrorKind::InvalidPasswordLength));
    // A block too long for the request's secret area is refused by the builder.
    auto too_long = create_login_request(1, UserType::QX_CRYPTO_USER, user("u"), secret(485));
    EXPECT_THAT(too_long, IsError(codec::CreateLoginRequestErrorKind::InternalError));
}

TEST(LoginCommand, OnlyValidParametersAreLoggedAndBuiltWithTheirSignature) {
    std::array<std::uint8_t, 256> signature{};
    signature.fill(0x5A);
    struct Case {
        const char* name;
        std::size_t password;
        bool signed_login;
        bool built;
    };
    const Case cases[] = {
        {"empty password", 0, false, false},
        {"without signature", 48, false, true},
        {"with a signature", 48, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture logs;
        // Empty means a login without a signature. The span only points at the array declared
        // above, which outlives the call.
        std::optional<std::span<const std::uint8_t, 256>> block;
        if (c.signed_login) block.emplace(signature);
        auto r = create_login_request(7, UserType::QX_CRYPTO_USER, user("u"), secret(c.password, 0x61), block);
        // The trace line may appear only once the parameters have passed, so an empty password
        // must leave no such line behind.
        EXPECT_EQ(logs.count(spdlog::level::trace, "Validated all login parameters. Creating login hsm request."),
                  c.built ? 1U : 0U);
        ASSERT_EQ(r.has_value(), c.built);
        if (!c.built) continue;
        const Bytes data = input_data(r->payload());
        ASSERT_EQ(data.size(), 549u);
        // Bit 30 of the word at 8 tells that a signature is present.
        EXPECT_EQ(be_at(data, 8, 4) & 0x40000000u, c.signed_login ? 0x40000000u : 0u);
        // The signature follows the password directly, at 64 + 48 = 112. Without one the same 256
        // bytes are there but zero.
        const Bytes after_password(data.begin() + 112, data.begin() + 112 + 256);
        EXPECT_EQ(after_password, c.signed_login ? Bytes(signature.begin(), signature.end()) : Bytes(256, 0));
    }
}

TEST(UserCommands, CreateUser) {
    auto r = create_create_user_request(9, UserType::QX_CRYPTO_USER, user("alice_01"), secret(64));
    ASSERT_TRUE(r);
    const Bytes data = input_data(r->payload());
    // The 64 fixed bytes and then the password, here 64 bytes long. Unlike the login data, the
    // size follows the password.
    EXPECT_EQ(data.size(), 128u);
    EXPECT_EQ(be_at(data, 8, 4), 0u);
    // The length of the name: alice_01 has 8 characters, and it also shows that digits and the
    // underscore are accepted.
    EXPECT_EQ(be_at(data, 24, 4), 8u);
    EXPECT_EQ(r->header().opcode, 0x03);

    struct Case {
        const char* name;
        std::size_t password;
        CreateUserRequestErrorKind kind;
    };
    // The first three names fail on a hyphen, on being empty and on a character outside ASCII. The
    // last has a valid name, so that the password check is reached.
    const Case refused[] = {
        {"bob-1", 8, CreateUserRequestErrorKind::InvalidUsername},
        {"", 8, CreateUserRequestErrorKind::InvalidUsername},
        {"caf\xC3\xA9", 8, CreateUserRequestErrorKind::InvalidUsername},
        {"bob", 0, CreateUserRequestErrorKind::InvalidPasswordLength},
    };
    for (const auto& c : refused) {
        auto e = create_create_user_request(1, UserType::QX_CRYPTO_USER, user(c.name), secret(c.password));
        EXPECT_THAT(e, IsError(c.kind)) << c.name;
    }
}

TEST(UserCommands, ChangePasswordKeyChecks) {
    SignedPublicKey key;
    key.key.modulus.assign(256, 0xAA);
    key.key.exponent = {0x01, 0x00, 0x01};
    key.token_signature.fill(0x5E);
    // The key is passed by pointer and is optional; leaving it out gives the short form checked
    // further down.
    auto r = create_change_password_request(1, UserType::QX_CRYPTO_USER, user("bob-1"), secret(16), &key);
    ASSERT_TRUE(r);  // no character check here
    const Bytes data = input_data(r->payload());
    // Fixed part, password, key block and token signature, in that order: 64 + 16 + 512 + 256 =
    // 848 bytes.
    ASSERT_EQ(data.size(), 64u + 16 + 512 + 256);
    const Bytes block(data.begin() + 80, data.begin() + 592);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 256), Bytes(256, 0xAA));
    // The exponent has 256 bytes and sits at their end: 253 zeros come before its 3 bytes, which
    // keeps its value as a big-endian number.
    EXPECT_EQ(Bytes(block.begin() + 256, block.begin() + 509), Bytes(253, 0));
    EXPECT_EQ(Bytes(block.begin() + 509, block.end()), (Bytes{0x01, 0x00, 0x01}));
    EXPECT_EQ(Bytes(data.begin() + 592, data.end()), Bytes(256, 0x5E));
    // The same bit 30 that marks a signed login marks the attached key here.
    EXPECT_EQ(be_at(data, 8, 4), 0x40000000u);

    auto plain = create_change_password_request(1, UserType::QX_CRYPTO_USER, user("bob"), secret(16));
    ASSERT_TRUE(plain);
    // Without a key the data stops after the password, at 64 + 16 bytes.
    EXPECT_EQ(input_data(plain->payload()).size(), 80u);

    struct Case {
        const char* what;
        std::size_t modulus;
        std::size_t exponent;
        ChangePasswordRequestErrorKind kind;
        std::uint64_t found;
    };
    // The modulus must have exactly 256 bytes, so one less and one more both fail. The exponent is
    // only limited upwards, since a shorter one is padded. Its row has a valid modulus, so that
    // the exponent check is reached.
    const Case cases[] = {
        {"short modulus", 255, 3, ChangePasswordRequestErrorKind::InvalidModulusLength, 255},
        {"long modulus", 257, 3, ChangePasswordRequestErrorKind::InvalidModulusLength, 257},
        {"long exponent", 256, 257, ChangePasswordRequestErrorKind::InvalidExponentLength, 257},
    };
    for (const auto& c : cases) {
        SignedPublicKey bad;
        bad.key.modulus.assign(c.modulus, 1);
        bad.key.exponent.assign(c.exponent, 1);
        auto e = create_change_password_request(1, UserType::QX_CRYPTO_USER, user("bob"), secret(16), &bad);
        ASSERT_THAT(e, IsError(c.kind)) << c.what;
        // The error carries the length found as its first field and the 256 allowed as its second,
        // whichever part was wrong.
        EXPECT_EQ(e.error().fields().at(0).as_number(), c.found) << c.what;
        EXPECT_EQ(e.error().fields().at(1).as_number(), 256u) << c.what;
    }
}

TEST(UserCommands, RegisterMofNKeyChecksTokenFirst) {
    UserPublicKey key{Bytes(256, 1), Bytes{3}};
    TokenSignature sig{};
    struct Case {
        std::size_t token;
        std::size_t modulus;
        std::optional<codec::CreateRegisterQuorumKeyRequestErrorKind> kind;
    };
    // Tokens from 1 to 245 bytes are accepted. The row with 246 and 100 breaks both rules and must
    // report the token, which proves the order; the last row breaks only the modulus rule.
    const Case cases[] = {
        {0, 256, codec::CreateRegisterQuorumKeyRequestErrorKind::InvalidTokenLength},
        {246, 100, codec::CreateRegisterQuorumKeyRequestErrorKind::InvalidTokenLength},
        {1, 256, std::nullopt},
        {245, 256, std::nullopt},
        {245, 100, codec::CreateRegisterQuorumKeyRequestErrorKind::InvalidModulusLength},
    };
    for (const auto& c : cases) {
        // The key is shared by the rows, so its modulus is set anew each time; the exponent stays
        // as it was.
        key.modulus.assign(c.modulus, 1);
        const Bytes token(c.token, 7);
        auto r = create_register_m_of_n_key_request(1, UserType::QX_CRYPTO_USER, user("dave"), token, key, sig);
        if (c.kind) {
            ASSERT_THAT(r, IsError(*c.kind)) << c.token;
        } else {
            ASSERT_TRUE(r) << c.token;
            EXPECT_EQ(be_at(input_data(r->payload()), 60, 4), c.token);
        }
    }
}

TEST(UserCommands, ListUsersRequestBounds) {
    test_support::LogCapture logs;
    auto ok = create_list_users_request(1, 1024);
    ASSERT_TRUE(ok);
    // The answer buffer is sized for a full page: 24 bytes of head and 8800 of records, which is
    // 200 users at 44 bytes each.
    EXPECT_EQ(ok->header().out_len, 24 + 8800);
    auto refused = create_list_users_request(1, 1025);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "Invalid last user id for paginated request: 1025. Maximum user id for paginated request is: 1024.");
    // Two lines for two calls: the trace is written before the bound is checked, so the refused
    // request logs it too.
    EXPECT_EQ(logs.count(spdlog::level::trace, "Creating list users request packet"), 2u);
}

// One user as the answer carries it: 4 + 4 + 32 + 4 = 44 bytes, with the name in a field of fixed
// width.
Bytes user_record(std::uint32_t id, std::uint32_t type, std::string_view name, std::uint32_t status) {
    Bytes out;
    append_be32(out, id);
    append_be32(out, type);
    append_text(out, name, 32);
    append_be32(out, status);
    return out;
}

// The two numbers are independent: reported is passed on to the caller as it stands, while count
// says how many records follow. Giving them different values shows that the parser does not mix
// them up.
Bytes users_answer(std::uint32_t code, std::uint32_t reported, std::uint32_t count, const Bytes& records) {
    Bytes out = response_header(code);
    append_be32(out, reported);
    append_be32(out, count);
    out.insert(out.end(), records.begin(), records.end());
    return out;
}

TEST(ListUsersAnswer, Records) {
    // The three status words separate the parts of the field. 0x80000005 has the value 5 with only
    // the top bit set, 0x40000000 has the value 0 with bit 30 set, and 0x3FFFFFFF fills the 30
    // value bits with neither flag. status_high is true when either of the two top bits is set.
    const Bytes records = concat({user_record(3, 2, "admin", 0x80000005), user_record(7, 1, "bob", 0x40000000),
                                  user_record(9, 6, "carol", 0x3FFFFFFF)});
    auto page = process_list_users_response(answer(0, users_answer(0, 12, 3, records), 0xFD));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->reported_count, 12u);
    ASSERT_EQ(page->users.size(), 3u);
    const auto& a = page->users[0];
    EXPECT_EQ(a.user_id, 3u);
    EXPECT_EQ(a.user_type, UserType::QX_CRYPTO_OFFICER);
    EXPECT_EQ(std::string(a.username.bytes().begin(), a.username.bytes().end()), "admin");
    EXPECT_EQ(a.status_value, 5u);
    EXPECT_FALSE(a.status_bit30);
    EXPECT_TRUE(a.status_high);
    EXPECT_EQ(page->users[1].status_value, 0u);
    EXPECT_TRUE(page->users[1].status_bit30);
    EXPECT_TRUE(page->users[1].status_high);
    EXPECT_EQ(page->users[2].status_value, 0x3FFFFFFFu);
    EXPECT_FALSE(page->users[2].status_bit30);
    EXPECT_FALSE(page->users[2].status_high);

    // A page without records is valid even when the reported number is not zero.
    auto empty = process_list_users_response(answer(0, users_answer(0, 4, 0, {}), 0xFD));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->users.empty());
    EXPECT_EQ(empty->reported_count, 4u);
}

TEST(ListUsersAnswer, MalformedAnswersAreRefused) {
    const Bytes three = concat({user_record(1, 1, "a", 0), user_record(2, 1, "b", 0), user_record(3, 1, "c", 0)});
    Bytes no_nul = user_record(1, 1, "", 0);
    // Overwrites the whole name field from 8 up to 40, so that no terminating zero is left in it.
    std::fill(no_nul.begin() + 8, no_nul.begin() + 40, 'x');
    struct Case {
        const char* what;
        marshaling::HsmResponse response;
        FirmwareErrorKind kind;
        const char* log;
    };
    // Several rows share an error kind, so the logged text is what tells the reasons apart. The
    // failed status also comes with the wrong opcode and must still give InvalidSession, which
    // shows that the status is judged first.
    const Case cases[] = {
        {"wrong opcode", answer(0, users_answer(0, 3, 3, three), 0xFC), FirmwareErrorKind::HsmResponseProcessing,
         "Unexpected opcode in response. Expected: 253,  Received: 252"},
        {"131 record bytes", answer(0, users_answer(0, 3, 3, Bytes(three.begin(), three.end() - 1)), 0xFD),
         FirmwareErrorKind::HsmResponseProcessing, "Slice too short for given variable length type"},
        {"user type 7", answer(0, users_answer(0, 1, 1, user_record(1, 7, "x", 0)), 0xFD),
         FirmwareErrorKind::HsmResponseProcessing, "Invalid numerical value of 7 for enum UserType"},
        {"user type 0", answer(0, users_answer(0, 1, 1, user_record(1, 0, "x", 0)), 0xFD),
         FirmwareErrorKind::HsmResponseProcessing, "Invalid numerical value of 0 for enum UserType"},
        {"name without NUL", answer(0, users_answer(0, 1, 1, no_nul), 0xFD), FirmwareErrorKind::HsmResponseProcessing,
         "Error in deserialization of data"},
        {"short head", answer(0, response_header(0), 0xFD), FirmwareErrorKind::HsmResponseProcessing,
         "Slice too short for given variable length type"},
        {"inner code", answer(0, users_answer(153, 3, 3, three), 0xFD), FirmwareErrorKind::TooManyRecords,
         "received from HSM to FirmwareError"},
        {"failed status", answer(139, {}, 0xFC), FirmwareErrorKind::InvalidSession, "Mapped"},
    };
    for (const auto& c : cases) {
        test_support::LogCapture logs;
        auto r = process_list_users_response(c.response);
        EXPECT_THAT(r, IsError(c.kind)) << c.what;
        const auto all = logs.records();
        // Any record may match, because a refusal can log more than one line and their order does
        // not matter here.
        EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                                [&](const test_support::LogRecord& rec) { return rec.message.find(c.log) != std::string::npos; }))
            << c.what;
    }
    // Exactly 132 record bytes parse.
    EXPECT_TRUE(process_list_users_response(answer(0, users_answer(0, 3, 3, three), 0xFD)));
}

TEST(StatusAnswers, NamedStatusParsers) {
    using Parser = std::expected<void, core::FirmwareError> (*)(marshaling::HsmResponse);
    // These parsers have no result beyond success or failure, so one set of answers fits them all.
    const Parser parsers[] = {process_login_response,          process_logout_response,
                              process_create_user_response,    process_change_password_response,
                              process_delete_user_response,    process_register_m_of_n_key_response};
    for (Parser p : parsers) {
        EXPECT_TRUE(p(answer(0, response_header(0))));
        // One byte short of the 16-byte response header.
        EXPECT_THAT(p(answer(0, Bytes(15, 0))), IsError(FirmwareErrorKind::HsmResponseProcessing));
        EXPECT_THAT(p(answer(0, response_header(153))), IsError(FirmwareErrorKind::TooManyRecords));
        EXPECT_THAT(p(answer(139, {})), IsError(FirmwareErrorKind::InvalidSession));
    }
}

// Statuses 156 and 159 both map to UserAlreadyLoggedIn, yet only 156 counts as success, and only
// for a login. The exception therefore has to look at the raw number: testing the mapped kind
// would let 159 through as well.
TEST(StatusAnswers, AlreadyLoggedInIsSuccessOnlyForALogin) {
    using Parser = std::function<std::expected<void, core::FirmwareError>(marshaling::HsmResponse)>;
    const Parser login = process_login_response;
    const Parser logout = process_logout_response;
    // Adapts the random parser to the common shape: the bytes are dropped, and the firmware error
    // is taken out of the command's own error. It expects that error to carry one, which holds for
    // the failed status used here.
    const Parser random = [](marshaling::HsmResponse r) -> std::expected<void, core::FirmwareError> {
        auto bytes = process_generate_random_response(std::move(r), 0);
        if (!bytes) return std::unexpected(*bytes.error().payload_as<core::FirmwareError>());
        return {};
    };
    struct Case {
        const char* name;
        // Refers to the parsers named above, so those have to outlive the table.
        const Parser& parser;
        marshaling::HsmResponse response;
        std::optional<FirmwareErrorKind> error;
    };
    const Case cases[] = {
        {"login, status 156", login, answer(156, response_header(0)), std::nullopt},
        {"login, response code 156", login, answer(0, response_header(156)), std::nullopt},
        {"login, status 159", login, answer(159, response_header(0)), FirmwareErrorKind::UserAlreadyLoggedIn},
        {"login, response code 159", login, answer(0, response_header(159)), FirmwareErrorKind::UserAlreadyLoggedIn},
        {"login, status 158", login, answer(158, {}), FirmwareErrorKind::AnotherUserAlreadyLoggedIn},
        {"logout, status 156", logout, answer(156, response_header(0)), FirmwareErrorKind::UserAlreadyLoggedIn},
        {"logout, response code 156", logout, answer(0, response_header(156)), FirmwareErrorKind::UserAlreadyLoggedIn},
        {"random, status 156", random, answer(156, {}), FirmwareErrorKind::UserAlreadyLoggedIn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The parser takes its answer by value and the table is constant, so it works on a copy.
        const auto r = c.parser(c.response);
        ASSERT_EQ(r.has_value(), !c.error.has_value());
        if (c.error) {
            EXPECT_THAT(r, IsError(*c.error));
        }
    }
}

TEST(UserCommands, LogoutAndDelete) {
    auto logout = create_logout_request(0xC0000001);
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->header().opcode, 0x0E);
    // Both high bits of 0xC0000001 are dropped, leaving session 1.
    EXPECT_EQ(logout->header().session_handle, 1u);
    auto del = create_delete_user_request(2, UserType::QX_CRYPTO_USER, user("erin"));
    ASSERT_TRUE(del);
    const Bytes data = input_data(del->payload());
    // Only the fixed part, as a deletion has no password to append; the word at 24 still gives the
    // length of the name, 4 for erin.
    EXPECT_EQ(data.size(), 64u);
    EXPECT_EQ(be_at(data, 24, 4), 4u);
    EXPECT_EQ(del->header().opcode, 0xA1);
}

}  // namespace user_commands_test
}  // namespace velmora::codec
