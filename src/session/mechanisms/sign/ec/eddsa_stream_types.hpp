#pragma once
// The message streams of Ed25519 signing and verification (see eddsa.hpp): a signing
// stream ends in one signature (r and s, each the key's prime length), a verifying stream
// takes message and signature pieces in any order and ends in one verdict.

#include "codec/eddsa_commands.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

using EddsaSignStreams = MessageStreams<codec::Ark1EddsaSignature, session::EcdsaSignError>;
using EddsaVerifyStreams = MessageStreams<VerifyVerdict, session::EcdsaVerifyError, VerifyMessage>;

}  // namespace velmora::session
