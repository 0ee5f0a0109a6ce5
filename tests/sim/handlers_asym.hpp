#pragma once
// The simulated HSM's asymmetric-key commands, computed with OpenSSL on the keys of an
// ObjectStore: RSA PKCS#1 v1.5 sign, verify-recover, encrypt and decrypt, RSA-OAEP, RSA-PSS
// and raw RSA; ECDSA sign and verify on P-256, P-384 and P-521; Ed25519 sign and verify;
// EC point multiplication; and the key-usability probes of all of them. Ed25519ph and
// ML-DSA (44, 65, 87), which OpenSSL 3.0 cannot compute, are computed by the node helper
// (sim/noble_helper.hpp); the ML-DSA-44 known-answer key (sim/asym_known_answers.hpp)
// answers only its vector.
//
// Requests are read from the request layouts (the assembler's fixed part and input data,
// or the inner command of an end-to-end record), never by running the client's
// builders; answers follow the response layouts.
//
//   sim::ObjectStore store;
//   sim::AsymHandlers asym(store);
//   asym.install(hsm);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/hsm_simulator.hpp"
#include "sim/object_store.hpp"

namespace velmora::sim {

// Return codes of these handlers.
inline constexpr std::uint32_t kAsymStatusInvalidInput = 129;
inline constexpr std::uint32_t kAsymStatusInvalidHandle = 168;
inline constexpr std::uint32_t kAsymStatusFunctionFailed = 172;
// A signature that does not verify: the HSM reports it as a failed function (RET_FUNCTION_FAILED),
// which reads as invalid input data.
inline constexpr std::uint32_t kAsymStatusSignatureRejected = kAsymStatusFunctionFailed;
inline constexpr std::uint32_t kAsymStatusResultSize = 183;        // InvalidLength, with the needed length
inline constexpr std::uint32_t kAsymStatusPolicy = 178;            // RET_INVALID_POLICY
inline constexpr std::uint32_t kAsymStatusKeyNotPermitted = 281;
inline constexpr std::uint32_t kAsymStatusKeyUsable = 291;         // a verify probe's answer
inline constexpr std::uint32_t kAsymStatusKeyAccessDenied = 198;   // RET_KEY_ACCESS_DENIED
// Key type of the ML-DSA-44 known-answer key.
inline constexpr std::uint32_t kKeyTypeMldsa44 = 0x30;

class AsymHandlers {
public:
    explicit AsymHandlers(ObjectStore& store);
    ~AsymHandlers();
    AsymHandlers(const AsymHandlers&) = delete;
    AsymHandlers& operator=(const AsymHandlers&) = delete;

    void install(HsmSimulator& hsm);
    // From now on (call before install) a key with an owner is used only by a session
    // whose user, as `user_of_session` names it, owns it or is in its share list; others
    // are answered kAsymStatusKeyAccessDenied. Unset: anyone uses any key.
    void check_key_owners(std::function<std::optional<std::uint16_t>(std::uint32_t session)> user_of_session);

    // The ML-DSA-44 known-answer key as a private-key object of the store, under `handle`
    // (0: a new one), such as the handle another node gave its copy.
    [[nodiscard]] std::uint64_t add_mldsa44_known_answer_key(std::uint64_t handle = 0);

    // Requests whose layout could not be read (answered with RET_INVALID_INPUT).
    [[nodiscard]] std::size_t malformed_requests() const;
    // Names of the operations answered, in order ("rsa pkcs sign", "ecdsa sign probe", ...).
    [[nodiscard]] std::vector<std::string> operations() const;

    // Signatures made (ECDSA, RSA PKCS#1 v1.5 and PSS; probes left out).
    [[nodiscard]] std::size_t sign_commands() const;
    // From now on each signature is answered `service_time` after the previous one ended, as
    // by one worker (the answer is held back on a timer); nothing: at once (the default).
    void serve_signs_one_at_a_time(std::optional<std::chrono::microseconds> service_time);

    // From now on every ECDSA verify (not the probe) is answered with `status`; nothing: computed again.
    void refuse_ecdsa_verify(std::optional<std::uint32_t> status);
    // The same for the ECDSA verify probe.
    void refuse_ecdsa_verify_probe(std::optional<std::uint32_t> status);
    // From now on ML-DSA signatures of generated keys come back one byte short (their
    // record announcing that length), as from a faulty HSM.
    void shorten_mldsa_signatures(bool on);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velmora::sim
