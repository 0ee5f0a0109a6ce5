/*
 * Checks a raw RSA signature by having the HSM apply the public key to it and comparing the result
 * with the message on the host. PublicKeyDecrypt supplies the steps that the shared cipher flow
 * runs: update sorts each piece into one of two pending buffers, take empties both at the end,
 * request carries the signature alone, and output compares. A mismatch is a verdict, while a
 * refusal or a bad length is an error.
 */
#include "session/mechanisms/cipher/rsa_no_padding_verify.hpp"

#include <algorithm>
#include <utility>

#include "codec/rsa_commands.hpp"
#include "core/error_payload.hpp"
#include "session/mechanisms/cipher/rsa_no_padding_cipher_family.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_lengths.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_key_checks.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using PublicDecryptErr = session::RawRsaPublicDecryptError;

namespace rsa_no_padding_verify {

constexpr std::string_view kTarget = "velmora_provider::ark1::session::rsa_no_padding::public_key_decrypt";

// One error for a signature that cannot be used, shared by update, take, too_long and
// request_error, so the caller gets the same answer wherever the signature is refused.
PublicDecryptErr signature_len_range() { return raw_rsa_signature_len_range(); }

// The message and the signature. A refusal of either spoils both: they share the mark.
struct VerifyPending {
    RawRsaPending message;
    // message must stay declared before signature, because this initialiser reads message.refused
    // and members are initialised in declaration order.
    RawRsaPending signature{.buffer = make_pending_buffer(), .refused = message.refused};
};

struct VerifyInput {
    StreamBytes message;
    StreamBytes signature;
};

// A set of static steps with no state of its own; what must last between steps travels in Pending
// and Input.
struct PublicKeyDecrypt {
    using Out = RawRsaVerdict;
    using Err = PublicDecryptErr;
    using Streams = RawRsaVerifyStreams;
    using In = RawRsaVerifyData;
    using Pending = VerifyPending;
    using Input = VerifyInput;
    using Response = marshaling::HsmResponse;
    using CheckError = RsaPkcsError;
    using Calculator = RsaNoPaddingVerifyExpectedLengthCalculator;
    // The qualified name is needed: a bare kTarget here would name the member being initialised.
    static constexpr std::string_view kTarget = rsa_no_padding_verify::kTarget;
    static constexpr std::string_view kOperation = "Verify";
    static constexpr std::string_view kReceived = "Successfully received Rsa No Padding verify response from HSM.";
    static constexpr std::string_view kProcessed = "Successfully processed Rsa No Padding verify response from HSM.";

    static Pending make_pending() { return {}; }
    // Only the message counts for the output's length.
    static PendingBuffer calculated(const Pending& pending) { return pending.message.buffer; }

    static asio::awaitable<std::expected<void, Err>> update(Pending pending, In piece, std::size_t maximum) {
        using platform::LogLevel;
        if (piece.part == RawRsaVerifyPart::Message) {
            platform::log(LogLevel::trace, kTarget, "Updating the plaintext with additional message data.");
            co_return co_await raw_rsa_append<Err>(pending.message, std::move(piece.bytes), maximum);
        }
        platform::log(LogLevel::trace, kTarget, "Updating signature used for Rsa No Padding signature verification.");
        auto appended = co_await raw_rsa_append<Err>(pending.signature, std::move(piece.bytes), maximum);
        // Whatever the append reports is replaced by the signature length error; the message
        // branch above passes its own error on unchanged.
        if (!appended) co_return std::unexpected(signature_len_range());
        co_return appended;
    }

    static asio::awaitable<std::expected<Input, Err>> take(Pending pending) {
        // The message is taken first, so when both inputs fail the caller gets the message's
        // error.
        auto message = co_await raw_rsa_take_input<Err>(pending.message);
        if (!message) co_return std::unexpected(std::move(message.error()));
        auto signature = co_await raw_rsa_take_input<Err>(pending.signature);
        if (!signature) co_return std::unexpected(signature_len_range());
        co_return Input{std::move(*message), std::move(*signature)};
    }

    // The signature, not the message, is the input that goes to the HSM, which is why too_long
    // speaks of the signature.
    static StreamBytes& sent(Input& input) { return input.signature; }
    static Err too_long() { return signature_len_range(); }

    // The key's availability first, then the PKCS#1 verify key check.
    static asio::awaitable<std::expected<std::uint16_t, RsaPkcsError>> check(const BreltonSessionInternal& session,
                                                                             const HsmKey& key, const DriverIo& io) {
        return validate_rsa_pkcs_key_for_verify_and_get_modulus_size(session, key, io);
    }

    template <class Op>
    static Op check_error(RsaPkcsError e) {
        return rsa_pkcs_error_into<Op>(std::move(e));
    }

    static auto request(std::uint32_t session_handle, std::uint64_t hsm_handle, const StreamBytes& signature,
                        std::size_t) {
        return codec::create_rsa_no_padding_decrypt_request(session_handle, hsm_handle, signature);
    }
    static Err request_error(codec::CreateRsaNoPaddingDecryptRequestError error) {
        using K = codec::CreateRsaNoPaddingDecryptRequestErrorKind;
        // These two kinds concern the signature, the only data in the request, so they become its
        // length error; other kinds become an internal provider error.
        if (error.kind() == K::InvalidDataLength || error.kind() == K::DataBufferTooLarge) {
            platform::log(platform::LogLevel::err, kTarget, "Failed to create RSA No Padding verify request: {}",
                          error.display());
            return signature_len_range();
        }
        return core::to_operation_error<Err>(core::ProviderError::internal(std::move(error)));
    }

    static std::expected<Out, Err> output(marshaling::HsmResponse response, std::size_t modulus_size,
                                          const Input& input) {
        return rsa_no_padding_verify_output(std::move(response), modulus_size, input.message);
    }
};

}  // namespace rsa_no_padding_verify

std::expected<RawRsaVerdict, PublicDecryptErr> rsa_no_padding_verify_output(marshaling::HsmResponse response,
                                                                             std::size_t modulus_size,
                                                                             const StreamBytes& message) {
    auto out = codec::process_rsa_no_padding_response(std::move(response));
    if (!out) return std::unexpected(raw_rsa_error_from_firmware_error<PublicDecryptErr>(out.error()));
    // The length is checked before the comparison, so an output above the modulus size is an error
    // and not Invalid.
    auto checked = raw_rsa_output<PublicDecryptErr>(std::move(*out), modulus_size);
    if (!checked) return std::unexpected(std::move(checked.error()));
    // The comparison covers the lengths too: an output of 256 bytes that starts with a zero,
    // against the same message without that byte, 255 bytes, gives Invalid. Valid and Invalid are
    // both successful results.
    return std::ranges::equal(*checked, message) ? RawRsaVerdict::Valid : RawRsaVerdict::Invalid;
}

asio::awaitable<std::expected<RawRsaVerifyStreams, RawRsaSetupError>> rsa_no_padding_public_key_decrypt(
    std::shared_ptr<SessionState> session, HsmKey key, const DriverIo& io) {
    return open_cipher_flow(RawRsaCipherFamily<rsa_no_padding_verify::PublicKeyDecrypt>{}, std::move(session),
                            std::move(key), io);
}

}  // namespace velmora::session
