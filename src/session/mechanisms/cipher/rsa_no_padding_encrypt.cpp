#include "session/mechanisms/cipher/rsa_no_padding_encrypt.hpp"

#include <optional>
#include <utility>

#include "codec/rsa_commands.hpp"
#include "core/error_payload.hpp"
#include "session/mechanisms/cipher/rsa_no_padding_cipher_family.hpp"
#include "session/mechanisms/cipher/validate_key_for_encrypt_decrypt.hpp"
#include "session/mechanisms/sign/rsa/rsa_lengths.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using PublicEncryptErr = session::RawRsaError;

namespace rsa_no_padding_encrypt {

struct PublicKeyEncrypt : RawRsaOneBuffer<session::RawRsaError> {
    using Out = StreamBytes;
    using Streams = RawRsaStreams<StreamBytes>;
    using CheckError = KeyValidationError;
    using Calculator = RsaNoPaddingEncryptExpectedLengthCalculator;
    static constexpr std::string_view kTarget = "velmora_provider::ark1::session::rsa_no_padding::public_key_encrypt";
    static constexpr std::string_view kOperation = "Encrypt";
    static constexpr std::string_view kReceived = "Successfully received Rsa No Padding encrypt response from HSM.";
    static constexpr std::string_view kProcessed = "Successfully processed Rsa No Padding encrypt response from HSM.";

    static asio::awaitable<std::expected<std::uint16_t, KeyValidationError>> check(
        const BreltonSessionInternal& session, const HsmKey& key, const DriverIo& io) {
        return validate_key_for_rsa_encrypt(session, key, io);
    }

    template <class Op>
    static Op check_error(KeyValidationError e) {
        return raw_rsa_from_key_check<Op>(e);
    }

    // The answer area is the modulus length the key check reported.
    static auto request(std::uint32_t session_handle, std::uint64_t hsm_handle, const StreamBytes& data,
                        std::size_t modulus_size) {
        return codec::create_rsa_no_padding_encrypt_request(session_handle, hsm_handle, data, modulus_size);
    }
    template <class E>
    static PublicEncryptErr request_error(E error) {
        return core::internal_error<PublicEncryptErr>(std::move(error));
    }

    static std::expected<Out, PublicEncryptErr> output(marshaling::HsmResponse response, std::size_t modulus_size,
                                                   const Input&) {
        auto out = codec::process_rsa_no_padding_response(std::move(response));
        if (!out) return std::unexpected(raw_rsa_error_from_firmware_error<PublicEncryptErr>(out.error()));
        return raw_rsa_output<PublicEncryptErr>(std::move(*out), modulus_size);
    }
};

}  // namespace rsa_no_padding_encrypt

asio::awaitable<std::expected<RawRsaEncryptStreams, RawRsaSetupError>> rsa_no_padding_public_key_encrypt(
    std::shared_ptr<SessionState> session, HsmKey key, const DriverIo& io) {
    return open_cipher_flow(RawRsaCipherFamily<rsa_no_padding_encrypt::PublicKeyEncrypt>{}, std::move(session),
                            std::move(key), io);
}

asio::awaitable<std::expected<RawRsaEncryptStreams, RawRsaSetupError>> rsa_no_padding_public_key_encrypt_with_modulus(
    std::shared_ptr<SessionState> session, HsmKey key, std::optional<StreamBytes> modulus, const DriverIo& io) {
    return open_cipher_flow(RawRsaCipherFamily<rsa_no_padding_encrypt::PublicKeyEncrypt>{{}, std::move(modulus)},
                            std::move(session), std::move(key), io);
}

}  // namespace velmora::session
