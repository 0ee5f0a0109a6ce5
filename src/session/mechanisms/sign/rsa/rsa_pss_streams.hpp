#pragma once
// The message streams of RSA-PSS signing and verification: the caller sends the digest or the
// message (and, to verify, the signature in pieces of its own) and reads one result.

#include "core/value_types.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

// The PSS digest: 0 Sha1 to 4 Sha512.
using PssHash = core::HashAlgorithm;

using RsaPssSignStreams = MessageStreams<StreamBytes, session::RsaPssSignError>;
// A signature that does not verify is an error, never a verdict.
using RsaPssVerifyStreams = MessageStreams<VerifyVerdict, session::RsaPssVerifyError, VerifyMessage>;

}  // namespace velmora::session
