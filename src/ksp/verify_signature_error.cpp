#include "ksp/verify_signature_error.hpp"

namespace velmora::ksp {

bool signature_verdict(const provider::EcdsaVerifyError& error) noexcept {
    return error.kind() == provider::EcdsaVerifyErrorKind::Signature;
}

bool signature_verdict(const provider::RsaPkcsVerifyError& error) noexcept {
    using K = provider::RsaPkcsVerifyErrorKind;
    return error.kind() == K::SignatureMissing || error.kind() == K::SignatureInvalid ||
           error.kind() == K::SignatureDataLenRange;
}

bool signature_verdict(const provider::RsaPssVerifyError& error) noexcept {
    return error.kind() == provider::RsaPssVerifyErrorKind::Signature;
}

}  // namespace velmora::ksp
