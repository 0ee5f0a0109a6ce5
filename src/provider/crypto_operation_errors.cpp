/*
 * Supplies the catalog rows behind three error types, which reach them through their table()
 * functions. Each table has its own namespace, so the names Kind and kRows can repeat without
 * clashing. The rows follow the order in which the kinds are declared in the header, and a static
 * assertion checks each table at compile time.
 */
#include "provider/crypto_operation_errors.hpp"

#include "core/operation_error_blocks.hpp"

namespace velmora::provider {

using core::Row;
using core::rows_complete;

namespace {

// The placeholder stands for the refused algorithm; the OAEP decryption table uses this text.
constexpr std::string_view kHashNotSupported = "Hash algorithm {} is not supported.";

// ------------------------------------------------------------ key checks
// The RSA-PSS key check.
namespace rsa_sign {
using Kind = RsaSignErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad), VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),     VELMORA_SHARED_ROW(Mechanism),      VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
};
// Session is the last kind declared for RsaSignError. A kind appended after it needs both a row
// and a new argument here.
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace rsa_sign

// ------------------------------------------------------------ encryption and decryption
namespace rsa_oaep_decrypt {
using Kind = RsaOaepDecryptErrorKind;
// Only the unsupported hash has a message of its own here; the other kinds use shared rows.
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

}  // namespace

// The span points at a constexpr array of static storage, so it stays valid for the life of the
// program.
std::span<const Row> RsaSignError::table() noexcept { return rsa_sign::kRows; }
std::span<const Row> RsaOaepDecryptError::table() noexcept { return rsa_oaep_decrypt::kRows; }
std::span<const Row> Des3CbcError::table() noexcept { return des3_cbc::kRows; }

}  // namespace velmora::provider
