#pragma once
// The simulated HSM's symmetric-key commands, computed with OpenSSL on the keys of an
// ObjectStore: AES in CBC, ECB, CTR and GCM mode, Triple-DES in CBC and ECB mode, HMAC
// and AES-CMAC (compute, verify and their probes), key wrap and unwrap (AES key wrap by
// RFC 3394 without and with PKCS#5 padding, RFC 5649 for zero padding, AES-CBC, AES-GCM,
// RSA-OAEP, RSA PKCS#1 v1.5 and RSA-AES), and key derivation (ECDH with the X9.63 KDF,
// SP 800-108 in counter mode with an HMAC or AES-CMAC PRF).
//
// Requests are read from the request layouts (the assembler's fixed part and input data,
// or the inner command of an end-to-end record), never by running the client's builders;
// answers follow the response layouts. A request that leaves less room for its output
// than the output needs is answered with the result-size code (183): that is how the
// key-usability probes learn that a key may be used.
//
//   sim::ObjectStore store;
//   sim::SymHandlers sym(store);
//   sym.install(hsm);

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/hsm_simulator.hpp"
#include "sim/object_store.hpp"
#include "sim/usage_limits.hpp"

namespace velmora::sim {

// Return codes of these handlers.
inline constexpr std::uint32_t kSymStatusInvalidInput = 129;
inline constexpr std::uint32_t kSymStatusInvalidHandle = 168;
inline constexpr std::uint32_t kSymStatusMacRejected = 172;  // RET_FUNCTION_FAILED: a MAC that does not verify
inline constexpr std::uint32_t kSymStatusResultSize = 183;
inline constexpr std::uint32_t kSymStatusKeyTypeInconsistent = 280;
inline constexpr std::uint32_t kSymStatusNotPermitted = 281;
inline constexpr std::uint32_t kSymStatusUnwrappingKeyInconsistent = 282;
inline constexpr std::uint32_t kSymStatusWrappingKeyInconsistent = 284;
inline constexpr std::uint32_t kSymStatusUnextractable = 286;
inline constexpr std::uint32_t kSymStatusInvalidMechanism = 287;
inline constexpr std::uint32_t kSymStatusKeyUsable = 291;
inline constexpr std::uint32_t kSymStatusWrappedKeyInvalid = 297;
inline constexpr std::uint32_t kSymStatusTagMismatch = 300;  // RET_TAG_MISMATCH

// The handle of the HSM's internal wrapping key.
inline constexpr std::uint64_t kSymInternalWrappingKey = 4;

struct SymHandlersConfig {
    // Wrap and unwrap requests on the internal wrapping key go here (the key handlers
    // hold that key); without one they are answered with RET_INVALID_OBJ_HANDLE.
    Handler internal_wrapping_key;
    // Triple-DES requests on a key past its limit are refused with kUsageLimitStatus;
    // null: no limit.
    std::shared_ptr<UsageLimits> usage_limits;
    // The IV an AES-GCM encryption with the HSM-generated-IV flag clear runs under, given
    // the IV the request carries (the answer names it); unset: the request's own, as an
    // HSM that takes the caller's IV does. An HSM may choose its own instead.
    std::function<Bytes(std::span<const std::uint8_t> sent)> gcm_iv;
};

// The unwrap command (message type 0x56, opcode 0xE2) is two commands of the HSM, told
// apart by the unwrapping key the request names: on the internal wrapping key it imports
// a key the HSM encrypted (the key handlers), on any other key it unwraps (these
// handlers). Each handler set registers its side here, so that a simulator with both
// hands every request to the side that owns its unwrapping key, whichever was installed
// last. A side alone answers every unwrap request, as before the other is installed.
enum class UnwrapSide : std::uint8_t { InternalWrappingKey, OtherKeys };
void install_unwrap_side(HsmSimulator& hsm, UnwrapSide side, Handler handler);

class SymHandlers {
public:
    explicit SymHandlers(ObjectStore& store, SymHandlersConfig config = {});
    ~SymHandlers();
    SymHandlers(const SymHandlers&) = delete;
    SymHandlers& operator=(const SymHandlers&) = delete;

    // Registers the cipher and MAC operations (message type 0x57) and wrap, unwrap and
    // derive (message type 0x56, opcodes 0xE1, 0xE2, 0x45; unwrap as its other-keys side,
    // see install_unwrap_side).
    void install(HsmSimulator& hsm);

    // Requests whose layout could not be read (answered with RET_INVALID_INPUT).
    [[nodiscard]] std::size_t malformed_requests() const;
    // Names of the operations answered, in order ("aes cbc encrypt", "cmac sign probe", ...).
    [[nodiscard]] std::vector<std::string> operations() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velmora::sim
