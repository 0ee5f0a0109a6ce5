#include "ksp/verify_signature_error.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"

namespace velmora::ksp {

bool signature_verdict(const session::EcdsaVerifyError& error) noexcept {
    return error.kind() == session::EcdsaVerifyErrorKind::Signature;
}

bool signature_verdict(const session::RsaPkcsVerifyError& error) noexcept {
    using K = session::RsaPkcsVerifyErrorKind;
    return error.kind() == K::SignatureMissing || error.kind() == K::SignatureInvalid ||
           error.kind() == K::SignatureDataLenRange;
}

bool signature_verdict(const session::RsaPssVerifyError& error) noexcept {
    return error.kind() == session::RsaPssVerifyErrorKind::Signature;
}

}  // namespace velmora::ksp
