#pragma once
// Two checks the ECDSA operations share: the named curve of an EC key, read from its
// EcParams attribute on an HSM, and whether a digest is strong enough for a key.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/once_result.hpp"
#include "core/operation_error_blocks.hpp"
#include "encoding/ec_curve.hpp"
#include "encoding/encoding_errors.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/keys/get_attributes.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

inline constexpr std::string_view kEcdsaCurveIdLogTarget = "velmora_provider::ark1::session::ecdsa::verify::curve_id";
inline constexpr std::string_view kDigestStrengthLogTarget = "velmora_provider::ark1::session::ecdsa::sign::common";

using CurveLookup = std::expected<encoding::CurveId, encoding::EcParamsAttributeError>;
// Runs once; every holder receives a copy of the same result.
using SharedCurveLookup = async::SharableMaybeDoneFuture<CurveLookup>;

// The key's curve, by one get-attribute request for its EcParams.
[[nodiscard]] boost::asio::awaitable<CurveLookup> ecdsa_key_curve_id(HsmKey key, std::shared_ptr<SessionState> session,
                                                                     const DriverIo& io = default_driver_io());
// The curve named by the last entry of the query's answer.
[[nodiscard]] CurveLookup curve_from_attribute_results(const std::vector<GetAttributeResult>& results);
// An absent curve is UnsupportedEcParams naming the bytes.
[[nodiscard]] CurveLookup curve_id_from_ec_curve(std::optional<encoding::CurveId> curve,
                                                 std::span<const std::uint8_t> ec_params);

// A digest of `digest_bits` must give at least the security strength of a key of
// `key_bits`; keys below 160 bits are not judged. ERROR line and MechanismInvalid otherwise.
[[nodiscard]] std::expected<void, core::MechanismError> check_digest_strength(std::uint16_t digest_bits,
                                                                              std::uint16_t key_bits);

}  // namespace velmora::session
