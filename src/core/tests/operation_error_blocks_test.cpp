#include "core/operation_error_blocks.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <type_traits>

#include "support/error_matchers.hpp"

namespace velmora::core {
namespace {

using test_support::IsError;

// A small operation error made of own and shared variants, as the session
// operations build theirs.
enum class SampleOpErrorKind : std::uint8_t { ArgumentsBad, Own, Device, KeyUsage, Provider, Session, Attribute, InternalError };

class SampleOpError final : public CatalogError<SampleOpError, SampleOpErrorKind> {
public:
    using CatalogError::CatalogError;
    static std::span<const Row> table() noexcept {
        using Kind = SampleOpErrorKind;
        static constexpr Row rows[] = {
            VELMORA_SHARED_ROW(ArgumentsBad),
            VELMORA_ROW(Own, "Own failure {}", Yes, No),
            VELMORA_SHARED_ROW(Device),
            VELMORA_SHARED_ROW(KeyUsage),
            VELMORA_SHARED_ROW(Provider),
            VELMORA_SHARED_ROW(Session),
            VELMORA_SHARED_ROW(Attribute),
            VELMORA_SHARED_ROW(InternalError),
        };
        static_assert(rows_in_order(rows));
        return rows;
    }
};

struct Case {
    const char* what;
    SampleOpError error;
    bool counts;
    bool retryable;
    std::string text;
};

TEST(OperationErrorComposition, SharedVariantsAnswerByTheirPayload) {
    const std::string throttled = "The device has throttled the request.";
    const std::string disconnected = "Communication with the device was lost during the execution of the function.";
    const Case cases[] = {
        {"device throttled", to_operation_error<SampleOpError>(DeviceError(DeviceErrorKind::Throttled)), true, true,
         throttled},
        {"device disconnected", to_operation_error<SampleOpError>(DeviceError(DeviceErrorKind::Disconnected)), true,
         false, disconnected},
        {"provider boxing throttled",
         to_operation_error<SampleOpError>(ProviderError::internal(DeviceError(DeviceErrorKind::Throttled))), true,
         true, throttled},
        {"provider not implemented",
         to_operation_error<SampleOpError>(ProviderError::operation_not_implemented("sign")), false, false,
         "The following operation is not implemented: sign."},
        {"provider host memory", to_operation_error<SampleOpError>(ProviderError(ProviderErrorKind::HostMemory)), true,
         false, "The host does not have sufficient memory to perform the requested function."},
        {"key not synchronized",
         to_operation_error<SampleOpError>(KeyUsageError(KeyUsageErrorKind::KeyNotSynchronized)), true, false,
         "The selected key is not synchronized throughout the cluster"},
        {"key availability",
         to_operation_error<SampleOpError>(KeyUsageError::availability_check_failed("k1", 3)), true, true,
         "Key k1 does not meet the availability requirements - The key must be available on at least 3 HSMs before "
         "being used."},
        {"key handle invalid", to_operation_error<SampleOpError>(KeyUsageError(KeyUsageErrorKind::KeyHandleInvalid)),
         false, false, "The specified key handle is not valid."},
        {"session read only", to_operation_error<SampleOpError>(SessionError(SessionErrorKind::SessionReadOnly)),
         false, false, "A write operation was attempted on a read-only session"},
        {"internal of internal of throttled",
         internal_error<SampleOpError>(ProviderError::internal(ProviderError::internal(DeviceError(DeviceErrorKind::Throttled)))),
         true, true, throttled},
        {"arguments bad", arguments_bad<SampleOpError>(), false, false,
         "The argument(s) supplied to the function were in some way not appropriate."},
        {"own variant", SampleOpError(SampleOpErrorKind::Own, {Field::text("x")}), true, false, "Own failure x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error.should_track_error_metric(), c.counts);
        EXPECT_EQ(c.error.is_retryable(), c.retryable);
        EXPECT_EQ(c.error.display(), c.text);
        EXPECT_EQ(c.error.source(), nullptr);
    }
}

TEST(OperationErrorComposition, DebugFormNamesTheVariantChain) {
    const auto e = to_operation_error<SampleOpError>(ProviderError::internal(DeviceError(DeviceErrorKind::Throttled)));
    EXPECT_EQ(e.debug(), "Provider(InternalError(Throttled))");
    const auto copy = e.clone();
    EXPECT_EQ(copy->debug(), e.debug());
    EXPECT_THAT(*e.payload_as<ProviderError>(), IsError(ProviderErrorKind::InternalError));
}

TEST(OperationErrorComposition, ReboxedErrorKeepsTextAndAnswers) {
    const auto key = KeyUsageError::availability_check_failed("k", 2);
    const ReboxedInnerError re{InnerErrorBox(to_operation_error<SampleOpError>(key))};
    EXPECT_TRUE(re.should_track_error_metric());
    EXPECT_TRUE(re.is_retryable());
    EXPECT_EQ(re.debug(), "InternalError(KeyUsage(KeyAvailabilityCheckFailed(\"k\", 2)))");
    EXPECT_EQ(re.display(), key.display());
    EXPECT_EQ(re.source(), nullptr);
}

TEST(OperationErrorComposition, KeyUsagePayloadIsFoundByType) {
    const auto e = to_operation_error<SampleOpError>(KeyUsageError(KeyUsageErrorKind::KeyHandleInvalid));
    ASSERT_NE(e.payload_as<KeyUsageError>(), nullptr);
    EXPECT_THAT(*e.payload_as<KeyUsageError>(), IsError(KeyUsageErrorKind::KeyHandleInvalid));
    EXPECT_EQ(e.payload_as<DeviceError>(), nullptr);
    EXPECT_EQ(e.payload_error(), nullptr) << "a key error is no inner error";
    EXPECT_EQ(e.debug(), "KeyUsage(KeyHandleInvalid)");
}

// Which building blocks may travel boxed inside another error: the key part and the
// error of opening a session are plain errors only.
template <class E>
constexpr bool kInner = std::is_base_of_v<VelmoraInnerError, E>;
template <class E>
constexpr bool kBoxable = std::is_constructible_v<InnerErrorBox, E>;

TEST(BuildingBlocks, OnlySomeAreInnerErrors) {
    struct Case {
        const char* name;
        bool inner;
        bool boxable;
        bool expected;
    };
    const Case cases[] = {
        {"DeviceError", kInner<DeviceError>, kBoxable<DeviceError>, true},
        {"SessionError", kInner<SessionError>, kBoxable<SessionError>, true},
        {"ProviderError", kInner<ProviderError>, kBoxable<ProviderError>, true},
        {"AuthenticationError", kInner<AuthenticationError>, kBoxable<AuthenticationError>, true},
        {"AttributeError", kInner<AttributeError>, kBoxable<AttributeError>, true},
        {"KeyUsageError", kInner<KeyUsageError>, kBoxable<KeyUsageError>, false},
        {"OpenSessionError", kInner<OpenSessionError>, kBoxable<OpenSessionError>, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.inner, c.expected);
        EXPECT_EQ(c.boxable, c.expected);
    }
    static_assert(std::is_base_of_v<Error, KeyUsageError> && std::is_base_of_v<Error, OpenSessionError>);
}

TEST(BuildingBlocks, KeyUsageAnswersAsItsVariant) {
    struct Case {
        KeyUsageError error;
        bool counts;
        bool retryable;
    };
    const Case cases[] = {
        {KeyUsageError::availability_check_failed("k", 2), true, true},
        {KeyUsageError(KeyUsageErrorKind::KeyNotSynchronized), true, false},
        {KeyUsageError(KeyUsageErrorKind::KeyHandleInvalid), false, false},
        {KeyUsageError(KeyUsageErrorKind::InadequateKeyPermissions), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.debug());
        EXPECT_EQ(c.error.should_track_error_metric(), c.counts);
        EXPECT_EQ(c.error.is_retryable(), c.retryable);
        const auto op = to_operation_error<SampleOpError>(c.error);
        EXPECT_EQ(op.should_track_error_metric(), c.counts);
        EXPECT_EQ(op.is_retryable(), c.retryable);
    }
}

TEST(OpenSessionErrorText, EveryVariant) {
    using K = OpenSessionErrorKind;
    const struct {
        OpenSessionError error;
        std::string text;
        std::string debug;
    } cases[] = {
        {OpenSessionError(K::MaximumSessionReached), "Too many sessions already opened", "MaximumSessionReached"},
        {OpenSessionError(K::ReadOnlySessionOpenDuringCryptoOfficerLogin),
         "Cannot open Read-Only session when Crypto Officer is logged in", "ReadOnlySessionOpenDuringCryptoOfficerLogin"},
        {OpenSessionError(K::Disconnected), "Underlying connection to provider was lost", "Disconnected"},
        {OpenSessionError::internal(DeviceError(DeviceErrorKind::DeviceMemory)),
         "The device does not have sufficient memory to perform the requested function.", "InternalError(DeviceMemory)"},
        {OpenSessionError(K::ReadOnlyConnection),
         "The requested action could not be performed because connection is in ReadOnly mode", "ReadOnlyConnection"},
        {OpenSessionError::unsupported_session_type(SessionError(SessionErrorKind::SessionReadOnly)),
         "A write operation was attempted on a read-only session", "UnsupportedSessionType(SessionReadOnly)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.text);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(c.error.source(), nullptr);
    }
}

TEST(AuthenticationErrorText, IncorrectUserRoleListsAllowedRolesInDebugForm) {
    const std::array<UserRole, 1> admin = {UserRole(UserRoleKind::Admin)};
    const std::array<UserRole, 2> two = {UserRole(UserRoleKind::Admin), UserRole::internal("svc")};
    const struct {
        std::span<const UserRole> allowed;
        std::string tail;
    } cases[] = {{admin, "[Admin]"}, {{}, "[]"}, {two, "[Admin, Internal(\"svc\")]"}};
    for (const auto& c : cases) {
        const auto e = AuthenticationError::incorrect_user_role(UserRoleKind::CryptoUser, "delete key", c.allowed);
        EXPECT_EQ(e.display(),
                  "The CryptoUser role cannot perform the following action: delete key. Allowed user roles: " + c.tail);
    }
}

TEST(AttributeErrors, TemplateErrorPrintsNamesAndUnknownForAbsent) {
    using T = AttributeTemplateError;
    const std::array<AttributeKind, 2> set = {AttributeKind::Label, AttributeKind::Id};
    const struct {
        T error;
        std::string text;
    } cases[] = {
        {T::about(T::Kind::Unsupported, std::nullopt), "Unsupported attribute (Unknown)"},
        {T::about(T::Kind::AttributeReadOnly, AttributeKind::Token), "Read only attribute (Token) cannot be set"},
        {T::about_set(T::Kind::DuplicateAttributeSet, set), "Duplicate attribute(s) for provided for: ([Label, Id])"},
        {T::invalid_sub_template(SubTemplateKind::WrapTemplate), "SubTemplate (WrapTemplate) is invalid"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(AttributeErrors, AttributeErrorTextsAndConversion) {
    const auto read_only = AttributeError::read_only(Attribute::of<AttributeTag::Token>(true));
    EXPECT_EQ(read_only.display(), "Attribute Token(true) can not be set by the user.");
    const auto invalid = AttributeError::invalid_value(Attribute::of<AttributeTag::Label>("x"), std::nullopt);
    EXPECT_EQ(invalid.display(), "Invalid value for attribute Label. Reason: ");
    const auto with_reason = AttributeError::invalid_value(Attribute::of<AttributeTag::ModulusBits>(7), "odd");
    EXPECT_EQ(with_reason.display(), "Invalid value for attribute ModulusBits. Reason: odd");
    EXPECT_FALSE(with_reason.should_track_error_metric());

    const auto converted = with_reason.to_template_error();
    EXPECT_THAT(converted, IsError(AttributeTemplateErrorKind::InvalidAttributeValue));
    EXPECT_EQ(converted.attribute(), AttributeKind::ModulusBits);
    EXPECT_EQ(AttributeError::unsupported(Attribute::of<AttributeTag::Id>({1})).to_template_error().display(),
              "Unsupported attribute (Id)");
}

TEST(AttributeErrors, KeyMaterialNeverPrinted) {
    const auto secret = AttributeError::read_only(Attribute::of<AttributeTag::Value>(SecretBytes(std::vector<std::uint8_t>{0xDE, 0xAD, 0xBE, 0xEF})));
    EXPECT_EQ(secret.display(), "Attribute Value(4 bytes) can not be set by the user.");
    EXPECT_EQ(secret.debug().find("222"), std::string::npos);
}

}  // namespace
}  // namespace velmora::core
