#pragma once
// The error of RSA-OAEP encryption and decryption.

#include "provider/crypto_operation_errors.hpp"

namespace velmora::provider {

// RSA-OAEP encryption and decryption share one error, the one the Decrypt export
// reports: RsaOaepError is another name for it.
using RsaOaepError = RsaOaepDecryptError;
using RsaOaepErrorKind = RsaOaepDecryptErrorKind;

}  // namespace velmora::provider
