#pragma once
// The message streams of RSA-OAEP encryption and decryption: the caller sends the message
// in pieces, gets an answer per piece and, once it has dropped its sender, one more with the
// output. A decrypted message arrives in secret memory.

#include "provider/provider_operation_errors.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/mechanisms/cipher/cipher_errors.hpp"
#include "session/mechanisms/cipher/cipher_streams.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

// The error of setting a stream up, and of its steps and request.
using RsaOaepSetupError = session::RsaOaepKeyCheckError;
using RsaOaepStreamError = provider::RsaOaepError;

template <class Out>
using RsaOaepStreams = CipherStreams<Out, RsaOaepStreamError>;

using RsaOaepEncryptStreams = RsaOaepStreams<StreamBytes>;
using RsaOaepDecryptStreams = RsaOaepStreams<secret_alloc::SecretVec>;

}  // namespace velmora::session
