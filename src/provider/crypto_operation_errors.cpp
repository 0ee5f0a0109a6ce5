#include "provider/crypto_operation_errors.hpp"

#include "core/operation_error_blocks.hpp"

namespace velmora::provider {

using core::Row;
using core::rows_complete;

namespace {

constexpr std::string_view kHashNotSupported = "Hash algorithm {} is not supported.";
constexpr std::string_view kReadOnlyConnection =
    "The requested action could not be performed because connection is in ReadOnly mode";

// ------------------------------------------------------------ key checks
namespace rsa_key_check {
using Kind = RsaKeyCheckErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad), VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),     VELMORA_SHARED_ROW(Mechanism),      VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),      VELMORA_SHARED_ROW(InternalError),
};
static_assert(rows_complete<Kind::InternalError>(kRows));
static_assert(static_cast<int>(RsaPkcsDecryptKeyCheckErrorKind::InternalError) ==
              static_cast<int>(Kind::InternalError));
static_assert(static_cast<int>(RawRsaDecryptKeyCheckErrorKind::InternalError) == static_cast<int>(Kind::InternalError));
}  // namespace rsa_key_check

// The RSA-PSS key check: the RSA key check without its internal variant.
namespace rsa_sign {
using Kind = RsaSignErrorKind;
constexpr std::span<const Row> kRows = std::span(rsa_key_check::kRows).first<7>();
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace rsa_sign

namespace ec_key_check {
using Kind = EcKeyCheckErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(Device),   VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Mechanism),      VELMORA_SHARED_ROW(Provider), VELMORA_SHARED_ROW(Session),
};
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace ec_key_check

// ------------------------------------------------------------ encryption and decryption
namespace rsa_oaep_decrypt {
using Kind = RsaOaepDecryptErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(UnsupportedHashAlgorithm, kHashNotSupported, No, No),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Data),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(KeyUsage),
};
static_assert(rows_complete<Kind::KeyUsage>(kRows));
}  // namespace rsa_oaep_decrypt

namespace des3_cbc {
using Kind = Des3CbcErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad), VELMORA_SHARED_ROW(Device),   VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Data),         VELMORA_SHARED_ROW(KeyUsage), VELMORA_SHARED_ROW(Authentication),
};
static_assert(rows_complete<Kind::Authentication>(kRows));
}  // namespace des3_cbc

// ------------------------------------------------------------ key objects
// A new key that did not reach its HSMs counts and is worth another attempt.
namespace key_object_creation {
using Kind = KeyObjectCreationErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Attribute), VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),   VELMORA_ROW(KeyCreation, "{}", Yes, Yes),
    VELMORA_SHARED_ROW(Internal),  VELMORA_ROW(ReadOnlyConnection, kReadOnlyConnection, No, No),
};
static_assert(rows_complete<Kind::ReadOnlyConnection>(kRows));
}  // namespace key_object_creation

}  // namespace

std::span<const Row> RsaKeyCheckError::table() noexcept { return rsa_key_check::kRows; }
std::span<const Row> RsaPkcsDecryptKeyCheckError::table() noexcept { return rsa_key_check::kRows; }
std::span<const Row> RawRsaDecryptKeyCheckError::table() noexcept { return rsa_key_check::kRows; }
std::span<const Row> RsaSignError::table() noexcept { return rsa_sign::kRows; }
std::span<const Row> EcKeyCheckError::table() noexcept { return ec_key_check::kRows; }
std::span<const Row> RsaOaepDecryptError::table() noexcept { return rsa_oaep_decrypt::kRows; }
std::span<const Row> Des3CbcError::table() noexcept { return des3_cbc::kRows; }
std::span<const Row> KeyObjectCreationError::table() noexcept { return key_object_creation::kRows; }

}  // namespace velmora::provider
