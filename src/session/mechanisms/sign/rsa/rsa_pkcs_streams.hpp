#pragma once
// The message streams of RSA PKCS#1 v1.5 signing and verification, and what both share: a
// signing stream ends in one signature, a verifying stream takes data and signature parts
// and ends in one verdict (a signature that does not verify is an error, never a verdict).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "core/value_types.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

using RsaPkcsSignStreams = MessageStreams<StreamBytes, session::RsaPkcsSignError>;
using RsaPkcsVerifyStreams = MessageStreams<VerifyVerdict, session::RsaPkcsVerifyError, VerifyMessage>;

// The digest the session computes on the host before the DigestInfo is signed or compared.
using DigestKind = core::DigestMechanism;

// The bytes of PKCS#1 v1.5 block-type-1 padding the input must leave room for.
inline constexpr std::uint64_t kRsaPkcsPaddingOverhead = 11;
// The modulus size taken without asking an HSM (the largest the HSMs accept).
inline constexpr std::uint64_t kRsaPkcsAssumedModulusSize = 512;

// The key's modulus size, and whether an HSM reported it or it is only assumed.
struct RsaPkcsModulus {
    std::uint64_t size = kRsaPkcsAssumedModulusSize;
    bool checked = false;
};

// A signature exactly as long as the modulus. One shorter than a modulus size an HSM
// reported lost its leading zero bytes and gets them back; a longer one is no signature of
// the key: `longer(length, modulus size)` gives the operation's error.
template <class Err, class Longer>
[[nodiscard]] std::expected<StreamBytes, Err> fit_signature_to_modulus(StreamBytes signature,
                                                                       const RsaPkcsModulus& modulus, Longer longer) {
    if (signature.size() > modulus.size) return std::unexpected(longer(signature.size(), modulus.size));
    if (modulus.checked && signature.size() < modulus.size) {
        signature.insert(signature.begin(), modulus.size - signature.size(), std::uint8_t{0});
    }
    return signature;
}

// Whether a stream may hold `total` bytes: equality passes; more logs ERROR "Data length {}
// for this operation is larger than expected {}" at `target` and is DataLenRange.
[[nodiscard]] std::expected<void, core::DataError> rsa_pkcs_check_data_length(std::uint64_t total,
                                                                               std::uint64_t maximum,
                                                                               std::string_view target);

}  // namespace velmora::session
