#pragma once
// The client data query of the JSON extension command: which optional features an HSM
// allows this client. The request is a JSON text with a fresh request identifier; the
// answer is read with the extension protocol's rules (keys in any order, unknown keys
// skipped, no duplicate or missing fields, nothing after the text) as far as the client
// data needs them: the bodies of other operations are recognised by name only.
//
//   auto json = create_get_client_data_request();          // then create_tarsel_ext_request(json->text)
//   auto features = process_get_client_data_response(payload, json->request_id);

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/cert_store_records.hpp"
#include "core/error_catalog.hpp"
#include "marshaling/packet.hpp"

namespace velmora::codec {

inline constexpr std::string_view kClientDataLogTarget = "tarsel_ext_marshaling::get_client_data";

// One byte each, numbered in this order; a name this client does not know is Unknown.
enum class Feature : std::uint8_t {
    MtlsConfiguration,
    CertificateOperations,
    EcdsaCheckCurveId,
    EcdsaVerify,
    Ed25519ph,
    Ed25519,
    InsertMaskedUserObject,
    EcdhWithKdf,
    AllowEcdsaWithWeakHash,
    EcdhWithDigestKdf,
    AllowMldsa,
    CryptoAuditLoggingConfiguration,
    Unknown,
};
inline constexpr std::size_t kFeatureCount = 13;

[[nodiscard]] std::string_view name_of(Feature f) noexcept;
// Exact, case-sensitive match; anything else is Unknown.
[[nodiscard]] Feature feature_from_name(std::string_view name) noexcept;

// Neither failure carries detail: the caller reports both as a failed function.
VELMORA_CATALOG_ERROR(GetClientDataError, RequestFailed, ResponseFailed);

// {"request_id":"<uuid v4>","body":{"operation":"GetClientData","parameters":null}}
[[nodiscard]] std::expected<cert_store::ExtensionRequest, GetClientDataError> create_get_client_data_request();

// What an answer to the query says.
struct ClientDataAllowed {
    std::vector<Feature> features;  // in the answer's order, repeats and Unknown kept
};
struct ClientDataConfigMissing {};  // the HSM's own refusal: ConfigFileNotFound
struct OtherOperationAnswer {};     // a readable answer for another operation, Error and Unknown included
using ClientDataAnswer = std::variant<ClientDataAllowed, ClientDataConfigMissing, OtherOperationAnswer>;

// Reads the payload; an unreadable one gives the reader's message. Logs nothing.
[[nodiscard]] std::expected<ClientDataAnswer, std::string> read_client_data_answer(
    std::span<const std::uint8_t> payload);

// The allowed features. An answer for another operation logs ERROR "Unexpected response
// body received for process get client data response. Value: {}" with the payload text;
// an unreadable answer and the HSM's refusal fail without a log line. An answer whose
// request id is not `request_id` (the one sent) fails and logs ERROR "Response request id
// <{}> does not match the request id <{}>".
[[nodiscard]] std::expected<std::vector<Feature>, GetClientDataError> process_get_client_data_response(
    std::span<const std::uint8_t> payload, std::string_view request_id);

}  // namespace velmora::codec
