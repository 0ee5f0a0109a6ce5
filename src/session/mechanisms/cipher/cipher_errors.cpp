#include "session/mechanisms/cipher/cipher_errors.hpp"

#include "core/operation_error_blocks.hpp"

namespace velmora::session {

using core::Row;
using core::rows_complete;

namespace {

constexpr std::string_view kOaepHashNotSupported = "Hash algorithm {} is not supported.";
constexpr std::string_view kOaepMaskGeneration = "Cannot specify {} Mask Generation Function for {} Digest algorithm";

namespace rsa_oaep_key_check {
using Kind = RsaOaepKeyCheckErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(UnsupportedMaskGenerationFunctionForDigest, kOaepMaskGeneration, No, No),
    VELMORA_ROW(UnsupportedHashAlgorithm, kOaepHashNotSupported, No, No),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
};
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace rsa_oaep_key_check

namespace ecb {
using Kind = EcbErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad), VELMORA_SHARED_ROW(Device),   VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Data),         VELMORA_SHARED_ROW(KeyUsage), VELMORA_SHARED_ROW(Authentication),
};
static_assert(rows_complete<Kind::Authentication>(kRows));
static_assert(static_cast<int>(AesCbcErrorKind::Authentication) == static_cast<int>(Kind::Authentication));
}  // namespace ecb

}  // namespace

std::span<const Row> RsaOaepKeyCheckError::table() noexcept { return rsa_oaep_key_check::kRows; }
std::span<const Row> EcbError::table() noexcept { return ecb::kRows; }
std::span<const Row> AesCbcError::table() noexcept { return ecb::kRows; }

}  // namespace velmora::session
