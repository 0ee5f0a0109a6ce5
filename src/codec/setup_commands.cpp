#include "codec/setup_commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "codec/mgmt_support.hpp"
#include "codec/response_checks.hpp"
#include "marshaling/byte_order.hpp"
#include "marshaling/secret_packet.hpp"
#include "platform/memory_lock.hpp"
#include "marshaling/requests/session_requests.hpp"

namespace velmora::codec {

using mgmt::LogLevel;
using platform::log;

namespace {

constexpr std::string_view kAppInitTarget = "velmora_codec::app_initialize";
constexpr std::string_view kAuthorizeTarget = "velmora_codec::authorize_session";
constexpr std::string_view kPartitionTarget = "velmora_codec::get_partition_info";
constexpr std::size_t kAppInitializeRecord = 20;
constexpr std::size_t kAuthorizeRecord = 16;
constexpr std::size_t kPartitionRecord = 264;
constexpr std::size_t kMaxPartitionName = 15;
constexpr std::size_t kVersionTextOffset = 32;
constexpr std::size_t kVersionTextField = 129;

namespace partition_request {
using Kind = GetPartitionInfoRequestErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(FfiUnhandledRc, "Unhandled return code received from ark1_api. Code: {:08X?}.", Yes, No),
    VELMORA_ROW(InternalError, "Failed to create GetPartitionInfo request. Error: {}", Payload, Payload),
    VELMORA_ROW(InvalidPartitionNameSlice, "An invalid partition name was passed.", No, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace partition_request

constexpr std::array<std::string_view, 11> kComponentNames = {
    "TARSEL_BRELTON_SERVER",     "TARSEL_BRELTON_CLIENT",        "TARSEL_BRELTON_MGMT",
    "TARSEL_BRELTON_SDK_JCE",    "TARSEL_BRELTON_SDK_PKCS11",    "TARSEL_BRELTON_SDK_OPENSSL",
    "TARSEL_BRELTON_KEY_MGMT",   "TARSEL_BRELTON_CNG",           "TARSEL_BRELTON_KSP",
    "TARSEL_BRELTON_SDK_JCE_LEGACY_API", "TARSEL_BRELTON_SDK_OPENSSL_PROVIDER"};

// At most `max` bytes of `text`, never splitting a UTF-8 sequence.
std::string_view cut_text(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t n = max;
    while (n > 0 && (static_cast<std::uint8_t>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

}  // namespace

std::span<const core::Row> GetPartitionInfoRequestError::table() noexcept { return partition_request::kRows; }

std::string ComponentVersion::debug() const {
    return fmt::format("ComponentVersion {{ major: {}, minor: {} }}", major, minor);
}

std::array<std::uint8_t, 8> server_details_tail(const ServerDetails& details) noexcept {
    std::array<std::uint8_t, 8> tail{};
    std::copy(details.end() - 8, details.end(), tail.begin());
    return tail;
}

std::string_view name_of(ComponentType v) noexcept {
    const auto i = static_cast<std::size_t>(v);
    return i < kComponentNames.size() ? kComponentNames[i] : std::string_view("Unknown");
}

ComponentType component_type_of(core::ClientKind kind) noexcept {
    switch (kind) {
        case core::ClientKind::Pkcs11: return ComponentType::TARSEL_BRELTON_SDK_PKCS11;
        case core::ClientKind::OpenSSL: return ComponentType::TARSEL_BRELTON_SDK_OPENSSL;
        case core::ClientKind::Jce: return ComponentType::TARSEL_BRELTON_SDK_JCE;
        case core::ClientKind::CLI: return ComponentType::TARSEL_BRELTON_MGMT;
        case core::ClientKind::JceLegacyApi: return ComponentType::TARSEL_BRELTON_SDK_JCE_LEGACY_API;
        case core::ClientKind::Ksp: return ComponentType::TARSEL_BRELTON_KSP;
        case core::ClientKind::Cng: return ComponentType::TARSEL_BRELTON_CNG;
        case core::ClientKind::OpenSSLProvider: return ComponentType::TARSEL_BRELTON_SDK_OPENSSL_PROVIDER;
    }
    return ComponentType::TARSEL_BRELTON_KSP;
}

// ---------------------------------------------------------------- server version

std::expected<marshaling::HsmRequest, codec::ServerVersionRequestError> create_server_version_request(
    std::optional<std::uint8_t> major, std::optional<std::uint8_t> minor) {
    using Kind = codec::ServerVersionRequestErrorKind;
    if (!major) return std::unexpected(codec::ServerVersionRequestError(Kind::InvalidMajorVersionParameter));
    if (!minor) return std::unexpected(codec::ServerVersionRequestError(Kind::InvalidMinorVersionParameter));
    return mgmt::own_request(kMsgTypeServerVersion, 0, marshaling::Bytes{*major, *minor});
}

std::expected<ComponentVersion, codec::ServerVersionResponseError> process_server_version_response(
    marshaling::HsmResponse response) {
    using Kind = codec::ServerVersionResponseErrorKind;
    if (auto status = core::map_firmware_error(response.header.status); !status) {
        return std::unexpected(codec::ServerVersionResponseError(
            Kind::HsmOperationFailed, {core::Field::cause(core::InnerErrorBox(std::move(status.error())))}));
    }
    const auto rec = mgmt::record_of<2>(response.payload);
    if (!rec) {
        log(LogLevel::err, kSetupLogTarget, "Failed to process response of server version info. Response: {}. Error: {}",
            marshaling::to_debug_string(response), rec.error().display());
        return std::unexpected(codec::ServerVersionResponseError(Kind::HsmResponseProcessingFailed));
    }
    const ComponentVersion version{(*rec)[0], (*rec)[1]};
    log(LogLevel::trace, kSetupLogTarget, "Received server version: {}", version.debug());
    return version;
}

// ---------------------------------------------------------------- server information

marshaling::HsmRequest create_server_info_request(std::uint8_t msg_type, const std::array<std::uint8_t, 8>& value) {
    marshaling::Bytes payload(kServerInfoRequestSize, 0);
    std::copy(value.begin(), value.end(), payload.begin());
    auto req = mgmt::own_request(msg_type, 1, std::move(payload));
    log(LogLevel::trace, kSetupLogTarget, "Successfully created the server information request.");
    return req;
}

marshaling::HsmRequest create_management_server_info_request() {
    return create_server_info_request(kMsgTypeManagementServerInfo, {});
}

marshaling::HsmRequest create_crypto_server_info_request(const std::array<std::uint8_t, 8>& value) {
    return create_server_info_request(kMsgTypeCryptoServerInfo, value);
}

std::expected<ServerInformation, codec::ServerInfoResponseError> process_server_info_response(
    marshaling::HsmResponse response) {
    using Kind = codec::ServerInfoResponseErrorKind;
    const marshaling::SecretHsmResponse answer = marshaling::to_secret_response(std::move(response));
    if (auto status = core::map_firmware_error(answer.header.status); !status) {
        return std::unexpected(mgmt::holding<codec::ServerInfoResponseError>(Kind::FirmwareError, status.error()));
    }
    const auto payload = answer.payload.as_slice();
    if (payload.size() < kServerDetailsSize) {
        return std::unexpected(codec::ServerInfoResponseError(
            Kind::PayloadProcessing,
            {core::Field::text(fmt::format("Server details response has invalid payload length. Length: {}. Expected: {}",
                                           payload.size(), kServerDetailsSize))}));
    }
    auto rec = mgmt::record_of<kServerDetailsSize>(payload.first(kServerDetailsSize));
    if (!rec) {
        const marshaling::HsmResponse shown{answer.header, marshaling::Bytes(payload.begin(), payload.end())};
        return std::unexpected(codec::ServerInfoResponseError(
            Kind::PayloadProcessing,
            {core::Field::text(fmt::format("Failed to process response of server details. Response: {}. Error: {}",
                                           marshaling::to_debug_string(shown), rec.error().display()))}));
    }
    ServerInformation out{*rec, secret_alloc::SecretVec::copy_of(payload.subspan(kPasswordKeyOffset, kPasswordKeySize))};
    std::fill_n(out.details.begin() + kPasswordKeyOffset, kPasswordKeySize, std::uint8_t{0});
    platform::secure_wipe(rec->data(), rec->size());
    log(LogLevel::trace, kSetupLogTarget, "Successfully parsed server details response.");
    return out;
}

std::expected<void, core::FirmwareError> process_crypto_server_info_response(marshaling::HsmResponse response) {
    const marshaling::SecretHsmResponse answer = marshaling::to_secret_response(std::move(response));
    return core::map_firmware_error(answer.header.status);
}

// ---------------------------------------------------------------- version report

std::expected<marshaling::HsmRequest, codec::VersionReportRequestError> create_version_report_request(
    const core::ClientInfo& info) {
    log(LogLevel::info, kSetupLogTarget, "Reporting sdk version {}", info.display());
    std::string_view platform_text = info.platform;
    std::string_view build_id = info.build_identifier;
    if (platform_text.size() > kVersionReportPlatformMax) {
        log(LogLevel::warn, kSetupLogTarget, "Length of platform is too large for reporting: {}", platform_text);
        platform_text = cut_text(platform_text, kVersionReportPlatformMax);
    }
    if (build_id.size() > kVersionReportBuildIdMax) {
        log(LogLevel::warn, kSetupLogTarget, "Length of forgeline_build_id is too large for reporting: {}", build_id);
        build_id = cut_text(build_id, kVersionReportBuildIdMax);
    }
    const std::string text = fmt::format("{}:{}", platform_text, build_id);
    const ComponentType component = component_type_of(info.kind);
    log(LogLevel::trace, kSetupLogTarget, "Component type = {}", name_of(component));

    marshaling::Bytes payload(kVersionReportSize, 0);
    marshaling::put_le<std::uint32_t>(payload, 0, kVersionReportMagic);
    marshaling::put_le<std::uint32_t>(payload, 4, info.version.major);
    marshaling::put_le<std::uint32_t>(payload, 8, info.version.minor);
    marshaling::put_le<std::uint32_t>(payload, 12, info.version.patch);
    payload[16] = static_cast<std::uint8_t>(component);
    std::copy_n(text.begin(), std::min(text.size(), kVersionTextField),
                payload.begin() + static_cast<std::ptrdiff_t>(kVersionTextOffset));
    auto req = mgmt::own_request(kMsgTypeVersionReport, 0, std::move(payload));
    log(LogLevel::trace, kSetupLogTarget, "Successfully created request for version reporting: {}", info.display());
    return req;
}

// ---------------------------------------------------------------- application initialisation

// Builder return codes of application initialisation that have a variant of their own;
// any other code is FfiUnhandledRc with its number.
constexpr support::ReturnCodeRow<codec::AppInitializeErrorKind> kAppInitializeCodes[] = {
    {marshaling::rc::kInvalidArguments, codec::AppInitializeErrorKind::CApiInvalidParameterSpecified}};

std::expected<marshaling::HsmRequest, codec::AppInitializeError> create_app_initialize_request() {
    using Kind = codec::AppInitializeErrorKind;
    auto r = marshaling::invoke_request_builder([](marshaling::AssembledRequest& out) {
        return marshaling::build_app_initialize_request(
            {.first_value = 0, .second_value = 0xFFFFFFFF, .third_value = 0, .partition_name = kPartitionName}, out);
    });
    if (r) return std::move(*r);
    auto& e = r.error();
    log(LogLevel::err, kAppInitTarget, "HsmRequestFfiError received during app initialization: {}", e.debug());
    if (auto k = support::kind_for_code(e, kAppInitializeCodes)) {
        return std::unexpected(support::unit<codec::AppInitializeError>(*k));
    }
    if (mgmt::is_unhandled_rc(e)) {
        return std::unexpected(
            codec::AppInitializeError(Kind::FfiUnhandledRc, {core::Field::text(fmt::format("C API Return Code: {}", e.code()))}));
    }
    return std::unexpected(mgmt::wrapping<codec::AppInitializeError>(Kind::UnexpectedRequestGenerationError, std::move(e)));
}

std::expected<AppInitializeResult, codec::AppInitializeError> process_app_initialize_response(
    marshaling::HsmResponse response) {
    using Kind = codec::AppInitializeErrorKind;
    if (auto status = core::map_firmware_error(response.header.status); !status) {
        log(LogLevel::err, kAppInitTarget, "Hsm returned failure for Application Initialize request. Error: {}",
            status.error().debug());
        return std::unexpected(codec::AppInitializeError(
            Kind::HsmOperationFailed, {core::Field::cause(core::InnerErrorBox(std::move(status.error())))}));
    }
    log(LogLevel::trace, kAppInitTarget, "Successfully verified hsm response for app initialize.");
    const auto rec = mgmt::record_of<kAppInitializeRecord>(response.payload);
    if (!rec) {
        log(LogLevel::err, kAppInitTarget,
            "Failed to process response of application initialization. Response: {}. Error: {}",
            marshaling::to_debug_string(response), rec.error().display());
        return std::unexpected(codec::AppInitializeError(Kind::HsmResponseProcessingFailed));
    }
    log(LogLevel::trace, kAppInitTarget, "Successfully processed response of application initialization.");
    const std::uint32_t code = mgmt::be32(*rec, 0);
    if (code != 0) {
        log(LogLevel::err, kAppInitTarget, "HSM failed to process initialize request: {}.", code);
        ResponseProcessingError inner(ResponseProcessingErrorKind::GeneralHsmError,
                                      {core::Field::text("Initialize Failed"), core::Field::number(code)});
        return std::unexpected(
            codec::AppInitializeError(Kind::HsmOperationFailed, {core::Field::cause(core::InnerErrorBox(std::move(inner)))}));
    }
    return AppInitializeResult{mgmt::be32(*rec, 16), mgmt::be32(*rec, 4)};
}

// ---------------------------------------------------------------- session authorisation

std::expected<marshaling::HsmRequest, codec::AuthorizeSessionError> create_authorize_session_request(
    std::optional<std::uint32_t> session_handle, std::optional<std::uint32_t> target_session_handle) {
    using Kind = codec::AuthorizeSessionErrorKind;
    if (!session_handle) return std::unexpected(codec::AuthorizeSessionError(Kind::InvalidSessionHandle));
    if (!target_session_handle) return std::unexpected(codec::AuthorizeSessionError(Kind::InvalidTargetSessionHandle));
    auto r = marshaling::invoke_request_builder([&](marshaling::AssembledRequest& out) {
        return marshaling::build_authorize_session_request(
            {.session_handle = *session_handle, .authorization = *target_session_handle}, out);
    });
    if (r) return std::move(*r);
    auto& e = r.error();
    log(LogLevel::err, kAuthorizeTarget, "HsmRequestFfiError received during authorize session: {}", e.debug());
    if (mgmt::is_unhandled_rc(e)) {
        return std::unexpected(codec::AuthorizeSessionError(
            Kind::FfiUnhandledRc, {core::Field::text(fmt::format("C API Return Code: {}", e.code()))}));
    }
    return std::unexpected(
        mgmt::wrapping<codec::AuthorizeSessionError>(Kind::UnexpectedRequestGenerationError, std::move(e)));
}

std::expected<void, codec::AuthorizeSessionResponseError> process_authorize_session_response(
    marshaling::HsmResponse response) {
    using Kind = codec::AuthorizeSessionResponseErrorKind;
    if (auto status = core::map_firmware_error(response.header.status); !status) {
        return std::unexpected(codec::AuthorizeSessionResponseError(
            Kind::HsmOperationFailed, {core::Field::cause(core::InnerErrorBox(std::move(status.error())))}));
    }
    log(LogLevel::trace, kAuthorizeTarget, "HSM returned SUCCESS response code for authorize session.");
    const auto rec = mgmt::record_of<kAuthorizeRecord>(response.payload);
    if (!rec) {
        log(LogLevel::err, kAuthorizeTarget, "Failed to process response of session authorization. Response: {}. Error: {}",
            marshaling::to_debug_string(response), rec.error().display());
        return std::unexpected(codec::AuthorizeSessionResponseError(Kind::HsmResponseProcessingFailed));
    }
    log(LogLevel::trace, kAuthorizeTarget, "Successfully processed response of session authorization.");
    const std::uint32_t code = mgmt::be32(*rec, 0);
    if (code != 0) {
        log(LogLevel::err, kAuthorizeTarget, "HSM failed to authorize session: {}.", code);
        ResponseProcessingError inner(ResponseProcessingErrorKind::GeneralHsmError,
                                      {core::Field::text("Authorize Session Failed"), core::Field::number(code)});
        return std::unexpected(codec::AuthorizeSessionResponseError(
            Kind::HsmOperationFailed, {core::Field::cause(core::InnerErrorBox(std::move(inner)))}));
    }
    log(LogLevel::trace, kAuthorizeTarget, "Authorize session response successful.");
    return {};
}

// ---------------------------------------------------------------- partition information

std::expected<marshaling::HsmRequest, GetPartitionInfoRequestError> create_get_partition_info_request(
    std::uint32_t session_handle, std::span<const std::uint8_t> partition_name) {
    using Kind = GetPartitionInfoRequestErrorKind;
    log(LogLevel::trace, kPartitionTarget, "Creating GetPartitionInfo request packet");
    const auto name = partition_name.first(std::min(partition_name.size(), kMaxPartitionName));
    auto r = marshaling::invoke_request_builder([&](marshaling::AssembledRequest& out) {
        return marshaling::build_get_partition_info_request(
            {.session_handle = session_handle, .partition_name = name, .name_len = static_cast<std::uint32_t>(name.size())},
            out);
    });
    if (r) return std::move(*r);
    auto& e = r.error();
    mgmt::log_ffi_error(kPartitionTarget, e);
    if (mgmt::is_unhandled_rc(e)) return std::unexpected(mgmt::with_number<GetPartitionInfoRequestError>(Kind::FfiUnhandledRc, e.code()));
    return std::unexpected(mgmt::wrapping<GetPartitionInfoRequestError>(Kind::InternalError, std::move(e)));
}

std::expected<PartitionInfo, core::FirmwareError> process_get_partition_info_response(
    marshaling::HsmResponse response) {
    if (auto status = core::map_firmware_error(response.header.status); !status) return std::unexpected(status.error());
    const auto rec = mgmt::record_of<kPartitionRecord>(response.payload);
    if (!rec) {
        log(LogLevel::err, kPartitionTarget, "Failed to process response of getting partition info. Response: {}. Error: {}",
            marshaling::to_debug_string(response), rec.error().display());
        return std::unexpected(core::FirmwareError(core::FirmwareErrorKind::HsmResponseProcessing));
    }
    log(LogLevel::trace, kPartitionTarget, "Successfully processed response of getting partition info.");
    const std::uint32_t code = mgmt::be32(*rec, 0);
    if (auto mapped = core::map_firmware_error(code); !mapped) {
        log(LogLevel::err, kPartitionTarget, "HSM failed to get partition info: {}.", code);
        return std::unexpected(mapped.error());
    }
    log(LogLevel::trace, kPartitionTarget, "GetPartitionInfo response successful.");
    PartitionInfo info{};
    std::copy(rec->begin() + 16, rec->end(), info.begin());
    return info;
}

}  // namespace velmora::codec
