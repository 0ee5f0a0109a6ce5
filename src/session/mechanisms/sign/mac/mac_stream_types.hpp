#pragma once
// The message streams of HMAC and AES-CMAC signing and verification (see mac_streams.hpp).
// A verification takes message and MAC pieces in any order.

#include "codec/mac_commands.hpp"
#include "session/mechanisms/sign/mac/mac_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/mechanism_errors.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

using codec::HmacAlgorithm;

using HmacSignStreams = MessageStreams<StreamBytes, session::MacStreamError>;
using HmacVerifyStreams = MessageStreams<VerifyVerdict, session::MacVerifyError, VerifyMessage>;
using CmacSignStreams = MessageStreams<StreamBytes, session::MacStreamError>;
using CmacVerifyStreams = MessageStreams<VerifyVerdict, session::CmacVerifyError, VerifyMessage>;

// The verdict of an HMAC verification whose MAC differs from the HSM's.
inline constexpr VerifyVerdict kMacMismatch = 1;

}  // namespace velmora::session
