#pragma once
// The message streams of RSA PKCS#1 v1.5 encryption and decryption: the caller sends the
// message in pieces, gets one answer per piece (empty, or the piece's refusal) and, once it
// has dropped its sender, one more with the output. A decrypted message arrives in secret
// memory.

#include "core/error_catalog.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/mechanisms/cipher/cipher_streams.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

// The error of the streamed steps and of the request.
using RsaPkcsCipherError = session::RsaPkcsEncryptDecryptError;

// The error of setting a stream up.
VELMORA_CATALOG_ERROR(RsaPkcsCipherSetupError, ArgumentsBad, Authentication, Device, KeyUsage, Mechanism, Provider,
                      Session, InternalError);

template <class Out>
using RsaPkcsCipherStreams = CipherStreams<Out, RsaPkcsCipherError>;

// The ciphertext, exactly as long as the key's modulus.
using RsaPkcsEncryptStreams = RsaPkcsCipherStreams<StreamBytes>;
// The plaintext.
using RsaPkcsDecryptStreams = RsaPkcsCipherStreams<secret_alloc::SecretVec>;

}  // namespace velmora::session
