/*
 * Declares the error type whose kinds separate a MAC of the wrong length from a message data
 * error.
 */
#pragma once
// The error of HMAC verification.

#include <cstdint>
#include <span>

#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

VELMORA_CATALOG_ERROR(MacVerifyError, ArgumentsBad, Authentication, Data, Device, KeyUsage, OperationActive, Provider,
                      Session, SignatureDataLenRange);

}  // namespace velmora::session
