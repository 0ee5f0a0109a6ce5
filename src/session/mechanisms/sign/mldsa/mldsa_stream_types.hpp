#pragma once
// The message streams of ML-DSA signing and verification (see mldsa.hpp): a signing stream
// ends in the signature's bytes, a verifying stream takes data and signature pieces in any
// order and ends in one verdict (0: valid; a rejected signature is an error).

#include "session/mechanisms/sign/mldsa/mldsa_errors.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

using MldsaSignStreams = MessageStreams<StreamBytes, session::MldsaSignError>;
using MldsaVerifyStreams = MessageStreams<VerifyVerdict, session::MldsaVerifyError, VerifyMessage>;

}  // namespace velmora::session
