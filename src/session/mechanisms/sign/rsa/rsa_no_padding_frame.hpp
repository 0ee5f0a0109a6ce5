#pragma once
// What the four raw RSA operations share: their pending data, the length and modulus checks
// made before anything is sent, the check of the HSM's output, and the error conversions of
// the family.
//
// Raw RSA adds no padding, so the host is the only one that can keep the HSM from being
// handed data it must not compute on: the data must be numerically below the modulus and no
// longer than it. A piece that would pass the maximum length spoils the operation for good:
// the pending data is marked, every later append and the final step answer the same length
// error and nothing is sent, so a caller that ignores a refusal never gets a result for a
// message that lost a piece.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

inline constexpr std::string_view kRsaNoPaddingFrameLogTarget = "velmora_provider::ark1::session::rsa_no_padding";

// Without the option to check keys at set-up, the HSM's modulus length is not known: the
// longest modulus any key may have stands in for it.
inline constexpr std::size_t kRawRsaUncheckedMaximumLength = 512;

// The error of the modulus lookup and of the comparisons with the modulus.
VELMORA_CATALOG_ERROR(RsaNoPaddingModulusError, Message, Data, KeyUsage, Authentication, Device, Session);

// The checks on the HSM's answer. OutputTooLong: the output's length and the modulus length.
VELMORA_CATALOG_ERROR(RawRsaOutputError, OutputTooLong);

// The set-up error of raw RSA encryption and decryption; Inner carries a boxed error with its
// own text.
VELMORA_CATALOG_ERROR(RawRsaSetupError, ArgumentsBad, Authentication, Device, KeyUsage, Mechanism, Provider, Session,
                      Inner);

// The caller's ends of a raw RSA encryption or decryption: one answer per piece (empty, or
// the piece's refusal), then one with the output.
template <class Out>
struct RawRsaStreams {
    using Answer = std::expected<std::optional<Out>, session::RawRsaError>;

    async::Sender<StreamBytes> data_sender;
    async::Receiver<Answer> result_receiver;
    std::unique_ptr<ExpectedLengthCalculator<session::RawRsaError>> expected_length_calculator;

    boost::asio::awaitable<std::expected<std::size_t, session::RawRsaError>> request_expected_length(std::size_t n,
                                                                                                     bool is_final) {
        co_return co_await expected_length_calculator->expected_output_length(n, is_final);
    }
};

// A raw RSA public-key decryption (a raw verification) collects two kinds of data: the
// message its output must equal, and the signature the HSM computes on.
enum class RawRsaVerifyPart : std::uint8_t { Message, Signature };
struct RawRsaVerifyData {
    RawRsaVerifyPart part;
    StreamBytes bytes;
};
enum class RawRsaVerdict : std::uint8_t { Valid, Invalid };

// The caller's ends of a raw verification: one answer per piece (empty, or the piece's
// refusal), then one with the verdict.
struct RawRsaVerifyStreams {
    using Answer = std::expected<std::optional<RawRsaVerdict>, session::RawRsaPublicDecryptError>;

    async::Sender<RawRsaVerifyData> data_sender;
    async::Receiver<Answer> result_receiver;
    std::unique_ptr<ExpectedLengthCalculator<session::RawRsaPublicDecryptError>> expected_length_calculator;

    boost::asio::awaitable<std::expected<std::size_t, session::RawRsaPublicDecryptError>> request_expected_length(
        std::size_t n, bool is_final) {
        co_return co_await expected_length_calculator->expected_output_length(n, is_final);
    }
};

// The data collected so far and whether a piece was refused; `refused` is read and written
// only under the buffer's write lock. The buffer is what the length calculator shares.
struct RawRsaPending {
    PendingBuffer buffer = make_pending_buffer();
    std::shared_ptr<bool> refused = std::make_shared<bool>(false);
};

// The update step: the piece is kept when the data stays within `maximum_length`;
// otherwise (or after any earlier refusal) Data(DataLenRange) and the operation is spoilt.
template <class Err>
[[nodiscard]] boost::asio::awaitable<std::expected<void, Err>> raw_rsa_append(RawRsaPending pending,
                                                                              StreamBytes piece,
                                                                              std::size_t maximum_length);

// The final step's input: the whole data moved out (the buffer is left empty), or
// Data(DataLenRange) when a piece was refused.
template <class Err>
[[nodiscard]] boost::asio::awaitable<std::expected<StreamBytes, Err>> raw_rsa_take_input(RawRsaPending pending);

// Both as unsigned big-endian numbers: the data must be no longer than the modulus (leading
// zero bytes of the modulus not counted) and strictly below it. A modulus of value zero is
// no modulus.
[[nodiscard]] std::expected<void, RsaNoPaddingModulusError> check_data_below_modulus(
    std::span<const std::uint8_t> data, std::span<const std::uint8_t> modulus);

// A caller's modulus against the key's `Modulus` attribute, compared as numbers.
[[nodiscard]] std::expected<void, RsaNoPaddingModulusError> check_caller_modulus(
    std::span<const std::uint8_t> caller_modulus, std::span<const std::uint8_t> key_modulus);

// The modulus length in bytes, leading zero bytes not counted.
[[nodiscard]] std::size_t modulus_length(std::span<const std::uint8_t> modulus);

// The HSM's output, refused when longer than the modulus length.
template <class Err>
[[nodiscard]] std::expected<StreamBytes, Err> raw_rsa_output(StreamBytes output, std::size_t modulus_length);

// A failed modulus lookup or comparison as the stream error: a message becomes
// Provider(FunctionFailed) after an ERROR line with its text; the other kinds keep theirs.
template <class Err>
[[nodiscard]] Err rsa_no_padding_error_convert(const RsaNoPaddingModulusError& error);

// The signature's length refused, in a raw verification's stream.
[[nodiscard]] session::RawRsaPublicDecryptError raw_rsa_signature_len_range();

// An HSM refusal of the operation command as the stream error, logged first; an InvalidLength
// refusal is the data's length (the signature's, for a public-key decryption).
template <class Err>
[[nodiscard]] Err raw_rsa_error_from_firmware_error(const core::FirmwareError& error);

}  // namespace velmora::session
