#include "session/mechanisms/sign/rsa/rsa_no_padding_frame.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using core::Row;
using platform::LogLevel;

namespace rsa_no_padding_frame {

namespace modulus_rows {
using Kind = RsaNoPaddingModulusErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(Message, "{}", No, No),   VELMORA_SHARED_ROW(Data),   VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(Device), VELMORA_SHARED_ROW(Session),
};
static_assert(core::rows_complete<Kind::Session>(kRows));
}  // namespace modulus_rows

namespace setup_rows {
using Kind = RawRsaSetupErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad), VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),     VELMORA_SHARED_ROW(Mechanism),      VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),      VELMORA_ROW(Inner, "{}", Payload, Payload),
};
static_assert(core::rows_complete<Kind::Inner>(kRows));
}  // namespace setup_rows

namespace output_rows {
using Kind = RawRsaOutputErrorKind;
// An over-long output is the HSM's fault and counts against it.
constexpr Row kRows[] = {
    VELMORA_ROW(OutputTooLong, "Output of {} bytes is longer than the modulus length {}.", Yes, No),
};
static_assert(core::rows_complete<Kind::OutputTooLong>(kRows));
}  // namespace output_rows

template <class Err>
Err data_len_range() {
    return core::to_operation_error<Err>(core::DataError(core::DataErrorKind::DataLenRange));
}

RsaNoPaddingModulusError modulus_message(std::string text) {
    return RsaNoPaddingModulusError(RsaNoPaddingModulusErrorKind::Message, {core::Field::text(std::move(text))});
}

std::span<const std::uint8_t> significant(std::span<const std::uint8_t> number) {
    const auto first = std::find_if(number.begin(), number.end(), [](std::uint8_t b) { return b != 0; });
    return number.subspan(static_cast<std::size_t>(first - number.begin()));
}

// Big-endian numbers without leading zeros: the longer is the greater.
int compare_numbers(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    a = significant(a);
    b = significant(b);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const auto diff = std::mismatch(a.begin(), a.end(), b.begin());
    if (diff.first == a.end()) return 0;
    return *diff.first < *diff.second ? -1 : 1;
}

}  // namespace rsa_no_padding_frame

using namespace rsa_no_padding_frame;

std::span<const Row> RsaNoPaddingModulusError::table() noexcept { return modulus_rows::kRows; }
std::span<const Row> RawRsaSetupError::table() noexcept { return setup_rows::kRows; }
std::span<const Row> RawRsaOutputError::table() noexcept { return output_rows::kRows; }

template <class Err>
asio::awaitable<std::expected<void, Err>> raw_rsa_append(RawRsaPending pending, StreamBytes piece,
                                                         std::size_t maximum_length) {
    auto guard = co_await pending.buffer->lock.write();
    if (*pending.refused) co_return std::unexpected(data_len_range<Err>());
    const std::size_t held = pending.buffer->bytes.size();
    const bool overflows = held > std::numeric_limits<std::size_t>::max() - piece.size();
    if (overflows || held + piece.size() > maximum_length) {
        if (!overflows) {
            platform::log(LogLevel::err, kRsaNoPaddingFrameLogTarget,
                          "Data length {} for this operation is larger than expected {}", held + piece.size(),
                          maximum_length);
        }
        *pending.refused = true;
        co_return std::unexpected(data_len_range<Err>());
    }
    pending.buffer->bytes.insert(pending.buffer->bytes.end(), piece.begin(), piece.end());
    co_return std::expected<void, Err>{};
}

template <class Err>
asio::awaitable<std::expected<StreamBytes, Err>> raw_rsa_take_input(RawRsaPending pending) {
    auto guard = co_await pending.buffer->lock.write();
    if (*pending.refused) co_return std::unexpected(data_len_range<Err>());
    co_return std::exchange(pending.buffer->bytes, StreamBytes{});
}

std::size_t modulus_length(std::span<const std::uint8_t> modulus) { return significant(modulus).size(); }

std::expected<void, RsaNoPaddingModulusError> check_data_below_modulus(std::span<const std::uint8_t> data,
                                                                       std::span<const std::uint8_t> modulus) {
    if (modulus_length(modulus) == 0) return std::unexpected(modulus_message("Failed to convert modulus to BIGNUM"));
    if (data.size() > modulus_length(modulus) || compare_numbers(data, modulus) >= 0) {
        return std::unexpected(
            core::to_operation_error<RsaNoPaddingModulusError>(core::DataError(core::DataErrorKind::DataLenRange)));
    }
    return {};
}

std::expected<void, RsaNoPaddingModulusError> check_caller_modulus(std::span<const std::uint8_t> caller_modulus,
                                                                   std::span<const std::uint8_t> key_modulus) {
    if (modulus_length(key_modulus) == 0) return std::unexpected(modulus_message("Failed to convert modulus to BIGNUM"));
    if (compare_numbers(caller_modulus, key_modulus) != 0) {
        return std::unexpected(modulus_message("The supplied modulus does not match the key's modulus."));
    }
    return {};
}

template <class Err>
std::expected<StreamBytes, Err> raw_rsa_output(StreamBytes output, std::size_t modulus_size) {
    if (output.size() > modulus_size) {
        return std::unexpected(core::to_operation_error<Err>(core::ProviderError::internal(
            RawRsaOutputError(RawRsaOutputErrorKind::OutputTooLong, core::payload(output.size(), modulus_size)))));
    }
    return output;
}

template <class Err>
Err rsa_no_padding_error_convert(const RsaNoPaddingModulusError& error) {
    using K = RsaNoPaddingModulusErrorKind;
    switch (error.kind()) {
        case K::Message: break;
        case K::Data: return core::to_operation_error<Err>(*error.payload_as<core::DataError>());
        case K::KeyUsage: return core::to_operation_error<Err>(*error.payload_as<core::KeyUsageError>());
        case K::Authentication: return core::to_operation_error<Err>(*error.payload_as<core::AuthenticationError>());
        case K::Device: return core::to_operation_error<Err>(*error.payload_as<core::DeviceError>());
        case K::Session: return core::to_operation_error<Err>(*error.payload_as<core::SessionError>());
    }
    platform::log(LogLevel::err, kRsaNoPaddingFrameLogTarget, "{}", error.display());
    return core::to_operation_error<Err>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
}

session::RawRsaPublicDecryptError raw_rsa_signature_len_range() {
    return session::RawRsaPublicDecryptError(
        session::RawRsaPublicDecryptErrorKind::SignatureData,
        {core::Field::value(core::SignatureError(core::SignatureErrorKind::SignatureDataLenRange))});
}

template <class Err>
Err raw_rsa_error_from_firmware_error(const core::FirmwareError& error) {
    using F = core::FirmwareErrorKind;
    using K = core::KeyUsageErrorKind;
    platform::log(LogLevel::err, kRsaNoPaddingFrameLogTarget, "Operation failed on the HSM. Error: {}", error.display());
    const auto key_usage = [](K kind) { return core::to_operation_error<Err>(core::KeyUsageError(kind)); };
    switch (error.kind()) {
        case F::FunctionFailed:
            return core::to_operation_error<Err>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case F::KeyNotPermitted: return key_usage(K::KeyFunctionNotPermitted);
        case F::DeviceFailure: return core::to_operation_error<Err>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case F::Throttled: return core::to_operation_error<Err>(core::DeviceError(core::DeviceErrorKind::Throttled));
        case F::InvalidLength:
            // A public-key decryption's input is the signature.
            if constexpr (std::is_same_v<Err, session::RawRsaPublicDecryptError>) {
                return raw_rsa_signature_len_range();
            }
            return data_len_range<Err>();
        case F::UserNotLoggedIn:
            return core::to_operation_error<Err>(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        case F::InvalidObject:
        case F::InvalidKey:
        case F::KeyNotFound: return key_usage(K::KeyHandleInvalid);
        case F::InvalidKeyLength:
        case F::KeySize: return key_usage(K::KeySizeRange);
        case F::KeyTypeInconsistent: return key_usage(K::KeyTypeInconsistent);
        default: return core::to_operation_error<Err>(core::ProviderError::internal(error));
    }
}

#define VELMORA_RAW_RSA_FRAME_FOR(Err)                                                                              \
    template asio::awaitable<std::expected<void, Err>> raw_rsa_append<Err>(RawRsaPending, StreamBytes, std::size_t); \
    template asio::awaitable<std::expected<StreamBytes, Err>> raw_rsa_take_input<Err>(RawRsaPending);                \
    template std::expected<StreamBytes, Err> raw_rsa_output<Err>(StreamBytes, std::size_t);                          \
    template Err rsa_no_padding_error_convert<Err>(const RsaNoPaddingModulusError&);                                  \
    template Err raw_rsa_error_from_firmware_error<Err>(const core::FirmwareError&);
VELMORA_RAW_RSA_FRAME_FOR(session::RawRsaError)
VELMORA_RAW_RSA_FRAME_FOR(session::RawRsaSignError)
VELMORA_RAW_RSA_FRAME_FOR(session::RawRsaPublicDecryptError)
#undef VELMORA_RAW_RSA_FRAME_FOR

}  // namespace velmora::session
