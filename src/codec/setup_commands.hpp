#pragma once
// The commands that bring an HSM connection up: server version, server information
// (management and cryptographic connection), version report, application
// initialisation, session authorisation and partition information.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codec/bring_up_errors.hpp"
#include "core/client_info.hpp"
#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "marshaling/packet.hpp"
#include "secret_alloc/secret_vec.hpp"

namespace velmora::codec {

inline constexpr std::string_view kSetupLogTarget = "velmora_codec::server_handshake";

// The version the client offers in the server version request.
inline constexpr std::uint8_t kServerVersionOfferMajor = 2;
inline constexpr std::uint8_t kServerVersionOfferMinor = 9;

inline constexpr std::uint8_t kMsgTypeServerVersion = 10;
inline constexpr std::uint8_t kMsgTypeManagementServerInfo = 0xF4;
inline constexpr std::uint8_t kMsgTypeCryptoServerInfo = 0xF5;
inline constexpr std::uint8_t kMsgTypeVersionReport = 0xAA;
inline constexpr std::size_t kServerInfoRequestSize = 48;
inline constexpr std::size_t kServerDetailsSize = 64;
inline constexpr std::size_t kVersionReportSize = 164;
inline constexpr std::uint32_t kVersionReportMagic = 0x0F00D1E0;
inline constexpr std::size_t kVersionReportPlatformMax = 57;
inline constexpr std::size_t kVersionReportBuildIdMax = 71;
inline constexpr std::string_view kPartitionName = "PARTITION_1";
inline constexpr std::size_t kPartitionInfoSize = 248;

struct ComponentVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    [[nodiscard]] std::string debug() const;
    friend bool operator==(const ComponentVersion&, const ComponentVersion&) = default;
};

// The management connection's server information.
using ServerDetails = std::array<std::uint8_t, kServerDetailsSize>;
// Bytes 24-55 of the server details: the partition's password encryption key.
inline constexpr std::size_t kPasswordKeyOffset = 24;
inline constexpr std::size_t kPasswordKeySize = 32;
// The server information answer: the details as they came but for the password encryption
// key, which is zero there and kept apart in secret storage (with it, an encrypted password
// block gives the password back).
struct ServerInformation {
    ServerDetails details{};
    secret_alloc::SecretVec password_key;
};
// The last 8 bytes of the server details, sent back on the cryptographic connection.
[[nodiscard]] std::array<std::uint8_t, 8> server_details_tail(const ServerDetails& details) noexcept;

// The one-byte component code of the version report (TARSEL_BRELTON_KSP is 8).
enum class ComponentType : std::uint8_t {
    TARSEL_BRELTON_SERVER = 0,
    TARSEL_BRELTON_CLIENT = 1,
    TARSEL_BRELTON_MGMT = 2,
    TARSEL_BRELTON_SDK_JCE = 3,
    TARSEL_BRELTON_SDK_PKCS11 = 4,
    TARSEL_BRELTON_SDK_OPENSSL = 5,
    TARSEL_BRELTON_KEY_MGMT = 6,
    TARSEL_BRELTON_CNG = 7,
    TARSEL_BRELTON_KSP = 8,
    TARSEL_BRELTON_SDK_JCE_LEGACY_API = 9,
    TARSEL_BRELTON_SDK_OPENSSL_PROVIDER = 10,
};
[[nodiscard]] std::string_view name_of(ComponentType v) noexcept;
[[nodiscard]] ComponentType component_type_of(core::ClientKind kind) noexcept;

// (application handle, flags) of the application initialisation answer.
struct AppInitializeResult {
    std::uint32_t app_handle = 0;
    std::uint32_t flags = 0;
    friend bool operator==(const AppInitializeResult&, const AppInitializeResult&) = default;
};

// Record bytes 16-263 of the partition information answer.
using PartitionInfo = std::array<std::uint8_t, kPartitionInfoSize>;

// Building the partition information request. FfiUnhandledRc carries the return code.
VELMORA_CATALOG_ERROR(GetPartitionInfoRequestError, FfiUnhandledRc /* code */, InternalError /* inner */,
                      InvalidPartitionNameSlice);

// Server version: both values required; payload major, minor.
[[nodiscard]] std::expected<marshaling::HsmRequest, codec::ServerVersionRequestError> create_server_version_request(
    std::optional<std::uint8_t> major, std::optional<std::uint8_t> minor);
// The answer must be exactly the two version bytes.
[[nodiscard]] std::expected<ComponentVersion, codec::ServerVersionResponseError> process_server_version_response(
    marshaling::HsmResponse response);

// Server information: a 48-byte payload holding `value` at 0, server flag 1.
[[nodiscard]] marshaling::HsmRequest create_server_info_request(std::uint8_t msg_type,
                                                                const std::array<std::uint8_t, 8>& value);
[[nodiscard]] marshaling::HsmRequest create_management_server_info_request();
[[nodiscard]] marshaling::HsmRequest create_crypto_server_info_request(const std::array<std::uint8_t, 8>& value);
// The first 64 bytes of the answer (at least 64 are required). The answer is read as a
// secret one: its plain payload is wiped as it is released.
[[nodiscard]] std::expected<ServerInformation, codec::ServerInfoResponseError> process_server_info_response(
    marshaling::HsmResponse response);
// The cryptographic connection's answer repeats the server details: only its status counts,
// and its payload is wiped unread.
[[nodiscard]] std::expected<void, core::FirmwareError> process_crypto_server_info_response(
    marshaling::HsmResponse response);

// The 164-byte version report of this client (message type 0xAA).
[[nodiscard]] std::expected<marshaling::HsmRequest, codec::VersionReportRequestError> create_version_report_request(
    const core::ClientInfo& info);

// Application initialisation of "PARTITION_1".
[[nodiscard]] std::expected<marshaling::HsmRequest, codec::AppInitializeError> create_app_initialize_request();
[[nodiscard]] std::expected<AppInitializeResult, codec::AppInitializeError> process_app_initialize_response(
    marshaling::HsmResponse response);

// Session authorisation: both handles required.
[[nodiscard]] std::expected<marshaling::HsmRequest, codec::AuthorizeSessionError> create_authorize_session_request(
    std::optional<std::uint32_t> session_handle, std::optional<std::uint32_t> target_session_handle);
[[nodiscard]] std::expected<void, codec::AuthorizeSessionResponseError> process_authorize_session_response(
    marshaling::HsmResponse response);

// Partition information; at most the first 15 bytes of the name travel.
[[nodiscard]] std::expected<marshaling::HsmRequest, GetPartitionInfoRequestError> create_get_partition_info_request(
    std::uint32_t session_handle, std::span<const std::uint8_t> partition_name);
[[nodiscard]] std::expected<PartitionInfo, core::FirmwareError> process_get_partition_info_response(
    marshaling::HsmResponse response);

}  // namespace velmora::codec
