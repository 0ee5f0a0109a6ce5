#include "core/firmware_error.hpp"

#include <array>
#include <initializer_list>

#include "core/return_codes.hpp"
#include "platform/log.hpp"
#include "utils/format.hpp"

namespace velmora::core {
namespace {

using Kind = FirmwareErrorKind;
using platform::LogLevel;

// Text, counts against the connection, transient. A code prints as 0x + 8 hex digits.
constexpr Row kRows[] = {
    VELMORA_ROW(UnMappedErrorCode, "An unmapped error code, {:#010X}, was returned while processing the request.", Yes, No),
    VELMORA_ROW(InternalError, "An unexpected error has occurred while processing the request. Internal error code: {:#010X}", Yes, No),
    VELMORA_ROW(OfficerNotLoggedIn, "An authenticated CO is required for this action.", No, No),
    VELMORA_ROW(FunctionFailed, "An expected error has occurred while processing the request. Internal error code: {:#010X}", Yes, Yes),
    VELMORA_ROW(KeyNotPermitted, "The key used does not support the requested operation.", No, No),
    VELMORA_ROW(DeviceFailure, "The device failed to handle the request. Internal error code: {:#010X}", Yes, Yes),
    VELMORA_ROW(BadArguments, "Invalid arguments were passed to this operation. Internal error code: {:#010X}", No, No),
    VELMORA_ROW(InvalidLength, "Response buffer size is too small or length argument is too large. Internal error code: {:#010X}", No, No),
    VELMORA_ROW(InvalidSession, "Invalid session handle passed in the command. Internal error code: {:#010X}", No, No),
    VELMORA_ROW(InvalidUserType, "User type should be CO or CU. Internal error code: {:#010X}", No, No),
    VELMORA_ROW(AnotherUserAlreadyLoggedIn, "Other type of user has already logged in.", No, No),
    VELMORA_ROW(UserAlreadyLoggedIn, "This type of user has already logged in.", No, No),
    VELMORA_ROW(LoginPending, "Multi-factor authentication in progress. Login Authentication is still pending.", No, Yes),
    VELMORA_ROW(UserNotLoggedIn, "No user is logged in to do this operation", No, No),
    VELMORA_ROW(LoginFailure, "Failed to login, check authentication credentials. Internal error code: {:#010X}", No, No),
    VELMORA_ROW(UserLocked, "User login fail count has reached configured maximum value, This user is locked. Get the password reset by CO.", No, No),
    VELMORA_ROW(InvalidObject, "Key/Token not found or Invalid key-handle/token is passed to this operation. Internal error code: {:#010X}", No, No),
    VELMORA_ROW(InvalidKey, "Key not valid for operation.", No, No),
    VELMORA_ROW(InvalidKeyLength, "Key length not valid.", No, No),
    VELMORA_ROW(KeyTypeInconsistent, "Key type is inconsistent with this operation. Internal error code: {:#010X}", No, No),
    VELMORA_ROW(KeyNotFound, "Key not found, or you don't have permission to key. Internal error code: {:#010X}", No, No),
    VELMORA_ROW(UnextractableKey, "Specified key can not be extracted.", No, No),
    VELMORA_ROW(MaxObjects, "Reached the limit of Max number of supported objects.", No, No),
    VELMORA_ROW(KeySize, "Incorrect key length.", No, No),
    VELMORA_ROW(InProgress, "This operation is already in progress. Internal error code: {:#010X}", No, No),
    VELMORA_ROW(AttributeValueInvalid, "Invalid value for the given object attribute.", No, No),
    VELMORA_ROW(AttributeTypeInvalid, "Invalid attribute type in the object template.", No, No),
    VELMORA_ROW(AttributeReadOnly, "Can not modify a read only attribute.", No, No),
    VELMORA_ROW(PinIncorrect, "Provided Pin is incorrect.", No, No),
    VELMORA_ROW(PinNotSet, "User isn't initialized or user with this name doesn't exist.", No, No),
    VELMORA_ROW(TemplateInconsistent, "Type or value of a attribute is not correct.", No, No),
    VELMORA_ROW(ReadWriteSoAlreadyExists, "Cannot open read only session, because CO is already logged in.", No, No),
    VELMORA_ROW(TokenNotPresent, "The token was not present in its slot at the time that the function was invoked.", No, No),
    VELMORA_ROW(HsmResponseProcessing, "Failed to process the response received from HSM.", Yes, No),
    VELMORA_ROW(UseDifferentNode, "Object not available on current HSM. Please use different HSM.", Yes, No),
    VELMORA_ROW(ObjectNotSynced, "Object is not yet synced across nodes.", Yes, Yes),
    VELMORA_ROW(ObjectNotInAllServers, "Object is not yet available across all nodes.", Yes, Yes),
    VELMORA_ROW(Certificate, "Certificate error received from Hsm. {}", Payload, No),
    VELMORA_ROW(Policy, "This operation is not supported in current mode. Internal error code: {:#010X}", No, No),
    VELMORA_ROW(InvalidQuorumUser, "This user is not configured for Quorum.", No, No),
    VELMORA_ROW(InvalidQuorumMValue, "Invalid quorum value provided.", No, No),
    VELMORA_ROW(InvalidQuorumService, "Invalid Quorum service.", No, No),
    VELMORA_ROW(QuorumFailed, "Quorum Failed", No, No),
    VELMORA_ROW(DuplicateQuorumUser, "Duplicate Quorum user detected.", No, No),
    VELMORA_ROW(UnwrappingKeyInvalid, "Key can not be used for unwrapping.", No, No),
    VELMORA_ROW(UnwrappingKeyInconsistent, "The payload and/or unwrapping key is not the correct type of key to use with the specified mechanism.", No, No),
    VELMORA_ROW(WrappingKeyInvalid, "Key can not be used for wrapping.", No, No),
    VELMORA_ROW(WrappingKeyInconsistent, "The payload and/or wrapping key is not the correct type of key to use with the specified mechanism.", No, No),
    VELMORA_ROW(TooManyRecords, "Too many operations requested for the current key.", No, No),
    VELMORA_ROW(InvalidInputData, "Input data or parameter is not valid for this operation. Internal error code: {:#010X}", No, No),
    VELMORA_ROW(Throttled, "The HSM could not queue the request for processing.", Yes, Yes),
    VELMORA_ROW(SessionNotAllowed, "The operation is not allowed in the current session", No, No),
    VELMORA_ROW(PolicyAlreadyEnabled, "This policy has already been enabled", No, No),
    // The HSM refuses work until its audit log is retrieved: waiting does not mend it,
    // and other HSMs should be preferred meanwhile.
    VELMORA_ROW(AuditLogFull, "HSM ERROR: Firmware log buffer is full. Retrieve logs to free up buffer", Yes, No),
};
static_assert(rows_in_order(kRows));

constexpr bool kind_carries_code(Kind k) noexcept {
    switch (k) {
        case Kind::UnMappedErrorCode:
        case Kind::InternalError:
        case Kind::FunctionFailed:
        case Kind::DeviceFailure:
        case Kind::BadArguments:
        case Kind::InvalidLength:
        case Kind::InvalidSession:
        case Kind::InvalidUserType:
        case Kind::LoginFailure:
        case Kind::InvalidObject:
        case Kind::KeyTypeInconsistent:
        case Kind::KeyNotFound:
        case Kind::InProgress:
        case Kind::Policy:
        case Kind::InvalidInputData: return true;
        default: return false;
    }
}

const Row& row_of(Kind k) noexcept { return kRows[static_cast<std::size_t>(k)]; }

// ------------------------------------------------------------------ mapping tables
// What a code maps to: success, a firmware error kind, or one of the certificate cases.
enum class Special : std::uint8_t { None, Unset, Success, CertInternal, CertVerification, TaNotInstalled, TaInstalled };

struct Outcome {
    Kind kind = Kind::UnMappedErrorCode;
    Special special = Special::Unset;
};

constexpr Outcome ok() { return {Kind::UnMappedErrorCode, Special::Success}; }
constexpr Outcome err(Kind k) { return {k, Special::None}; }
constexpr Outcome cert(Special s) { return {Kind::Certificate, s}; }

struct Span {
    std::uint32_t first;
    std::uint32_t last;
};

struct CodeRule {
    Outcome outcome;
    std::initializer_list<Span> codes;
};

// Firmware return codes (RetCode), every member once.
constexpr std::uint32_t kRetCodeLimit = 1516;
constexpr CodeRule kRetCodeRules[] = {
    {ok(), {{0, 0}, {149, 149}}},
    {err(Kind::UnMappedErrorCode),
     {{128, 128}, {225, 226}, {291, 291}, {297, 297}, {310, 311}, {320, 320}, {326, 326}, {523, 527}, {529, 539},
      {541, 559}, {561, 561}, {600, 633}, {1000, 1012}, {1500, 1510}, {1514, 1515}}},
    {err(Kind::InternalError),
     {{131, 138}, {151, 151}, {154, 154}, {162, 162}, {207, 207}, {214, 215}, {218, 218}, {269, 269}, {292, 296},
      {301, 303}, {305, 307}, {322, 324}, {512, 514}, {517, 521}}},
    {err(Kind::OfficerNotLoggedIn), {{161, 161}}},
    {err(Kind::FunctionFailed), {{192, 193}, {217, 217}, {220, 220}, {222, 222}}},
    {err(Kind::KeyNotPermitted), {{281, 281}, {515, 515}}},
    {err(Kind::DeviceFailure),
     {{152, 152}, {181, 182}, {185, 186}, {188, 188}, {191, 191}, {195, 197}, {201, 203}, {221, 221}, {223, 224},
      {227, 227}, {229, 230}, {245, 246}, {250, 250}, {260, 260}, {262, 268}, {272, 273}, {288, 288}, {290, 290},
      {300, 300}, {304, 304}, {522, 522}}},
    {err(Kind::BadArguments),
     {{130, 130}, {142, 142}, {147, 147}, {166, 166}, {199, 200}, {231, 232}, {234, 235}, {255, 255}, {270, 270},
      {287, 287}, {289, 289}}},
    {err(Kind::InvalidLength), {{183, 183}}},
    {err(Kind::InvalidSession), {{139, 141}, {144, 145}, {189, 190}}},
    {err(Kind::InvalidUserType), {{146, 146}, {148, 148}, {165, 165}, {219, 219}}},
    {err(Kind::AnotherUserAlreadyLoggedIn), {{158, 158}}},
    // 156 is a success only in a login's answer, which reads it itself.
    {err(Kind::UserAlreadyLoggedIn), {{156, 156}, {159, 159}}},
    {err(Kind::LoginPending), {{205, 205}}},
    {err(Kind::UserNotLoggedIn), {{160, 160}, {167, 167}, {309, 309}}},
    {err(Kind::LoginFailure), {{150, 150}, {155, 155}, {163, 163}, {206, 206}}},
    {err(Kind::UserLocked), {{164, 164}}},
    {err(Kind::InvalidObject), {{168, 169}, {257, 259}}},
    {err(Kind::KeyTypeInconsistent), {{280, 280}, {325, 325}}},
    {err(Kind::KeyNotFound), {{198, 198}, {208, 208}}},
    {err(Kind::UnextractableKey), {{286, 286}}},
    {err(Kind::MaxObjects), {{171, 171}, {216, 216}}},
    {err(Kind::KeySize), {{177, 177}}},
    {err(Kind::InProgress), {{184, 184}, {228, 228}, {321, 321}}},
    {err(Kind::AttributeValueInvalid), {{170, 170}, {251, 251}, {516, 516}}},
    {err(Kind::AttributeTypeInvalid), {{175, 175}}},
    {err(Kind::AttributeReadOnly), {{174, 174}}},
    {err(Kind::PinIncorrect), {{194, 194}, {204, 204}}},
    {err(Kind::PinNotSet), {{157, 157}}},
    {err(Kind::TemplateInconsistent), {{176, 176}}},
    {err(Kind::ReadWriteSoAlreadyExists), {{143, 143}}},
    {cert(Special::CertInternal), {{233, 233}, {237, 244}, {247, 247}, {271, 271}, {308, 308}}},
    {cert(Special::CertVerification), {{236, 236}}},
    {cert(Special::TaNotInstalled), {{248, 248}}},
    {cert(Special::TaInstalled), {{249, 249}}},
    {err(Kind::Policy), {{178, 180}}},
    {err(Kind::InvalidQuorumUser), {{211, 211}}},
    {err(Kind::InvalidQuorumMValue), {{209, 209}}},
    {err(Kind::InvalidQuorumService), {{210, 210}}},
    {err(Kind::QuorumFailed), {{213, 213}}},
    {err(Kind::DuplicateQuorumUser), {{212, 212}}},
    {err(Kind::UnwrappingKeyInvalid), {{283, 283}}},
    {err(Kind::UnwrappingKeyInconsistent), {{282, 282}}},
    {err(Kind::WrappingKeyInvalid), {{285, 285}}},
    {err(Kind::WrappingKeyInconsistent), {{284, 284}}},
    {err(Kind::TooManyRecords), {{153, 153}}},
    {err(Kind::InvalidInputData), {{129, 129}, {172, 173}}},
    {err(Kind::Throttled), {{187, 187}}},
    {err(Kind::AuditLogFull), {{261, 261}}},
    {err(Kind::SessionNotAllowed), {{560, 560}}},
    {err(Kind::PolicyAlreadyEnabled), {{528, 528}}},
};

// Client library codes, one per code of 0x40000040..0x4000005F; the rest of the
// range is DeviceFailure.
constexpr CodeRule kClientRules[] = {
    {err(Kind::TokenNotPresent), {{0x40000040, 0x40000040}}},
    {err(Kind::InternalError),
     {{0x40000044, 0x40000044}, {0x40000047, 0x40000048}, {0x4000004B, 0x4000004C}, {0x4000004F, 0x4000004F},
      {0x40000052, 0x40000052}, {0x40000056, 0x40000056}, {0x4000005F, 0x4000005F}}},
    {err(Kind::InvalidUserType), {{0x40000049, 0x40000049}}},
    {err(Kind::FunctionFailed), {{0x4000004E, 0x4000004E}, {0x4000005B, 0x4000005E}}},
    {err(Kind::UserNotLoggedIn), {{0x40000050, 0x40000050}}},
    {err(Kind::InvalidSession), {{0x40000051, 0x40000051}}},
    {err(Kind::UseDifferentNode), {{0x40000055, 0x40000055}}},
    {err(Kind::InProgress), {{0x40000059, 0x40000059}}},
    {err(Kind::TooManyRecords), {{0x4000005A, 0x4000005A}}},
};

// Cluster layer codes 0x30000080..0x3000008B.
constexpr CodeRule kClusterRules[] = {
    {err(Kind::FunctionFailed), {{0x30000080, 0x30000081}, {0x3000008A, 0x3000008B}}},
    {err(Kind::DeviceFailure), {{0x30000082, 0x30000082}, {0x30000084, 0x30000085}}},
    {err(Kind::InternalError), {{0x30000083, 0x30000083}, {0x30000088, 0x30000089}}},
    {err(Kind::ObjectNotSynced), {{0x30000086, 0x30000086}}},
    {err(Kind::ObjectNotInAllServers), {{0x30000087, 0x30000087}}},
};

// Crypto driver codes (ErrCode members only).
constexpr CodeRule kErrCodeRules[] = {
    {err(Kind::InternalError),
     {{1, 2}, {7, 7}, {19, 19}, {66, 66}, {0x40000104, 0x40000104}, {0x4000010B, 0x4000010B},
      {0x4000010E, 0x4000010E}, {0x40000110, 0x40000110}, {0x40000112, 0x40000112}, {0x40000115, 0x40000115},
      {0x40000118, 0x40000119}, {0x40000189, 0x40000189}, {0x4000018B, 0x4000018B}}},
    {err(Kind::BadArguments),
     {{3, 3}, {6, 6}, {8, 10}, {13, 14}, {24, 25}, {36, 36}, {40, 40}, {45, 45}, {47, 47}, {60, 60}, {65, 65},
      {0x40000102, 0x40000102}, {0x40000113, 0x40000114}, {0x40000181, 0x40000187}, {0x4000018A, 0x4000018A}}},
    {err(Kind::InvalidInputData), {{12, 12}, {18, 18}, {26, 27}, {64, 64}}},
    {err(Kind::InvalidLength), {{15, 15}, {0x40000116, 0x40000117}, {0x40000180, 0x40000180}, {0x40000188, 0x40000188}}},
    {err(Kind::InvalidKeyLength), {{16, 16}}},
    {err(Kind::DeviceFailure),
     {{0x40000100, 0x40000101}, {0x40000103, 0x40000103}, {0x40000106, 0x40000109}, {0x4000010C, 0x4000010D},
      {0x4000010F, 0x4000010F}, {0x40000111, 0x40000111}}},
    {err(Kind::UnMappedErrorCode), {{0x40000105, 0x40000105}, {0x4000010A, 0x4000010A}}},
};

// Dense lookup over [base, base + N).
template <std::size_t N>
constexpr std::array<Outcome, N> dense(std::uint32_t base, std::span<const CodeRule> rules, Outcome fill) {
    std::array<Outcome, N> out{};
    out.fill(fill);
    for (const CodeRule& r : rules) {
        for (const Span& s : r.codes) {
            for (std::uint32_t c = s.first; c <= s.last; ++c) out[c - base] = r.outcome;
        }
    }
    return out;
}

constexpr auto kRetCodeOutcomes = dense<kRetCodeLimit>(0, kRetCodeRules, Outcome{});
constexpr auto kClientOutcomes = dense<kClientRetCodeLast - kClientRetCodeFirst + 1>(
    kClientRetCodeFirst, kClientRules, err(Kind::DeviceFailure));
constexpr auto kClusterOutcomes =
    dense<kClusterRetCodeLast - kClusterRetCodeFirst + 1>(kClusterRetCodeFirst, kClusterRules, Outcome{});

std::expected<void, FirmwareError> realize(const Outcome& o, std::uint32_t code) {
    switch (o.special) {
        case Special::Success: return {};
        case Special::CertInternal:
            return std::unexpected(FirmwareError::certificate(FirmwareCertificateError::internal(code)));
        case Special::CertVerification:
            return std::unexpected(FirmwareError::certificate(FirmwareCertificateError::verification_failed()));
        case Special::TaNotInstalled:
            return std::unexpected(FirmwareError::certificate(
                FirmwareCertificateError::hsm_trust_anchor(TrustAnchorState::PartitionTaNotInstalled)));
        case Special::TaInstalled:
            return std::unexpected(FirmwareError::certificate(
                FirmwareCertificateError::hsm_trust_anchor(TrustAnchorState::PartitionTaInstalled)));
        case Special::None:
        case Special::Unset: break;
    }
    return std::unexpected(kind_carries_code(o.kind) ? FirmwareError::with_code(o.kind, code) : FirmwareError(o.kind));
}

std::string outcome_debug(const std::expected<void, FirmwareError>& r) {
    return r ? std::string("Ok(())") : "Err(" + r.error().debug() + ")";
}

void log_mapped(std::string_view name, const std::expected<void, FirmwareError>& r) {
    if (!platform::log_enabled(LogLevel::trace)) return;
    platform::log(LogLevel::trace, kFirmwareErrorLogTarget, "Mapped {} to {}", name, outcome_debug(r));
}

std::optional<Outcome> err_code_outcome(std::uint32_t code) {
    for (const CodeRule& r : kErrCodeRules) {
        for (const Span& s : r.codes) {
            if (code >= s.first && code <= s.last) return r.outcome;
        }
    }
    return std::nullopt;
}

// The outcome of a firmware return code (RetCode); null for a code that is none.
const Outcome* ret_code_outcome(std::uint32_t code) {
    if (code >= kRetCodeLimit || kRetCodeOutcomes[code].special == Special::Unset || !ret_code_from_u32(code)) {
        return nullptr;
    }
    return &kRetCodeOutcomes[code];
}

}  // namespace

std::string_view name_of(TrustAnchorState v) noexcept {
    return v == TrustAnchorState::PartitionTaNotInstalled ? "PartitionTaNotInstalled" : "PartitionTaInstalled";
}

std::string FirmwareCertificateError::display() const {
    switch (kind_) {
        case Kind::Internal: return "Internal error code: " + utils::hex32(code_);
        case Kind::VerificationFailed: return "Certification verification is failed.";
        case Kind::HsmTrustAnchor:
            return state_ == TrustAnchorState::PartitionTaInstalled ? "Trust anchor is already installed in Hsm."
                                                                     : "Requested trust anchor is not available.";
    }
    return {};
}

std::string FirmwareCertificateError::debug() const {
    switch (kind_) {
        case Kind::Internal: return fmt::format("Internal({})", code_);
        case Kind::VerificationFailed: return "VerificationFailed";
        case Kind::HsmTrustAnchor: return fmt::format("HsmTrustAnchor({})", name_of(state_));
    }
    return {};
}

bool FirmwareError::carries_code() const noexcept { return kind_carries_code(kind_); }

std::string FirmwareError::display() const {
    if (kind_ == Kind::Certificate) return render_text(row_of(kind_).text, {Field::rendered(cert_.display(), {})});
    return render_text(row_of(kind_).text, {Field::number(code_)});
}

std::string FirmwareError::debug() const {
    const std::string_view name = row_of(kind_).name;
    if (kind_ == Kind::Certificate) return fmt::format("{}({})", name, cert_.debug());
    if (carries_code()) return fmt::format("{}({})", name, code_);
    return std::string(name);
}

bool FirmwareError::should_track_error_metric() const noexcept {
    if (kind_ == Kind::Certificate) return cert_.should_track_error_metric();
    return row_of(kind_).metric == Answer::Yes;
}

bool FirmwareError::is_transient_error() const noexcept { return row_of(kind_).retryable == Answer::Yes; }

namespace {

// A nonzero code mapped with its lines: the trace lines of the mapping, an unknown code's
// error line. Out of line, so that a code mapped without lines costs no frame for them.
[[gnu::noinline]] std::expected<void, FirmwareError> map_with_lines(std::uint32_t code) {
    const bool trace = platform::log_enabled(LogLevel::trace);
    if (trace) {
        platform::log(LogLevel::trace, kFirmwareErrorLogTarget, "Mapped error {} received from HSM to FirmwareError {}",
                      code, return_code_text(code));
    }

    if (const Outcome* o = ret_code_outcome(code)) {
        auto r = realize(*o, code);
        if (trace) log_mapped(name_of(static_cast<RetCode>(code)), r);
        return r;
    }
    if (const auto client = client_ret_code_from_u32(code)) {
        auto r = realize(kClientOutcomes[code - kClientRetCodeFirst], code);
        if (trace) log_mapped(name_of(*client), r);
        return r;
    }
    if (const auto cluster = cluster_ret_code_from_u32(code)) {
        auto r = realize(kClusterOutcomes[code - kClusterRetCodeFirst], code);
        if (trace) log_mapped(name_of(*cluster), r);
        return r;
    }
    if (const auto ec = err_code_from_u32(code)) {
        if (const auto o = err_code_outcome(code)) {
            auto r = realize(*o, code);
            if (trace) log_mapped(name_of(*ec), r);
            return r;
        }
    }
    platform::log(LogLevel::err, kFirmwareErrorLogTarget, "Failed to map return value {} to any known error enum.", code);
    return std::unexpected(FirmwareError::with_code(Kind::UnMappedErrorCode, code));
}

}  // namespace

std::expected<void, FirmwareError> map_firmware_error(std::uint32_t code) {
    if (code == 0) return {};
    // A key probe's answer carries a status on every operation: without trace lines a
    // firmware code is one look in its table.
    if (!platform::log_enabled(LogLevel::trace)) {
        if (const Outcome* o = ret_code_outcome(code)) return realize(*o, code);
    }
    return map_with_lines(code);
}

std::expected<std::uint32_t, FirmwareError> map_firmware_error_or_code(std::uint32_t code) {
    auto r = map_firmware_error(code);
    if (!r) return std::unexpected(std::move(r.error()));
    return code;
}

FirmwareError firmware_error_from_decoding(const Error& decoding_error) {
    platform::log(LogLevel::err, kFirmwareErrorLogTarget, "Error in deserialization of data: {}",
                  decoding_error.display());
    return FirmwareError(Kind::HsmResponseProcessing);
}

std::string firmware_mapping_failure_text(std::uint32_t code) {
    return "Failed to map response code firmware error. Internal error code: " + utils::hex32(code);
}

}  // namespace velmora::core
