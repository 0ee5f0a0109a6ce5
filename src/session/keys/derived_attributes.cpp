/*
 * Answers a read of one derived attribute by sending other commands and converting what they
 * return. The entry point picks one reader per tag; the curve reader serves both EC attributes,
 * and the point reader also runs the public key export. Failures come at two levels: an error in
 * the outer expected ends the whole query, while an AttributeFailure inside the result belongs to
 * the one attribute. Each reader checks the outer level first, and a new failure has to be placed
 * at one of the two levels on purpose.
 */
#include "session/keys/derived_attributes.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "async/join.hpp"
#include "codec/object_commands.hpp"
#include "core/error_payload.hpp"
#include "encoding/ec_curve.hpp"
#include "encoding/ec_point.hpp"
#include "encoding/encoding_errors.hpp"
#include "platform/log.hpp"
#include "session/availability/key_command.hpp"
#include "session/core/metrics.hpp"
#include "session/keys/key_errors.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using core::Attribute;
using core::AttributeTag;
using platform::LogLevel;

// Named, not anonymous: a coroutine frame of the driver holds the record.
namespace derived_attributes_records {

// The point's export: a refusal counts against the connection as the codec reports it.
struct ChargedExportCommand : ExportPublicKeyCommand {
    // Copies the base traits and changes only the charge, so the safety, log target and sending
    // line stay those of ExportPublicKeyCommand. This kTraits hides the base one only for code
    // that names the derived type, so the command has to reach the driver as ChargedExportCommand.
    static constexpr CommandTraits kTraits = [] {
        CommandTraits traits = ExportPublicKeyCommand::kTraits;
        traits.refusal_charge = RefusalCharge::Own;
        return traits;
    }();
    static asio::awaitable<std::expected<void, Error>> charge_refusal(const codec::ExportPublicKeyResponseError& refusal,
                                                                      connection::HsmConnection& connection) {
        // The metrics judge the codec's refusal itself, not the GetAttributesError made from it.
        co_await update_metrics(refusal, connection);
        co_return std::expected<void, Error>{};
    }
};

// The outer braces build the derived aggregate and the inner ones its base part, whose only data
// member is the key handle.
inline ChargedExportCommand charged_export(std::uint64_t handle) { return ChargedExportCommand{{handle}}; }

}  // namespace derived_attributes_records

namespace {

namespace derived_attributes_detail {


using Step = std::expected<GetAttributeResult, GetAttributesError>;
using CurveOrFailure = std::expected<encoding::CurveId, AttributeFailure>;
using CurveOutcome = std::expected<CurveOrFailure, GetAttributesError>;

// Keeps the low-level error as the boxed payload of an internal AttributeAccessError, so the cause
// is still there to display. The tag is the attribute the caller asked for, not the one read from
// the HSM.
AttributeFailure internal_failure(AttributeTag tag, core::InnerErrorBox error) {
    return AttributeFailure{tag, core::internal_error<AttributeAccessError>(std::move(error))};
}

GetAttributeResult failed(AttributeFailure failure) {
    return GetAttributeResult{std::unexpected(std::move(failure)), std::nullopt};
}

AttributeFailure curve_failure(encoding::CurveIdErrorKind kind, core::Fields fields = {}) {
    return internal_failure(AttributeTag::EcParams, encoding::CurveIdError(kind, std::move(fields)));
}

// The HSM reports an EC key's curve as the OpenSSL number of the curve, in the attribute
// numbered like ModulusBits. Failures name EcParams.
asio::awaitable<CurveOutcome> read_curve_id(const BreltonSessionInternal& session, const HsmKey& key,
                                            const DriverIo& io) {
    // The result has three outcomes: an outer error for the query, an AttributeFailure for the
    // attribute, or the curve. Both callers test them in that order before they dereference twice.
    auto read = co_await get_single_attribute(session, key, AttributeTag::ModulusBits, io);
    if (!read) co_return std::unexpected(into_get_attributes_error(std::move(read.error())));
    if (!read->result) co_return CurveOutcome(CurveOrFailure(std::unexpect, std::move(read->result.error())));
    const auto* number = read->result->get<AttributeTag::ModulusBits>();
    if (number == nullptr) {
        co_return CurveOutcome(CurveOrFailure(std::unexpect, curve_failure(encoding::CurveIdErrorKind::IncorrectAttributeResponse)));
    }
    // Refuses numbers with the top bit of 32 set, which would be negative as signed values, before
    // the curve lookup. 0x80000001 gives CurveIdInvalid with the number as payload; 415, OpenSSL's
    // number for P-256, passes on to the lookup.
    if ((*number & 0x8000'0000U) != 0) {
        co_return CurveOutcome(
            CurveOrFailure(std::unexpect, curve_failure(encoding::CurveIdErrorKind::CurveIdInvalid, core::payload(*number))));
    }
    // A number that passed the range test but names no known curve is NidInvalid, so the two error
    // kinds tell a malformed number from an unsupported one.
    const auto curve = encoding::curve_from_number(*number);
    if (!curve) {
        co_return CurveOutcome(CurveOrFailure(std::unexpect, curve_failure(encoding::CurveIdErrorKind::NidInvalid, core::payload(*number))));
    }
    co_return CurveOutcome(CurveOrFailure(*curve));
}

asio::awaitable<Step> read_ec_params(const BreltonSessionInternal& session, const HsmKey& key, const DriverIo& io) {
    // No command of its own is sent for EcParams: the curve number is read, then turned locally
    // into the DER form of the curve's object identifier.
    auto curve = co_await read_curve_id(session, key, io);
    if (!curve) co_return std::unexpected(std::move(curve.error()));
    if (!*curve) co_return failed(std::move(curve->error()));
    const auto der = encoding::curve_oid_der(**curve);
    co_return attribute_value(Attribute::of<AttributeTag::EcParams>(std::vector<std::uint8_t>(der.begin(), der.end())));
}

GetAttributeResult mldsa_failure(session::MldsaAlgorithmErrorKind kind, core::Fields fields = {}) {
    return failed(internal_failure(AttributeTag::MldsaAlgorithm, session::MldsaAlgorithmError(kind, std::move(fields))));
}

asio::awaitable<Step> read_mldsa_algorithm(const BreltonSessionInternal& session, const HsmKey& key,
                                           const DriverIo& io) {
    auto read = co_await get_single_attribute(session, key, AttributeTag::ModulusBits, io);
    if (!read) co_return std::unexpected(into_get_attributes_error(std::move(read.error())));
    if (!read->result) co_return std::move(*read);
    const auto* number = read->result->get<AttributeTag::ModulusBits>();
    if (number == nullptr) co_return mldsa_failure(session::MldsaAlgorithmErrorKind::IncorrectAttributeResponse);
    // The range test has to come before the cast to one byte. Without it 0x101 would be cut to
    // 0x01 and could pass for a valid parameter set.
    if (*number > 0xFF) co_return mldsa_failure(session::MldsaAlgorithmErrorKind::AlgorithmValueInvalid, core::payload(*number));
    const auto algorithm = core::mldsa_algorithm_from(static_cast<std::uint8_t>(*number));
    if (!algorithm) {
        // A parameter set this system does not know fails the whole query.
        session::MldsaAlgorithmError unsupported(session::MldsaAlgorithmErrorKind::UnsupportedAlgorithm,
                                                  core::payload(*number));
        // Returned at the outer level, unlike the two mldsa_failure cases above, which spoil only
        // this attribute.
        co_return std::unexpected(into_get_attributes_error(
            GetAttributeError(session::GetAttributeErrorKind::MldsaAlgorithm, core::payload(std::move(unsupported)))));
    }
    co_return attribute_value(Attribute::of<AttributeTag::MldsaAlgorithm>(*algorithm));
}

// Both commands are always sent; only an RSA key has a modulus size.
asio::awaitable<Step> read_modulus_bits(const BreltonSessionInternal& session, const HsmKey& key, const DriverIo& io) {
    // Both results are complete before either is looked at, so the tests below can run in a fixed
    // order whichever answer came first.
    auto [key_type, bits] = co_await async::join(get_single_attribute(session, key, AttributeTag::KeyType, io),
                                                 get_single_attribute(session, key, AttributeTag::ModulusBits, io));
    if (!key_type) co_return std::unexpected(into_get_attributes_error(std::move(key_type.error())));
    if (!key_type->result) {
        // The failure was reported for KeyType, which the caller did not ask for, so its error is
        // moved under the ModulusBits tag.
        co_return failed(AttributeFailure{AttributeTag::ModulusBits, std::move(key_type->result.error().error)});
    }
    const auto* type = key_type->result->get<AttributeTag::KeyType>();
    // For an EC or ML-DSA key the same attribute number carries a curve or parameter set number.
    // Without this test such a number would be returned as a modulus size.
    if (type == nullptr || *type != core::KeyType::Rsa) {
        co_return attribute_failure(AttributeTag::ModulusBits, AttributeAccessError(AttributeAccessErrorKind::AttributeInvalid));
    }
    // Looked at only once the key is known to be RSA, so a failed size read on another kind of key
    // still ends as AttributeInvalid and does not end the query.
    if (!bits) co_return std::unexpected(into_get_attributes_error(std::move(bits.error())));
    co_return std::move(*bits);
}

AttributeFailure point_failure(core::InnerErrorBox error) { return internal_failure(AttributeTag::EcPoint, std::move(error)); }

GetAttributeResult point_value(std::vector<std::uint8_t> bytes) {
    return attribute_value(Attribute::of<AttributeTag::EcPoint>(std::move(bytes)));
}

// The conversion has three outcomes: an error for bytes it cannot take, an empty optional when
// they are already DER, or the new encoding. The length test only decides whether the trace line
// is written; the conversion itself judges the bytes.
GetAttributeResult ed25519_point(std::vector<std::uint8_t> exported) {
    constexpr std::size_t kRawKeyLength = 32;
    if (exported.size() == kRawKeyLength) platform::log(LogLevel::trace, kGetAttributeLogTarget, "DER encoding Point");
    auto der = encoding::ed25519_raw_key_to_der(exported);
    if (!der) return failed(point_failure(std::move(der.error())));
    if (!*der) {
        platform::log(LogLevel::trace, kGetAttributeLogTarget, "Point already encoded");
        return point_value(std::move(exported));
    }
    platform::log(LogLevel::trace, kGetAttributeLogTarget, "Successfully DER encoded ec point value.");
    return point_value(std::move(**der));
}

// Prime curves: always a DER OCTET STRING around the uncompressed point, whichever form
// the HSM exported.
GetAttributeResult prime_curve_point(encoding::CurveId curve, std::vector<std::uint8_t> exported) {
    // The check answers yes, no or error. Yes returns the exported bytes unchanged, because
    // encoding them again would wrap one OCTET STRING in another; no leads to the encoding step,
    // which can still reject the point.
    auto encoded = encoding::is_der_encoded_point(curve, exported);
    if (!encoded) return failed(point_failure(std::move(encoded.error())));
    if (*encoded) {
        platform::log(LogLevel::trace, kGetAttributeLogTarget, "EC Point already encoded");
        platform::log(LogLevel::trace, kGetAttributeLogTarget, "Successfully validated the public key point.");
        return point_value(std::move(exported));
    }
    platform::log(LogLevel::trace, kGetAttributeLogTarget, "DER encoding EC Point");
    auto der = encoding::uncompressed_point_to_der(curve, exported);
    if (!der) return failed(point_failure(std::move(der.error())));
    platform::log(LogLevel::trace, kGetAttributeLogTarget, "Successfully validated the public key point.");
    platform::log(LogLevel::trace, kGetAttributeLogTarget, "Successfully DER encoded ec point value.");
    return point_value(std::move(*der));
}

asio::awaitable<Step> read_ec_point(const BreltonSessionInternal& session, const HsmKey& key, const DriverIo& io) {
    // run_key_command takes the key by value, while the caller's key is needed again for the curve
    // read, so a copy is given away.
    HsmKey target = key;
    auto exported = co_await run_key_command(session, std::move(target), &derived_attributes_records::charged_export, io);
    if (!exported) {
        // Only the HSM's refusal becomes the attribute's own failure. Lookup, request and
        // connection errors go on to end the whole query.
        if (const auto* refused = export_refusal(exported.error())) co_return failed(point_failure(core::InnerErrorBox(*refused)));
        co_return std::unexpected(std::move(exported.error()));
    }
    // The curve is read after the export succeeded, so a refused export costs no second command.
    // The bytes are not interpreted until the curve is known, because Ed25519 and prime curves are
    // encoded differently.
    auto curve = co_await read_curve_id(session, key, io);
    if (!curve) co_return std::unexpected(std::move(curve.error()));
    if (!*curve) co_return failed(std::move(curve->error()));
    if (**curve == encoding::CurveId::Ed25519) co_return ed25519_point(std::move(exported->value));
    co_return prime_curve_point(**curve, std::move(exported->value));
}

}  // namespace derived_attributes_detail

}  // namespace

// This list and the switch in read_derived_attribute must change together: a tag added only here
// would reach the default case and be read as ModulusBits.
bool is_derived_attribute(AttributeTag tag) noexcept {
    return tag == AttributeTag::MldsaAlgorithm || tag == AttributeTag::EcParams || tag == AttributeTag::EcPoint ||
           tag == AttributeTag::ModulusBits;
}

asio::awaitable<std::expected<GetAttributeResult, GetAttributesError>> read_derived_attribute(
    const BreltonSessionInternal& session, HsmKey key, AttributeTag tag, const DriverIo& io) {
    using namespace derived_attributes_detail;
    switch (tag) {
        case AttributeTag::EcParams: co_return co_await read_ec_params(session, key, io);
        case AttributeTag::EcPoint: co_return co_await read_ec_point(session, key, io);
        case AttributeTag::MldsaAlgorithm: co_return co_await read_mldsa_algorithm(session, key, io);
        // ModulusBits arrives here, and so would any tag outside the four; callers are expected to
        // ask is_derived_attribute first.
        default: break;
    }
    co_return co_await read_modulus_bits(session, key, io);
}

// Gives each source of failure its own GetAttributesError. The branches matter beyond the text,
// since export_refusal later tells a refusal from the rest by the kind and payload chosen here.
GetAttributesError ExportPublicKeyCommand::error(
    CommandFailure<codec::ExportPublicKeyRequestError, codec::ExportPublicKeyResponseError> failure) {
    return failure.read(
        [](codec::ExportPublicKeyRequestError error) {
            platform::log(LogLevel::err, kGetAttributeLogTarget, "Failed to create public key export request {}",
                          error.display());
            return core::to_operation_error<GetAttributesError>(core::ProviderError::internal(std::move(error)));
        },
        [](codec::ExportPublicKeyResponseError error) {
            // Boxed whole and unlogged. Changing the kind or the payload type here would make
            // export_refusal return null, and a refused export would then end the whole query.
            return core::internal_error<GetAttributesError>(core::InnerErrorBox(std::move(error)));
        },
        [](GetHsmConnectionError error) {
            // No HSM holding the key is a problem of the key; any other lookup failure is reported
            // as a lost device.
            if (error.kind() == provider::GetHsmConnectionErrorKind::NoMatchingHsmFound) {
                return core::to_operation_error<GetAttributesError>(
                    core::KeyUsageError(core::KeyUsageErrorKind::KeyNotFound));
            }
            return core::to_operation_error<GetAttributesError>(core::DeviceError(core::DeviceErrorKind::Disconnected));
        },
        standard_connection_error);
}

// Two tests are needed because other failures may also be Internal. Callers read or copy the
// refusal while the error it came from is still alive.
const codec::ExportPublicKeyResponseError* export_refusal(const GetAttributesError& error) {
    if (error.kind() != GetAttributesError::Kind::Internal) return nullptr;
    return error.payload_as<codec::ExportPublicKeyResponseError>();
}

}  // namespace velmora::session
