/*
 * Derives a key from an EC base key and a peer's point, either inside the HSM with the X9.63 KDF
 * or on the host from the product of a point multiplication. ecdh_derive_key checks session,
 * curve, KDF choice and the Derive attribute, in that order, and then runs derive_key_inner as a
 * step of the common key creation flow. On the host path the x coordinate is extended with the
 * shared data, hashed if asked, cut to the template's key size and imported as the new key's
 * value. ec_point_multiplication offers the bare product with its own checks. The drivers below
 * these entry points don't repeat the checks, so a new caller must make them first.
 */
#include "session/mechanisms/wrap_derive/ecdh_derive.hpp"

#include <algorithm>
#include <utility>

#include "codec/derive_commands.hpp"
#include "codec/ec_point_mult_commands.hpp"
#include "codec/key_commands.hpp"
#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "encoding/encoding_errors.hpp"
#include "marshaling/secret_packet.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/availability/key_command.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/keys/get_attributes.hpp"
#include "session/mechanisms/cipher/key_handle_command.hpp"
#include "session/mechanisms/wrap_derive/key_import.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "session/records/client_digest.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using encoding::CurveId;
using platform::LogLevel;
using secret_alloc::SecretVec;
using T = core::AttributeTag;
using Bytes = std::vector<std::uint8_t>;

namespace {

// These four helpers are templates because the same failures are reported both as EcdhDeriveError
// and as EcdhKeyDerivationError.
template <class Op>
Op ecdh_provider(core::ProviderErrorKind kind) {
    return core::to_operation_error<Op>(core::ProviderError(kind));
}

template <class Op>
Op ecdh_internal(core::InnerErrorBox inner) {
    return core::to_operation_error<Op>(core::ProviderError::internal(std::move(inner)));
}

template <class Op>
Op ecdh_key_usage(core::KeyUsageErrorKind kind) {
    return core::to_operation_error<Op>(core::KeyUsageError(kind));
}

template <class Op>
Op ecdh_not_implemented(std::string text) {
    return core::to_operation_error<Op>(core::ProviderError::operation_not_implemented(std::move(text)));
}

// The curve named by the base key's EcParams attribute.
template <class Op>
asio::awaitable<std::expected<CurveId, Op>> read_base_key_curve(const BreltonSessionInternal& session, HsmKey key,
                                                               std::string_view target) {
    // The empty EcParams value is there only to say which attribute is wanted; the answer comes
    // back in the results.
    std::vector<core::Attribute> wanted{core::Attribute::of<T::EcParams>({})};
    std::vector<SubTemplateRequest> no_templates;
    auto results = co_await run_get_attributes(session, std::move(key), std::move(wanted), std::move(no_templates));
    // A failed call, an empty result and a refused attribute all become KeyTypeInconsistent, since
    // a key whose EcParams can't be read can't serve as an EC base key. The real cause is only in
    // the log, and an empty result leaves no line.
    if (!results || results->empty() || !results->front().result) {
        if (!results) {
            platform::log(LogLevel::err, target, "{}", results.error().display());
        } else if (!results->empty()) {
            platform::log(LogLevel::err, target, "{}", results->front().result.error().error.display());
        }
        co_return std::unexpected(ecdh_key_usage<Op>(core::KeyUsageErrorKind::KeyTypeInconsistent));
    }
    // Refers into `results`, which therefore has to stay alive until the curve has been decoded.
    const core::Attribute& read = *results->front().result;
    const auto* params = read.template get<T::EcParams>();
    if (params == nullptr) {
        platform::log(LogLevel::err, target, "IE000: Expect EcParams, but received {}.", core::name_of(read.tag()));
        co_return std::unexpected(ecdh_provider<Op>(core::ProviderErrorKind::FunctionFailed));
    }
    const auto curve = encoding::ec_curve_from_ec_params(*params);
    // The attribute was read but names no curve known here, which is an internal error and not a
    // wrong key type.
    if (!curve) {
        co_return std::unexpected(
            ecdh_internal<Op>(core::InnerErrorBox(encoding::EcParamToNidError(encoding::EcParamToNidErrorKind::EcParamToNid))));
    }
    co_return *curve;
}

// A coordinate left-padded with zeros to `length` bytes.
SecretVec ecdh_padded(std::span<const std::uint8_t> value, std::size_t length) {
    SecretVec out;
    // The zeros come first, so the number stays the same in big-endian form: a 30-byte value with
    // length 32 gets 2 zeros in front. A value longer than `length` gets none and is kept whole,
    // because min stops the subtraction from going below zero.
    if (!out.resize(length - std::min(length, value.size()))) return out;
    // A failed extension gives back an empty vector, so no half-built value of zeros leaves the
    // function.
    if (!out.extend_from_slice(value)) return SecretVec();
    return out;
}

// Copies out of secret memory into an ordinary vector, so use it only for values that are public,
// as the curve's prime and the peer's coordinates are.
Bytes ecdh_plain(const SecretVec& v) { return Bytes(v.as_slice().begin(), v.as_slice().end()); }

// The request is built in secret memory by the codec; it carries only the template and
// the peer's public point, so the driver's plain request may hold it.
marshaling::HsmRequest ecdh_plain_request(marshaling::SecretHsmRequest& request) {
    const auto ext = request.extended_header();
    const auto payload = request.payload();
    return marshaling::HsmRequest(request.header(), Bytes(ext.begin(), ext.end()), Bytes(payload.begin(), payload.end()));
}

// The creation flow's error in the derivation's terms; the derivation's own error comes
// out of its box whole.
EcdhKeyDerivationError ecdh_from_creation(const KeyCreationError& error) {
    using From = KeyCreationError::Kind;
    using To = EcdhKeyDerivationError::Kind;
    switch (error.kind()) {
        case From::Internal:
            // This undoes the boxing done by the step in ecdh_derive_key: the creation flow only
            // carries KeyCreationError, so a derivation error travels as its payload. An Internal
            // error with any other payload is boxed again below.
            if (const auto* own = dynamic_cast<const EcdhKeyDerivationError*>(error.payload_error())) return *own;
            break;
        case From::Attribute: return EcdhKeyDerivationError(To::Attribute, error.fields());
        case From::Authentication: return EcdhKeyDerivationError(To::Authentication, error.fields());
        case From::Device: return EcdhKeyDerivationError(To::Device, error.fields());
        case From::Provider: return EcdhKeyDerivationError(To::Provider, error.fields());
        case From::Session: return EcdhKeyDerivationError(To::Session, error.fields());
        case From::KeyCreation: return EcdhKeyDerivationError(To::KeyCreation, error.fields());
        // Has no counterpart among the derivation's kinds, so it is reported as an internal error.
        // ecdh_derive_key has already refused a session that isn't read-write before the flow
        // starts.
        case From::ReadOnlyConnection: break;
    }
    return ecdh_internal<EcdhKeyDerivationError>(core::InnerErrorBox(error));
}

// The gate of the KDF choice, read from the provider's options and the HSMs' features.
std::expected<void, EcdhKeyDerivationError> ecdh_kdf_gate(const BreltonSessionInternal& session, const EcdhKdf& kdf) {
    using Op = EcdhKeyDerivationError;
    // Without a KDF only the provider's option counts; no server feature is asked for.
    if (std::holds_alternative<NoKdf>(kdf)) {
        auto enabled = check_ecdh_without_kdf_enabled(session);
        if (!enabled) return std::unexpected(session::ecdh_key_derivation_error_from(enabled.error()));
        return {};
    }
    // The HSM does this KDF itself, so the server feature decides and no provider option is read.
    if (std::holds_alternative<X963Kdf>(kdf)) {
        return check_server_feature<Op>(session, cluster::Feature::EcdhWithKdf, "ECDH with KDF not available");
    }
    auto provider = get_provider_connection(session);
    if (!provider) return std::unexpected(get_hsm_connection_error_into_op_error<Op>(provider.error(), false));
    // The flag is copied out first so the connection can be given back before the feature check
    // below, which works from the session again.
    const bool allowed = (*provider)->flags().ecdh_digest_kdf;
    provider->reset();
    // A digest KDF needs both the option and the server feature. The option is tested first, and
    // both refusals name ecdh_digest_kdf.
    if (!allowed) return std::unexpected(ecdh_not_implemented<Op>("ecdh_digest_kdf"));
    return check_server_feature<Op>(session, cluster::Feature::EcdhWithDigestKdf, "ecdh_digest_kdf");
}

}  // namespace

// Named, not anonymous: the driver's coroutine frames hold the records.
namespace ecdh_derive_detail {

// The peer's point times the base key's scalar. The point is public: the request carries
// it in ordinary memory; the product comes back in secret memory.
struct PointMultiplicationCommand {
    using Error = EcdhDeriveError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kEcPointMultiplicationLogTarget,
        .sending = "Successfully created request for EC Point Multiplication",
        .received = "Successfully received response for EC Point Multiplication",
    };

    std::uint64_t key_handle = 0;
    CurveId curve{};
    SecretVec prime;
    SecretVec x;
    SecretVec y;

    // Const, and copies its operands on each call, so a repeated send can build a fresh request
    // for another session handle from the same record.
    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_ec_point_mult_request(session_handle, key_handle, curve, ecdh_plain(prime),
                                                   {ecdh_plain(x), ecdh_plain(y)});
    }
    [[nodiscard]] static auto answer(marshaling::SecretHsmResponse response) {
        return codec::process_ec_point_mult_secret_response(std::move(response));
    }
    static EcdhDeriveError error(CommandFailure<codec::EcPointMultRequestError, codec::EcPointMultResponseError> failure) {
        // One handler for each way the command can fail: building the request, reading the answer,
        // choosing a connection and using it. A failure to build is internal because the point was
        // already decoded before the command was made.
        return failure.read(
            [](codec::EcPointMultRequestError e) -> EcdhDeriveError {
                return ecdh_internal<EcdhDeriveError>(core::InnerErrorBox(std::move(e)));
            },
            [](codec::EcPointMultResponseError e) -> EcdhDeriveError {
                return session::map_point_multiplication_error(std::move(e));
            },
            standard_choice_error, standard_connection_error);
    }
};

// The HSM's ECDH with the X9.63 KDF: it creates the key, so it is never sent twice.
struct EcdhKdfCommand {
    using Error = EcdhKeyDerivationError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::NotRepeatable,
        .log_target = kEcdhDeriveLogTarget,
        .sending = "Successfully created ECDH with KDF request",
    };

    std::uint64_t key_handle = 0;
    // The digest is the one named by the X963Kdf choice; the KDF runs in the HSM.
    core::DigestMechanism digest{};
    Bytes peer_octets;
    // Absent when there is no shared data or when it is empty; derive_key_inner brings both to
    // this form.
    std::optional<Bytes> shared_info;
    std::vector<core::Attribute> attributes;
    codec::SubTemplateMap sub_templates;

    // The request error is converted here already, unlike in the command above, so `error`
    // receives it as an EcdhKeyDerivationError and passes it on untouched.
    [[nodiscard]] std::expected<marshaling::HsmRequest, EcdhKeyDerivationError> request(std::uint32_t session_handle) const {
        auto request = codec::create_ecdh_derive_request(session_handle, key_handle, digest, attributes, sub_templates,
                                                         peer_octets, shared_info);
        if (!request) return std::unexpected(session::map_ecdh_kdf_request_error(std::move(request.error())));
        return ecdh_plain_request(*request);
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_ecdh_derive_response(std::move(response));
    }
    static EcdhKeyDerivationError error(CommandFailure<EcdhKeyDerivationError, core::FirmwareError> failure) {
        return failure.read(
            [](EcdhKeyDerivationError e) -> EcdhKeyDerivationError { return e; },
            [](core::FirmwareError e) -> EcdhKeyDerivationError {
                // The mapping called next logs under the KDF's own target, so a listed firmware
                // error leaves two lines, this one saying which operation failed.
                platform::log(LogLevel::err, kEcdhDeriveLogTarget, "Firmware error during ECDH with KDF: {}", e.display());
                return session::map_ecdh_kdf_firmware_error(std::move(e));
            },
            standard_choice_error, standard_connection_error);
    }
};

}  // namespace ecdh_derive_detail

// Rounds the curve's byte length up to a multiple of 8, the size in which the HSM's coordinates
// are expected. For P-521, 66 + 7 = 73 and clearing the low three bits gives 72; for P-256, 32
// stays 32.
std::size_t ec_point_field_length(CurveId curve) noexcept {
    return (static_cast<std::size_t>(encoding::prime_length(curve)) + 7) & ~std::size_t{7};
}

// Reads the option from a provider connection, so it can also fail with a connection error;
// callers must not take each failure to mean that the option is off.
std::expected<void, EcdhDeriveError> check_ecdh_without_kdf_enabled(const BreltonSessionInternal& session) {
    auto provider = get_provider_connection(session);
    if (!provider) return std::unexpected(get_hsm_connection_error_into_op_error<EcdhDeriveError>(provider.error(), false));
    const bool enabled = (*provider)->flags().ecdh_without_kdf;
    // The connection is released as soon as the flag is copied, so it isn't held during logging or
    // in the caller.
    provider->reset();
    platform::log(LogLevel::trace, kEcPointMultiplicationLogTarget, "ecdh without kdf is {}", enabled);
    if (enabled) return {};
    return std::unexpected(ecdh_not_implemented<EcdhDeriveError>(
        "ecdh_without_derivation option not configured, check Velmora client configuration"));
}

// Asks the HSM for the base key's Derive attribute and succeeds only if it is true. Both the bare
// point multiplication and the full derivation call it, hence the template over their error types.
template <class Op>
asio::awaitable<std::expected<void, Op>> check_derive_attribute(const BreltonSessionInternal& session, HsmKey base_key) {
    // The false given here only selects the attribute; the value that counts is the one read back.
    std::vector<core::Attribute> wanted{core::Attribute::of<T::Derive>(false)};
    std::vector<SubTemplateRequest> no_templates;
    auto results = co_await run_get_attributes(session, std::move(base_key), std::move(wanted), std::move(no_templates));
    if (!results) {
        // A provider error keeps its kind and fields. Other failures of the read are boxed as
        // internal, since they concern the lookup and not the derivation the caller asked for.
        if (results.error().kind() == session::GetAttributesError::Kind::Provider) {
            co_return std::unexpected(Op(Op::Kind::Provider, results.error().fields()));
        }
        co_return std::unexpected(ecdh_internal<Op>(core::InnerErrorBox(std::move(results.error()))));
    }
    // One attribute was asked for, so an empty list is a malformed answer. It has to be ruled out
    // before front() is used.
    if (results->empty()) co_return std::unexpected(ecdh_provider<Op>(core::ProviderErrorKind::FunctionFailed));
    auto& first = results->front().result;
    if (!first) co_return std::unexpected(ecdh_internal<Op>(core::InnerErrorBox(std::move(first.error().error))));
    const auto* derive = first->template get<T::Derive>();
    // An answer with some other attribute can't prove that derivation is allowed, so it counts as
    // a failure and never as permission.
    if (derive == nullptr) {
        platform::log(LogLevel::err, kDeriveCheckLogTarget, "Unexpected attribute {}; expecting Derive.", core::name_of(first->tag()));
        co_return std::unexpected(ecdh_provider<Op>(core::ProviderErrorKind::FunctionFailed));
    }
    // The attribute was read and is false: the key exists and is usable, but not for this purpose.
    if (!*derive) co_return std::unexpected(ecdh_key_usage<Op>(core::KeyUsageErrorKind::KeyFunctionNotPermitted));
    co_return std::expected<void, Op>{};
}

// The template is defined in this source file, so both error types are instantiated here for
// callers elsewhere. Another error type needs its own line.
template asio::awaitable<std::expected<void, EcdhDeriveError>> check_derive_attribute<EcdhDeriveError>(
    const BreltonSessionInternal&, HsmKey);
template asio::awaitable<std::expected<void, EcdhKeyDerivationError>> check_derive_attribute<EcdhKeyDerivationError>(
    const BreltonSessionInternal&, HsmKey);

// Takes both coordinates at the padded field length and returns them at the curve's real length.
// For P-521 each must arrive with exactly 72 bytes and leaves with the first 66.
std::expected<PointProduct, EcdhDeriveError> check_point_multiplication_result(SecretVec x, SecretVec y, CurveId curve) {
    const std::size_t field = ec_point_field_length(curve);
    const std::size_t length = encoding::prime_length(curve);
    // Checked before the resize, which would otherwise lengthen a short coordinate and hide a
    // wrong answer.
    if (x.size() != field || y.size() != field) {
        platform::log(LogLevel::err, kEcPointMultiplicationLogTarget,
                      "Expected the resulting coordinates to be of length {}, found: ({}, {}).", field, x.size(), y.size());
        return std::unexpected(ecdh_provider<EcdhDeriveError>(core::ProviderErrorKind::FunctionFailed));
    }
    // Shortening never grows, so it cannot fail.
    if (!x.resize(length) || !y.resize(length)) {
        return std::unexpected(ecdh_provider<EcdhDeriveError>(core::ProviderErrorKind::HostMemory));
    }
    return PointProduct{std::move(x), std::move(y)};
}

// Decoding the coordinates and encoding them again as uncompressed octets gives the KDF command
// one form of the point, whatever form the caller supplied. The error is returned as a box, which
// the caller puts under EcPointDerDecoding.
std::expected<Bytes, core::InnerErrorBox> decode_peer_point(CurveId curve, const PeerPoint& peer) {
    auto point = encoding::ec_point_from_affine_coordinates(curve, peer);
    if (!point) return std::unexpected(std::move(point.error()));
    auto octets = encoding::ec_point_to_uncompressed_bytes(*point);
    if (!octets) {
        platform::log(LogLevel::err, kEcdhDeriveLogTarget, "Failed to extract decoded point: {}", octets.error().display());
        return std::unexpected(core::InnerErrorBox(std::move(octets.error())));
    }
    return std::move(*octets);
}

// Cuts the secret in place to the length the template asks for, keeping the leading bytes. With a
// 32-byte secret and an AES template of Size 16 the first 16 bytes remain; Size 48 is refused, as
// the secret is never stretched.
std::expected<void, core::AttributeTemplateError> truncate_to_template_key_size(
    SecretVec& secret, std::span<const core::Attribute> template_attributes) {
    using Tmpl = core::AttributeTemplateErrorKind;
    const core::KeyType* key_type = nullptr;
    const std::uint64_t* size = nullptr;
    // Scans the whole template, so if a tag appears twice the last one counts. The pointers refer
    // into the template and are valid only while it is unchanged.
    for (const auto& a : template_attributes) {
        if (const auto* k = a.get<T::KeyType>()) key_type = k;
        if (const auto* s = a.get<T::Size>()) size = s;
    }
    if (key_type == nullptr) {
        platform::log(LogLevel::err, kEcPointMultiplicationLogTarget, "Key type attribute not found during key derivation.");
        return std::unexpected(core::AttributeTemplateError(Tmpl::IncompleteTemplate));
    }
    // A Triple-DES key is 24 bytes long by definition, so for Des3 the Size attribute is neither
    // needed nor looked at.
    std::uint64_t wanted = 24;
    if (*key_type != core::KeyType::Des3) {
        if (size == nullptr) {
            platform::log(LogLevel::err, kEcPointMultiplicationLogTarget, "Size attribute not found during key derivation.");
            return std::unexpected(core::AttributeTemplateError(Tmpl::IncompleteTemplate));
        }
        wanted = *size;
    }
    // Compared as 64-bit values before the cast further down, so a huge Size is refused here and
    // can't be narrowed into a small one.
    if (secret.size() < wanted) {
        platform::log(LogLevel::err, kEcPointMultiplicationLogTarget,
                      "The key data is not large enough to create a key of size {}", wanted);
        return std::unexpected(core::AttributeTemplateError::about(Tmpl::InvalidAttributeValue, core::kind_of(T::Size)));
    }
    if (!secret.resize(static_cast<std::size_t>(wanted))) {
        return std::unexpected(core::AttributeTemplateError(Tmpl::InvalidTemplate));
    }
    return {};
}

// Sends the multiplication without asking whether the option is on or the key allows Derive; both
// callers have made those checks. The session is held by reference and must outlive the awaited
// call.
asio::awaitable<std::expected<PointProduct, EcdhDeriveError>> ecdh_point_multiplication_driver(
    const BreltonSessionInternal& session, HsmKey base_key, CurveId curve, PeerPoint peer) {
    const std::size_t length = encoding::prime_length(curve);
    auto prime = encoding::ec_curve_prime(curve);
    if (!prime) co_return std::unexpected(ecdh_internal<EcdhDeriveError>(core::InnerErrorBox(std::move(prime.error()))));
    auto point = encoding::ec_point_from_affine_coordinates(curve, peer);
    if (!point) {
        // A point that can't be decoded is the caller's input and gets its own kind. The failures
        // before and after it concern the host's own curve arithmetic and are internal.
        co_return std::unexpected(EcdhDeriveError(EcdhDeriveError::Kind::EcPointDerDecoding, core::payload(std::move(point.error()))));
    }
    auto coordinates = encoding::ec_point_affine_coordinates(*point);
    if (!coordinates) {
        co_return std::unexpected(ecdh_internal<EcdhDeriveError>(core::InnerErrorBox(std::move(coordinates.error()))));
    }
    platform::log(LogLevel::trace, kEcPointMultiplicationLogTarget, "Successfully retrieved base HSM key");
    // The key itself goes to run_key_command and its handle isn't known yet, so the record starts
    // with handle 0.
    KeyHandleInto<ecdh_derive_detail::PointMultiplicationCommand> make{
        {0, curve, ecdh_padded(*prime, length), SecretVec::from_vec(std::move(coordinates->first)),
         SecretVec::from_vec(std::move(coordinates->second))},
        kEcPointMultiplicationLogTarget,
        "Base HSM key handle is {}"};
    auto halves = co_await run_key_command(session, std::move(base_key), std::move(make));
    if (!halves) co_return std::unexpected(std::move(halves.error()));
    // The coordinates are moved, not copied, so the product stays in secret memory on its way to
    // the caller.
    co_return check_point_multiplication_result(std::move(halves->value.first), std::move(halves->value.second), curve);
}

asio::awaitable<std::expected<PointProduct, EcdhDeriveError>> ec_point_multiplication(const BreltonSessionInternal& session,
                                                                                     HsmKey base_key, PeerPoint peer) {
    // Comes first because it needs no request about the key: with the option off, nothing is read
    // from the base key.
    if (auto enabled = check_ecdh_without_kdf_enabled(session); !enabled) {
        co_return std::unexpected(std::move(enabled.error()));
    }
    // The key is copied into this call and the next, and moved only into the last one, where it is
    // no longer needed here.
    auto curve = co_await read_base_key_curve<EcdhDeriveError>(session, base_key, kEcPointMultiplicationLogTarget);
    if (!curve) co_return std::unexpected(std::move(curve.error()));
    // The key must allow Derive before its scalar is used at all.
    auto permitted = co_await check_derive_attribute<EcdhDeriveError>(session, base_key);
    if (!permitted) co_return std::unexpected(std::move(permitted.error()));
    co_return co_await ecdh_point_multiplication_driver(session, std::move(base_key), *curve, std::move(peer));
}

// The host path for NoKdf and DigestKdf. The derivation is a reference that the calling step keeps
// alive, while the input is owned by this coroutine.
asio::awaitable<std::expected<CreatedObject, EcdhKeyDerivationError>> derive_by_point_multiplication(
    const EcdhDerivation& derivation, CreationInput input) {
    using Op = EcdhKeyDerivationError;
    auto product = co_await ecdh_point_multiplication_driver(input.session->internal(), derivation.base_key,
                                                             derivation.curve, derivation.params.peer_point);
    if (!product) co_return std::unexpected(session::ecdh_key_derivation_error_from(product.error()));
    // Only the x coordinate becomes the shared secret, as is usual for ECDH; y is not used.
    SecretVec secret = std::move(product->x);
    if (const auto& shared = derivation.params.shared_data) {
        // The shared data is appended with or without a digest. With a 32-byte x and 10 bytes of
        // it, the secret has 42 bytes, which are then hashed or cut directly.
        if (!secret.extend_from_slice(*shared)) co_return std::unexpected(ecdh_provider<Op>(core::ProviderErrorKind::HostMemory));
    }
    if (const auto* digest = std::get_if<DigestKdf>(&derivation.params.kdf)) {
        auto context = ClientDigestContext::create(digest->digest);
        context.update(secret.as_slice());
        // The digest replaces the secret, so its length now limits the key size: SHA-256 leaves 32
        // bytes, however long the input was.
        secret = SecretVec::from_vec(client_digest_finalize(std::move(context)));
        // An empty result can't be a digest, so it is taken as a failed allocation and stops here,
        // before the size check could blame the template.
        if (secret.empty()) co_return std::unexpected(ecdh_provider<Op>(core::ProviderErrorKind::HostMemory));
    }
    // Must run before the attributes change below, since it reads KeyType and Size from them, and
    // after the digest, since it has to cut the final bytes.
    if (auto cut = truncate_to_template_key_size(secret, input.attributes); !cut) {
        co_return std::unexpected(core::to_operation_error<Op>(std::move(cut.error())));
    }
    // A Value supplied in the template is dropped, so the derived secret pushed next is the only
    // one the import finds.
    std::erase_if(input.attributes, [](const core::Attribute& a) { return a.tag() == T::Value; });
    input.attributes.push_back(core::Attribute::of<T::Value>(core::SecretBytes(std::move(secret))));
    // The new key shares nothing: it is made by the import of its value.
    input.share_users.reset();
    auto made = co_await import_key_inner(ImportKeyMode::Symmetric, std::move(input));
    // The import reports in the creation flow's terms and is converted here; the caller boxes the
    // result again for the outer flow.
    if (!made) co_return std::unexpected(ecdh_from_creation(made.error()));
    co_return std::move(*made);
}

asio::awaitable<std::expected<CreatedObject, EcdhKeyDerivationError>> derive_key_inner(const EcdhDerivation& derivation,
                                                                                       CreationInput input) {
    using Op = EcdhKeyDerivationError;
    const auto* x963 = std::get_if<X963Kdf>(&derivation.params.kdf);
    // Everything but X9.63 takes the host path. Past this line the HSM does the work and the
    // secret never reaches the host.
    if (x963 == nullptr) co_return co_await derive_by_point_multiplication(derivation, std::move(input));

    const auto& session = input.session->internal();
    platform::log(LogLevel::trace, kEcdhDeriveLogTarget, "Successfully retrieved base HSM key");
    // The command needs a handle, so the base key must be available first; otherwise nothing is
    // decoded or sent.
    auto base_handle = co_await require_key_available<Op>(session, derivation.base_key);
    if (!base_handle) co_return std::unexpected(std::move(base_handle.error()));
    platform::log(LogLevel::trace, kEcdhDeriveLogTarget, "Base HSM key handle is {}", *base_handle);
    auto octets = decode_peer_point(derivation.curve, derivation.params.peer_point);
    if (!octets) co_return std::unexpected(Op(Op::Kind::EcPointDerDecoding, core::payload(std::move(octets.error()))));

    // An empty shared data and an absent one are both sent with length 0.
    std::optional<Bytes> info;
    if (const auto& shared = derivation.params.shared_data; shared && !shared->empty()) info = *shared;
    // Ties the request to the base key, so it is run with that key in view rather than on a free
    // choice of HSM.
    RequestTarget target = OneKey{derivation.base_key};
    // Only the attributes and sub-templates are moved out of the input. Its session must stay,
    // because `session` above is a reference obtained through it.
    ecdh_derive_detail::EcdhKdfCommand command{*base_handle,      x963->digest,
                                               std::move(*octets), std::move(info),
                                               std::move(input.attributes), std::move(input.sub_templates)};
    auto handle = co_await run_session_request(session, std::move(target), std::move(command));
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    platform::log(LogLevel::debug, kEcdhDeriveLogTarget, "Successfully processed ECDH with KDF request");
    // The connection that created the key goes out with the handle, so the creation flow knows
    // where the new object lives.
    co_return CreatedObject{handle->value, std::move(handle->connection)};
}

asio::awaitable<std::expected<HsmKey, EcdhKeyDerivationError>> ecdh_derive_key(ProviderKeyBuilder builder, HsmKey base_key,
                                                                              EcdhDeriveParams params) {
    using Op = EcdhKeyDerivationError;
    CurveId curve{};
    {
        // The builder holds the session weakly. Locking it here keeps it alive across the awaits
        // in this block, and the block's end lets it go before the creation flow begins.
        auto session = builder.provider_session.lock();
        if (!session) {
            co_return std::unexpected(core::to_operation_error<Op>(core::SessionError(core::SessionErrorKind::SessionHandleInvalid)));
        }
        platform::log(LogLevel::trace, kEcdhDeriveLogTarget, "Successfully retrieved provider session");
        // Tested before any request is sent, as a new key can't be created in a read-only session.
        if (!session->is_read_write()) {
            co_return std::unexpected(core::to_operation_error<Op>(core::SessionError(core::SessionErrorKind::SessionReadOnly)));
        }
        auto read = co_await read_base_key_curve<Op>(session->internal(), base_key, kEcdhDeriveLogTarget);
        if (!read) co_return std::unexpected(std::move(read.error()));
        curve = *read;
        // This curve is for signatures and not for ECDH, so the key is refused as the wrong type
        // although its parameters were readable.
        if (curve == CurveId::Ed25519) co_return std::unexpected(ecdh_key_usage<Op>(core::KeyUsageErrorKind::KeyTypeInconsistent));
        // Local options and features are settled before the attribute read below, so a KDF that
        // isn't available costs no further request.
        if (auto gate = ecdh_kdf_gate(session->internal(), params.kdf); !gate) co_return std::unexpected(std::move(gate.error()));
        platform::log(LogLevel::trace, kEcdhDeriveLogTarget, "Doing ECDH Key Derivation with HSM");
        // The key must allow Derive before anything is derived from it.
        auto permitted = co_await check_derive_attribute<Op>(session->internal(), base_key);
        if (!permitted) co_return std::unexpected(std::move(permitted.error()));
    }
    // Shared because the step is a stored callback that may outlive a single call; each running
    // coroutine takes its own reference to the derivation.
    auto derivation = std::make_shared<const EcdhDerivation>(EcdhDerivation{base_key, curve, std::move(params)});
    CreationStep step = [derivation](CreationInput input) -> asio::awaitable<std::expected<CreatedObject, KeyCreationError>> {
        // The inner lambda captures nothing and gets the derivation as a parameter, which is
        // copied into the coroutine frame. A capturing coroutine lambda would read its captures
        // from the closure, which may be gone when it resumes.
        return [](std::shared_ptr<const EcdhDerivation> d,
                  CreationInput in) -> asio::awaitable<std::expected<CreatedObject, KeyCreationError>> {
            auto made = co_await derive_key_inner(*d, std::move(in));
            // The flow accepts only KeyCreationError, so the derivation's error is boxed as
            // internal. ecdh_from_creation finds it by its type and gives it back unchanged.
            if (!made) co_return std::unexpected(core::internal_error<KeyCreationError>(core::InnerErrorBox(std::move(made.error()))));
            co_return std::move(*made);
        }(derivation, std::move(input));
    };
    // The builder is passed without being moved and stays in this frame until the flow has
    // finished.
    auto key = co_await create_key_internal(builder, std::move(step));
    if (!key) co_return std::unexpected(ecdh_from_creation(key.error()));
    platform::log(LogLevel::trace, kEcdhDeriveLogTarget, "Successfully derived the key: {}.", key->debug());
    co_return std::move(*key);
}

}  // namespace velmora::session
