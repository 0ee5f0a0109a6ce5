#pragma once
// The message streams of the ECDSA operations: a signing stream ends in one signature, a
// verifying stream takes data and signature parts and ends in one verdict.

#include "codec/ecdsa_commands.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

using EcdsaSignStreams = MessageStreams<codec::Ark1EcdsaSignature, session::EcdsaSignError>;
using EcdsaVerifyStreams = MessageStreams<VerifyVerdict, session::EcdsaVerifyError, VerifyMessage>;

}  // namespace velmora::session
