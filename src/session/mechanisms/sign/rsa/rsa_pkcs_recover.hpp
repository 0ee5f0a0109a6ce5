#pragma once
// RSA PKCS#1 v1.5 sign-recover and verify-recover with a key held on the HSMs. The caller
// streams its bytes (the data to sign, or the signature), the task collects them in a
// pending buffer and, once the caller drops the sender, sends one HSM command built from
// the whole buffer.
//
// A piece that would take the buffer past its limit is refused and not kept; from the
// first refusal on every later piece gets the same error and the end delivers it without
// asking the HSM. Sign-recover goes through the request driver (a connection chosen anew
// per attempt); verify-recover probes the key at set-up, and at the end chooses the
// key's connection again and reads its session handle when it sends, so a connection
// re-established in between is used as it is now. Only its throttled answers are retried,
// on that connection. Recovered data stays in secret memory until it is handed over.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "secret_alloc/secret_vec.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_recover_conversions.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_recover_streams.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_streams.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {



// ---------------------------------------------------------------- length calculators
class RsaPkcsSignRecoverExpectedLengthCalculator final : public ExpectedLengthCalculator<RsaPkcsRecoverError> {
public:
    RsaPkcsSignRecoverExpectedLengthCalculator(std::size_t private_key_modulus_size, std::size_t maximum_input_length,
                                               PendingBuffer pending_buffer)
        : private_key_modulus_size_(private_key_modulus_size),
          maximum_input_length_(maximum_input_length),
          pending_buffer_(std::move(pending_buffer)) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, RsaPkcsRecoverError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    std::size_t private_key_modulus_size_;
    std::size_t maximum_input_length_;
    PendingBuffer pending_buffer_;
};

class RsaPkcsVerifyRecoverExpectedLengthCalculator final : public ExpectedLengthCalculator<RsaPkcsRecoverError> {
public:
    RsaPkcsVerifyRecoverExpectedLengthCalculator(std::size_t maximum_input_length, std::size_t maximum_output_length,
                                                 PendingBuffer pending_buffer)
        : maximum_input_length_(maximum_input_length),
          maximum_output_length_(maximum_output_length),
          pending_buffer_(std::move(pending_buffer)) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, RsaPkcsRecoverError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    std::size_t maximum_input_length_;
    std::size_t maximum_output_length_;
    PendingBuffer pending_buffer_;
};

// ---------------------------------------------------------------- steps
// The update step of both: the piece is checked under the write lock and kept only when
// the buffer stays within `maximum`.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RsaPkcsRecoverError>> rsa_pkcs_recover_append_data(
    PendingBuffer pending, StreamBytes chunk, std::size_t maximum);


// The sign-recover answer as the caller gets it: exactly `modulus_size` bytes when the key
// check reported the size (a shorter one is left-padded with zeros), at most that many
// otherwise; a longer one is Provider(InternalError).
[[nodiscard]] std::expected<StreamBytes, RsaPkcsRecoverError> fit_signature_to_modulus(StreamBytes signature,
                                                                                       std::size_t modulus_size,
                                                                                       bool modulus_checked);

// The sign-recover request over the whole buffer (the stream's final step), built from the
// buffer as it stands once the stream has ended.
[[nodiscard]] boost::asio::awaitable<std::expected<StreamBytes, RsaPkcsRecoverError>> rsa_pkcs_sign_recover_request(
    const BreltonSessionInternal& session, HsmKey key, PendingBuffer pending, std::size_t modulus_size,
    bool modulus_checked, const DriverIo& io = default_driver_io());

// The sends of verify-recover, one attempt each: the key probe, and the final request
// whose answer is decrypted into secret memory; and the wait between two.
using RecoverIo = DriverIo;

// The verify-recover request over the whole buffer (the stream's final step). Recovered
// data longer than `modulus_size` - 11 is Provider(InternalError).
[[nodiscard]] boost::asio::awaitable<std::expected<secret_alloc::SecretVec, RsaPkcsRecoverError>>
rsa_pkcs_verify_recover_request(const BreltonSessionInternal& session, HsmKey key, PendingBuffer pending,
                                std::size_t modulus_size, const RecoverIo& io = default_driver_io());

// ---------------------------------------------------------------- set-ups
// Sign-recover checks the key with the signing key check when the cluster asks for key
// checks at set-up; verify-recover sends its own verify probe on the connection it chooses.
[[nodiscard]] boost::asio::awaitable<std::expected<RsaPkcsRecoverStreams, RsaPkcsRecoverSetupError>> sign_recover(
    std::shared_ptr<SessionState> session, HsmKey key, const DriverIo& io = default_driver_io());

[[nodiscard]] boost::asio::awaitable<std::expected<RsaPkcsRecoverStreams, RsaPkcsRecoverSetupError>> verify_recover(
    std::shared_ptr<SessionState> session, HsmKey key, const RecoverIo& io = default_driver_io());

}  // namespace velmora::session
