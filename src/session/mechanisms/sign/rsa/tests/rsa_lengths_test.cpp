/*
 * Checks the calculators that predict the output length of RSA operations before the data is
 * processed. Each test wraps the constructors in small lambdas, which fix the modulus and limits
 * and leave the held bytes, the new input and the final flag to the case. A case then gives a
 * name, the call, the expected length or error, and the log lines that go with it. The pattern is
 * shared: a step that is not final answers 0, and a final one the full output length, unless the
 * sizes are refused.
 */
#include "session/mechanisms/sign/rsa/rsa_lengths.hpp"

#include <cstddef>
#include <memory>

#include <gtest/gtest.h>

#include "session/records/tests/length_calculator_cases.hpp"

namespace velmora::session {
namespace rsa_lengths_test {

using namespace length_calculator_cases;
using core::HashAlgorithm;

// The bytes held and the new input are added and compared with the maximum, and the sum itself is
// tested for overflow. Decrypting answers the modulus less the 11 bytes of PKCS #1 v1.5 padding:
// 100 held and 156 more make 256, and 256 - 11 = 245.
TEST(LengthCalculators, RsaPkcsEncryptAndDecrypt) {
    const auto decrypt = [](std::size_t modulus, std::size_t held, std::size_t input, bool is_final) {
        // The modulus varies while the input limit stays at 256. That way a modulus of 10 passes
        // the length check with 10 bytes of input and is refused by the subtraction 10 - 11
        // instead.
        return ask(std::make_unique<RsaPkcsDecryptExpectedLengthCalculator>(modulus, 256, pending(held)), input,
                   is_final);
    };
    const auto encrypt = [](std::size_t held, std::size_t input, bool is_final) {
        // The output length comes first, then the longest plaintext, 256 - 11 = 245.
        return ask(std::make_unique<RsaPkcsEncryptExpectedLengthCalculator>(256, 245, pending(held)), input, is_final);
    };
    // The refusals at one byte over quote the sum, not the new input: 100 + 157 = 257 and 200 + 46
    // = 246. With 1 byte held and kMax more, the sum would wrap to 0 and look acceptable, so that
    // case pins the overflow check; it and the short modulus are refused without a log line.
    expect_cases({
        {"decrypt at the maximum", [=] { return decrypt(256, 100, 156, true); }, ok(245),
         {"trace|Expected data length: 245, Expected Input Length: 156, is_final: true"}},
        {"decrypt one above", [=] { return decrypt(256, 100, 157, true); }, kDataLenRange,
         {"error|Data length 257 for decrypt operation is larger than expected 256"}},
        {"decrypt not final", [=] { return decrypt(256, 0, 128, false); }, ok(0),
         {"trace|Expected data length: 0, Expected Input Length: 128, is_final: false"}},
        {"decrypt with a modulus under 11", [=] { return decrypt(10, 0, 10, true); }, kDataLenRange, {}},
        {"decrypt total overflows", [=] { return decrypt(256, 1, kMax, true); }, kDataLenRange, {}},
        {"encrypt at the maximum", [=] { return encrypt(200, 45, true); }, ok(256),
         {"trace|Expected data length: 256, Expected Input Length: 45, is_final: true"}},
        {"encrypt one above", [=] { return encrypt(200, 46, true); }, kDataLenRange,
         {"error|Data length 246 for encrypt operation is larger than expected 245"}},
        {"encrypt not final", [=] { return encrypt(0, 10, false); }, ok(0),
         {"trace|Expected data length: 0, Expected Input Length: 10, is_final: false"}},
    });
}

// The two directions count differently: decryption looks at the new input alone, encryption at
// held bytes plus input. A final decryption answers the OAEP limit, the modulus less two hash
// lengths less 2.
TEST(LengthCalculators, RsaOaepChecksTheWholeInput) {
    const auto decrypt = [](std::size_t modulus, HashAlgorithm hash, std::size_t held, std::size_t input,
                            bool is_final) {
        // The held bytes are passed in although decryption ignores them, so the cases with 200
        // held can show that they change nothing.
        return ask(std::make_unique<RsaPkcsOaepDecryptExpectedLength>(modulus, hash, pending(held)), input, is_final);
    };
    const auto encrypt = [](std::size_t held, std::size_t input, bool is_final) {
        // The limit is the modulus length itself, not the shorter OAEP plaintext limit, so 56 +
        // 200 = 256 is still accepted.
        return ask(std::make_unique<RsaPkcsOaepEncryptExpectedLength>(256, pending(held)), input, is_final);
    };
    // For a 256-byte modulus, SHA-256 gives 256 - 64 - 2 = 190, SHA-1 256 - 40 - 2 = 214 and
    // SHA-512 256 - 128 - 2 = 126. On 128 bytes SHA-512 would need 130, so the subtraction fails
    // as a provider error and not as a data length error. 200 held and 100 more would exceed 256
    // if added, yet the answer is 0 and no refusal.
    expect_cases({
        {"decrypt sha-256 final", [=] { return decrypt(256, HashAlgorithm::Sha256, 0, 256, true); }, ok(190), {}},
        {"decrypt sha-256 not final", [=] { return decrypt(256, HashAlgorithm::Sha256, 0, 0, false); }, ok(0), {}},
        {"decrypt sha-1", [=] { return decrypt(256, HashAlgorithm::Sha1, 0, 256, true); }, ok(214), {}},
        {"decrypt sha-224", [=] { return decrypt(256, HashAlgorithm::Sha224, 0, 256, true); }, ok(198), {}},
        {"decrypt sha-384", [=] { return decrypt(256, HashAlgorithm::Sha384, 0, 256, true); }, ok(158), {}},
        {"decrypt sha-512", [=] { return decrypt(256, HashAlgorithm::Sha512, 0, 256, true); }, ok(126), {}},
        {"decrypt sha-512 on a 128-byte modulus", [=] { return decrypt(128, HashAlgorithm::Sha512, 0, 128, true); },
         fails("Provider(FunctionFailed)"),
         {"error|UX000: Could not subtract space for hash from rsa modulus byte size."}},
        // Decryption asks about its input alone, whatever the stream holds, and logs nothing.
        {"decrypt 200 held and 100 more", [=] { return decrypt(256, HashAlgorithm::Sha256, 200, 100, false); }, ok(0),
         {}},
        {"decrypt 200 held, the modulus more", [=] { return decrypt(256, HashAlgorithm::Sha256, 200, 256, true); },
         ok(190), {}},
        {"decrypt one piece above the modulus", [=] { return decrypt(256, HashAlgorithm::Sha256, 0, 257, true); },
         kDataLenRange, {}},
        {"encrypt at the modulus", [=] { return encrypt(56, 200, true); }, ok(256),
         {"trace|Expected ciphertext length: 256, Expected plaintext Length: 200, is_final: true"}},
        {"encrypt not final", [=] { return encrypt(56, 200, false); }, ok(0),
         {"trace|Expected ciphertext length: 0, Expected plaintext Length: 200, is_final: false"}},
        {"encrypt one above", [=] { return encrypt(56, 201, true); }, kDataLenRange,
         {"error|Data length 257 for this operation is larger than expected 256"}},
    });
}

// A PSS signature is as long as the modulus whatever was hashed, so that calculator takes no held
// bytes and sets no input limit. The raw operations apply no padding and do limit the data, held
// bytes included.
TEST(LengthCalculators, RsaPssAndRawRsaSignatures) {
    const auto pss = [](std::size_t input, bool is_final) {
        return ask(std::make_unique<RsaPkcsPssSignExpectedLengthCalculator>(256), input, is_final);
    };
    const auto raw_sign = [](std::size_t held, std::size_t input, bool is_final) {
        // The raw calculators take the held bytes first and then two lengths. Both are equal
        // throughout, so these cases would not notice the two being swapped.
        return ask(std::make_unique<RsaNoPaddingSignExpectedLengthCalculator>(pending(held), 256, 256), input,
                   is_final);
    };
    const auto raw_verify = [](std::size_t held, std::size_t input, bool is_final) {
        // Verification and encryption use 512 where signing and decryption use 256, so a length
        // fixed inside a calculator would show up.
        return ask(std::make_unique<RsaNoPaddingVerifyExpectedLengthCalculator>(pending(held), 512, 512), input,
                   is_final);
    };
    const auto raw_decrypt = [](std::size_t held, std::size_t input, bool is_final) {
        return ask(std::make_unique<RsaNoPaddingDecryptExpectedLengthCalculator>(pending(held), 256, 256), input,
                   is_final);
    };
    const auto raw_encrypt = [](std::size_t held, std::size_t input, bool is_final) {
        return ask(std::make_unique<RsaNoPaddingEncryptExpectedLengthCalculator>(pending(held), 512, 512), input,
                   is_final);
    };
    // The size check comes before the final flag: 1 + 512 = 513 and 200 + 57 = 257 are refused
    // though neither step is final. The "Computing" line is written before that check, so refused
    // cases have it too, and an overflowing sum leaves it as the sole line. Signing logs the
    // Encrypt wording and verification the Decrypt wording. The second line differs in "output",
    // "Output" and "ciphertext", so the texts must not be unified by accident.
    expect_cases({
        {"pss final, whatever the input", [=] { return pss(100000, true); }, ok(256),
         {"trace|Expected signature length: 256, Expected Input Length: 100000, is_final: true"}},
        {"pss not final", [=] { return pss(32, false); }, ok(0),
         {"trace|Expected signature length: 0, Expected Input Length: 32, is_final: false"}},
        {"raw sign at the maximum", [=] { return raw_sign(200, 56, true); }, ok(256),
         {"trace|Computing Rsa No Padding Encrypt Length. Expected Input Length: 56, is_final: true",
          "trace|Expected output length: 256, Expected Input Length: 56, is_final: true"}},
        {"raw sign not final", [=] { return raw_sign(0, 56, false); }, ok(0),
         {"trace|Computing Rsa No Padding Encrypt Length. Expected Input Length: 56, is_final: false",
          "trace|Expected output length: 0, Expected Input Length: 56, is_final: false"}},
        {"raw sign one above", [=] { return raw_sign(200, 57, true); }, kDataLenRange,
         {"trace|Computing Rsa No Padding Encrypt Length. Expected Input Length: 57, is_final: true",
          "error|Data length 257 for this operation is larger than expected 256"}},
        {"raw verify at the maximum", [=] { return raw_verify(0, 512, true); }, ok(512),
         {"trace|Computing Rsa No Padding Decrypt Length. Expected Input Length: 512, is_final: true",
          "trace|Expected Output length: 512, Expected Input Length: 512, is_final: true"}},
        {"raw verify one above", [=] { return raw_verify(1, 512, false); }, kDataLenRange,
         {"trace|Computing Rsa No Padding Decrypt Length. Expected Input Length: 512, is_final: false",
          "error|Data length 513 for this operation is larger than expected 512"}},
        {"raw decrypt at the maximum", [=] { return raw_decrypt(200, 56, true); }, ok(256),
         {"trace|Computing Rsa No Padding Decrypt Length. Expected Input Length: 56, is_final: true",
          "trace|Expected Output length: 256, Expected Input Length: 56, is_final: true"}},
        {"raw decrypt one above", [=] { return raw_decrypt(200, 57, false); }, kDataLenRange,
         {"trace|Computing Rsa No Padding Decrypt Length. Expected Input Length: 57, is_final: false",
          "error|Data length 257 for this operation is larger than expected 256"}},
        {"raw encrypt at the ceiling", [=] { return raw_encrypt(0, 512, true); }, ok(512),
         {"trace|Computing Rsa No Padding Encrypt Length. Expected Input Length: 512, is_final: true",
          "trace|Expected ciphertext length: 512, Expected Input Length: 512, is_final: true"}},
        {"raw encrypt not final", [=] { return raw_encrypt(12, 500, false); }, ok(0),
         {"trace|Computing Rsa No Padding Encrypt Length. Expected Input Length: 500, is_final: false",
          "trace|Expected ciphertext length: 0, Expected Input Length: 500, is_final: false"}},
        {"raw encrypt overflowing input", [=] { return raw_encrypt(1, kMax, true); }, kDataLenRange,
         {"trace|Computing Rsa No Padding Encrypt Length. Expected Input Length: 18446744073709551615, is_final: true"}},
    });
}

}  // namespace rsa_lengths_test
}  // namespace velmora::session
