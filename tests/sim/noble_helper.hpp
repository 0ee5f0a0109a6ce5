#pragma once
// ML-DSA and Ed25519ph computed by the node program in noble/ (OpenSSL 3.0 has neither):
// the simulated HSM signs and verifies with it, and the tests check the provider's results
// against it. The program is started once per process, on first use, and asked one
// request at a time; its packages come from `npm ci` in noble/, which scripts/test.sh runs.
//
//   auto pair = sim::noble::mldsa_keygen(65);
//   auto sig = sim::noble::mldsa_sign(65, pair->secret_key, message, false);

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace velmora::sim::noble {

using Bytes = std::vector<std::uint8_t>;

struct MldsaPair {
    Bytes public_key;
    Bytes secret_key;
};

// Failures are the helper's own texts, or why it cannot be reached.
[[nodiscard]] std::expected<MldsaPair, std::string> mldsa_keygen(int parameter_set);
// `mu`: the data is the message representative (external mu), else the message itself
// (pure, empty context).
[[nodiscard]] std::expected<Bytes, std::string> mldsa_sign(int parameter_set, const Bytes& secret_key,
                                                           const Bytes& data, bool mu);
[[nodiscard]] std::expected<bool, std::string> mldsa_verify(int parameter_set, const Bytes& public_key,
                                                            const Bytes& data, const Bytes& signature, bool mu);
// Ed25519ph of a 64-byte SHA-512 hash, no context; `secret_key` is the 32-byte seed.
[[nodiscard]] std::expected<Bytes, std::string> ed25519ph_sign(const Bytes& secret_key, const Bytes& hash);
[[nodiscard]] std::expected<bool, std::string> ed25519ph_verify(const Bytes& public_key, const Bytes& hash,
                                                                const Bytes& signature);

// Nothing when the helper answers; otherwise why not, naming the set-up to run.
[[nodiscard]] std::optional<std::string> unavailable();

}  // namespace velmora::sim::noble
