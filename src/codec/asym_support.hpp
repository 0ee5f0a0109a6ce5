#pragma once
// What the asymmetric-key command makers and parsers (RSA, ECDSA, EdDSA, ML-DSA, EC
// point multiplication) share: the common command helpers.

#include "codec/command_support.hpp"

namespace velmora::codec::asym {
using namespace support;  // NOLINT(google-build-using-namespace): one vocabulary for all makers
}  // namespace velmora::codec::asym
