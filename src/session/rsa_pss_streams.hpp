#pragma once
// The message streams of RSA-PSS signing: the caller sends the digest or the message and reads
// one signature.

#include "core/value_types.hpp"
#include "provider/crypto_operation_errors.hpp"
#include "session/message_streams.hpp"

namespace velmora::session {

// The PSS digest: 0 Sha1 to 4 Sha512.
using PssHash = core::HashAlgorithm;

using RsaPssSignStreams = MessageStreams<StreamBytes, provider::RsaPssSignError>;

}  // namespace velmora::session
