#include "session/mechanisms/cipher/rsa_no_padding_sign.hpp"

#include <optional>
#include <utility>

#include "codec/rsa_commands.hpp"
#include "core/error_payload.hpp"
#include "session/mechanisms/cipher/rsa_no_padding_cipher_family.hpp"
#include "session/mechanisms/sign/rsa/rsa_lengths.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_key_checks.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using PrivateEncryptErr = session::RawRsaError;

namespace rsa_no_padding_sign {

struct PrivateKeyEncrypt : RawRsaOneBuffer<session::RawRsaError> {
    using Out = StreamBytes;
    using Streams = RawRsaStreams<StreamBytes>;
    using CheckError = RsaPkcsError;
    using Calculator = RsaNoPaddingSignExpectedLengthCalculator;
    static constexpr std::string_view kTarget = "velmora_provider::ark1::session::rsa_no_padding::private_key_encrypt";
    static constexpr std::string_view kOperation = "Sign";
    static constexpr std::string_view kReceived = "Successfully received Rsa No Padding sign response from HSM.";
    static constexpr std::string_view kProcessed = "Successfully processed Rsa No Padding sign response from HSM.";

    // The key's availability first, then the PKCS#1 sign key check.
    static asio::awaitable<std::expected<std::uint16_t, RsaPkcsError>> check(const BreltonSessionInternal& session,
                                                                             const HsmKey& key, const DriverIo& io) {
        return validate_rsa_pkcs_key_for_sign_and_get_modulus_size(session, key, io);
    }

    template <class Op>
    static Op check_error(RsaPkcsError e) {
        return rsa_pkcs_error_into<Op>(std::move(e));
    }

    static auto request(std::uint32_t session_handle, std::uint64_t hsm_handle, const StreamBytes& data, std::size_t) {
        return codec::create_rsa_no_padding_sign_request(session_handle, hsm_handle, data);
    }
    template <class E>
    static PrivateEncryptErr request_error(E error) {
        return core::to_operation_error<PrivateEncryptErr>(core::ProviderError::internal(std::move(error)));
    }

    static std::expected<Out, PrivateEncryptErr> output(marshaling::HsmResponse response, std::size_t modulus_size,
                                                   const Input&) {
        auto out = codec::process_rsa_no_padding_response(std::move(response));
        if (!out) return std::unexpected(raw_rsa_error_from_firmware_error<PrivateEncryptErr>(out.error()));
        return raw_rsa_output<PrivateEncryptErr>(std::move(*out), modulus_size);
    }
};

}  // namespace rsa_no_padding_sign

asio::awaitable<std::expected<RawRsaSignStreams, RawRsaSetupError>> rsa_no_padding_private_key_encrypt(
    std::shared_ptr<SessionState> session, HsmKey key, const DriverIo& io) {
    return open_cipher_flow(RawRsaCipherFamily<rsa_no_padding_sign::PrivateKeyEncrypt>{}, std::move(session),
                            std::move(key), io);
}

asio::awaitable<std::expected<RawRsaSignStreams, RawRsaSetupError>> rsa_no_padding_private_key_encrypt_with_modulus(
    std::shared_ptr<SessionState> session, HsmKey key, std::optional<StreamBytes> modulus, const DriverIo& io) {
    return open_cipher_flow(RawRsaCipherFamily<rsa_no_padding_sign::PrivateKeyEncrypt>{{}, std::move(modulus)},
                            std::move(session), std::move(key), io);
}

}  // namespace velmora::session
