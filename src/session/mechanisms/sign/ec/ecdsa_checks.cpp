/*
 * Finds the named curve of an EC key held on an HSM, and judges whether a digest is strong enough
 * for a key. The lookup passes through three functions: a coroutine asks the HSM for the key's EC
 * parameters, the next function picks the entry out of the answer, and the last turns the decoded
 * curve, or its absence, into the result. Failures on the way share one error type, whose kind
 * tells what went wrong. The strength check stands apart and needs no request, only two bit
 * counts.
 */
#include "session/mechanisms/sign/ec/ecdsa_checks.hpp"

#include <string>
#include <utility>

#include "core/attribute.hpp"
#include "core/error_payload.hpp"
#include "platform/log.hpp"
#include "utils/format.hpp"

namespace velmora::session {

namespace {

using encoding::EcParamsAttributeError;
using encoding::EcParamsAttributeErrorKind;
using platform::LogLevel;

EcParamsAttributeError curve_error(EcParamsAttributeErrorKind kind, core::Fields fields) {
    return EcParamsAttributeError(kind, std::move(fields));
}

// Security strength of an EC key by its size in bits.
std::uint16_t curve_key_strength(std::uint16_t key_bits) {
    // The first bound that matches wins, so the tests must stay in ascending order: 256 bits
    // passes the first two and gives 128, while 521 bits falls through to 256.
    if (key_bits < 224) return 80;
    if (key_bits < 256) return 112;
    if (key_bits < 384) return 128;
    if (key_bits < 512) return 192;
    return 256;
}

}  // namespace

CurveLookup curve_id_from_ec_curve(std::optional<encoding::CurveId> curve, std::span<const std::uint8_t> ec_params) {
    if (curve) return *curve;
    const encoding::EcParamToNidError reason(encoding::EcParamToNidErrorKind::EcParamToNid);
    const std::vector<std::uint8_t> bytes(ec_params.begin(), ec_params.end());
    return std::unexpected(curve_error(
        EcParamsAttributeErrorKind::UnsupportedEcParams,
        core::payload("Unsupported EC Params, " + reason.display() + ", " + utils::debug_list(bytes))));
}

CurveLookup curve_from_attribute_results(const std::vector<GetAttributeResult>& results) {
    // Calling back() on an empty vector is undefined, so this test must stay ahead of it.
    if (results.empty()) {
        return std::unexpected(curve_error(EcParamsAttributeErrorKind::NoAttributeFound,
                                           core::payload(core::AttributeTag::EcParams)));
    }
    const auto& last = results.back().result;
    if (!last) {
        return std::unexpected(
            curve_error(EcParamsAttributeErrorKind::GetAttribute, core::payload(last.error().error.display())));
    }
    // The pointer is null when the entry holds some other attribute; the error then names the tag
    // that did arrive.
    const auto* ec_params = last->get<core::AttributeTag::EcParams>();
    if (ec_params == nullptr) {
        return std::unexpected(curve_error(EcParamsAttributeErrorKind::GetWrongAttribute, core::payload(last->tag())));
    }
    auto curve = curve_id_from_ec_curve(encoding::ec_curve_from_ec_params(*ec_params), *ec_params);
    if (curve) platform::log(LogLevel::trace, kEcdsaCurveIdLogTarget, "CurveId of the EC key is {}", name_of(*curve));
    return curve;
}

// The key and session are taken by value and so live in the coroutine frame, but io is only a
// reference and must outlive the awaited call.
boost::asio::awaitable<CurveLookup> ecdsa_key_curve_id(HsmKey key, std::shared_ptr<SessionState> session,
                                                       const DriverIo& io) {
    // The builder and the attribute cannot be refused here, so CreateGetAttributesBuilder
    // and AddAttribute never come from this lookup.
    GetAttributesBuilder builder(std::move(key), std::move(session));
    platform::log(LogLevel::trace, kEcdsaCurveIdLogTarget, "Successfully created the GetAttribute builder");
    builder.add_attribute(core::Attribute::of<core::AttributeTag::EcParams>({}));
    platform::log(LogLevel::trace, kEcdsaCurveIdLogTarget, "Fetching EC params attribute of the EC key");
    auto results = co_await std::move(builder).execute(io);
    if (!results) {
        co_return std::unexpected(
            curve_error(EcParamsAttributeErrorKind::GetAttribute, core::payload(results.error().display())));
    }
    platform::log(LogLevel::trace, kEcdsaCurveIdLogTarget, "Received GetAttribute result");
    co_return curve_from_attribute_results(*results);
}

std::expected<void, core::MechanismError> check_digest_strength(std::uint16_t digest_bits, std::uint16_t key_bits) {
    if (key_bits < 160) return {};
    const std::uint16_t key_strength = curve_key_strength(key_bits);
    // Half the digest's bits count as its strength: 256 bits give 128, enough for a 256-bit key
    // but not for a 384-bit one, which needs 192. Equal strengths pass.
    const std::uint16_t digest_strength = digest_bits / 2;
    if (digest_strength >= key_strength) return {};
    platform::log(LogLevel::err, kDigestStrengthLogTarget,
                  "Digest security strength ({}) is weaker than the key security strength ({}).", digest_strength,
                  key_strength);
    return std::unexpected(core::MechanismError(core::MechanismErrorKind::MechanismInvalid));
}

}  // namespace velmora::session
