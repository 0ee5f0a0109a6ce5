#include "session/mechanisms/cipher/rsa_no_padding_decrypt.hpp"

#include <optional>
#include <utility>

#include "codec/rsa_commands.hpp"
#include "codec/rsa_secret_answers.hpp"
#include "core/error_payload.hpp"
#include "core/firmware_error.hpp"
#include "marshaling/secret_packet.hpp"
#include "session/mechanisms/cipher/rsa_no_padding_cipher_family.hpp"
#include "session/mechanisms/cipher/validate_key_for_encrypt_decrypt.hpp"
#include "session/mechanisms/sign/rsa/rsa_lengths.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using PrivateDecryptErr = session::RawRsaError;

namespace rsa_no_padding_decrypt {

struct PrivateKeyDecrypt : RawRsaOneBuffer<session::RawRsaError> {
    using Out = secret_alloc::SecretVec;
    using Response = marshaling::SecretHsmResponse;
    using Streams = RawRsaStreams<secret_alloc::SecretVec>;
    using CheckError = KeyValidationError;
    using Calculator = RsaNoPaddingDecryptExpectedLengthCalculator;
    static constexpr std::string_view kTarget = "velmora_provider::ark1::session::rsa_no_padding::private_key_decrypt";
    static constexpr std::string_view kOperation = "Decrypt";
    static constexpr std::string_view kReceived = "Successfully received Rsa No Padding decrypt response from HSM.";
    static constexpr std::string_view kProcessed = "Successfully processed Rsa No Padding decrypt response from HSM.";

    static asio::awaitable<std::expected<std::uint16_t, KeyValidationError>> check(
        const BreltonSessionInternal& session, const HsmKey& key, const DriverIo& io) {
        return validate_key_for_rsa_decrypt(session, key, io);
    }

    template <class Op>
    static Op check_error(KeyValidationError e) {
        return raw_rsa_from_key_check<Op>(e);
    }

    static auto request(std::uint32_t session_handle, std::uint64_t hsm_handle, const StreamBytes& ciphertext,
                        std::size_t) {
        return codec::create_rsa_no_padding_private_decrypt_request(session_handle, hsm_handle, ciphertext);
    }
    template <class E>
    static PrivateDecryptErr request_error(E error) {
        return core::internal_error<PrivateDecryptErr>(std::move(error));
    }

    static std::expected<Out, PrivateDecryptErr> output(Response response, std::size_t modulus_size, const Input&) {
        return rsa_no_padding_private_decrypt_output(std::move(response), modulus_size);
    }
};

}  // namespace rsa_no_padding_decrypt

std::expected<secret_alloc::SecretVec, PrivateDecryptErr> rsa_no_padding_private_decrypt_output(
    marshaling::SecretHsmResponse response, std::size_t modulus_size) {
    auto plaintext = codec::process_rsa_no_padding_secret_response(std::move(response));
    if (!plaintext) return std::unexpected(raw_rsa_error_from_firmware_error<PrivateDecryptErr>(plaintext.error()));
    if (plaintext->size() > modulus_size) {
        return std::unexpected(core::to_operation_error<PrivateDecryptErr>(core::ProviderError::internal(
            RawRsaOutputError(RawRsaOutputErrorKind::OutputTooLong, core::payload(plaintext->size(), modulus_size)))));
    }
    return std::move(*plaintext);
}

asio::awaitable<std::expected<RawRsaDecryptStreams, RawRsaSetupError>> rsa_no_padding_private_key_decrypt(
    std::shared_ptr<SessionState> session, HsmKey key, const DriverIo& io) {
    return open_cipher_flow(RawRsaCipherFamily<rsa_no_padding_decrypt::PrivateKeyDecrypt>{}, std::move(session),
                            std::move(key), io);
}

}  // namespace velmora::session
