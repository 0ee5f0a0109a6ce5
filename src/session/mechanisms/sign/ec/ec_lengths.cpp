/*
 * Tells callers how many output bytes an EC signing or verification step will produce, and rejects
 * input that exceeds the mechanism's limit. The signing calculators await the key check for the
 * curve's prime length and answer twice that on the final step, 0 before it. Those that sign
 * without a digest first test pending plus new input against a maximum; their variants for sent
 * data skip that test. The verification calculators have no key check and answer 0 on success,
 * since verifying yields no output.
 */
#include "session/mechanisms/sign/ec/ec_lengths.hpp"

#include <string_view>

#include <fmt/format.h>

#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/mechanisms/sign/sign_flow.hpp"
#include "session/records/length_calculators.hpp"
#include "session/records/session_utils.hpp"

namespace velmora::session {

using platform::LogLevel;

namespace {

constexpr std::string_view kEcSignLogTarget = "velmora_provider::ark1::session::ecdsa::sign";
constexpr std::string_view kEddsaSignLogTarget = "velmora_provider::ark1::session::eddsa::sign";

// The key check's prime length, as the sign flow reads its answer.
boost::asio::awaitable<std::expected<std::uint16_t, EcdsaSignError>> calc_prime_length(const EcSignKeyCheck& check) {
    // The check is taken by const reference and polled anew for each question, so one check serves
    // repeated length queries.
    auto checked = co_await check.poll();
    co_return key_check_answer<EcdsaSignError>(std::move(checked));
}

// ECDSA and EdDSA signatures are twice the curve's prime length; only the final step has
// one. A refused key fails every question, final or not.
boost::asio::awaitable<std::expected<std::size_t, EcdsaSignError>> ec_signature_length(
    const EcSignKeyCheck& key_check, const PendingBuffer& pending, std::size_t maximum_input_length,
    std::size_t input_length, bool is_final, std::string_view log_target) {
    const auto total = co_await calc_total(pending, input_length);
    // A missing total is treated like one that is too long. With a maximum of 32, 20 pending bytes
    // and 20 new ones make 40 and fail. This runs before the key check, so overlong input gives
    // the length error even if the key would be refused too.
    if (!total || !check_data_length(*total, maximum_input_length)) {
        co_return std::unexpected(calc_data_len_range<EcdsaSignError>());
    }
    const auto prime = co_await calc_prime_length(key_check);
    if (!prime) co_return std::unexpected(prime.error());
    // A prime length of 32 gives 64 on the final step, and 66 gives 132. The uint16_t is widened
    // first, so even 65535 doubles without wrapping.
    const std::size_t out = is_final ? 2 * std::size_t{*prime} : 0;
    platform::log(LogLevel::trace, log_target, "is_final: {} and expected signature length: {}", is_final, out);
    co_return out;
}

// Takes no input length, so no limit is tested. Unlike ec_signature_length it asks the key check
// only on the final step, so a refused key goes unreported until then.
boost::asio::awaitable<std::expected<std::size_t, EcdsaSignError>> ec_signature_length_for_sent_data(
    const EcSignKeyCheck& key_check, bool is_final, std::string_view log_target) {
    std::size_t out = 0;
    if (is_final) {
        const auto prime = co_await calc_prime_length(key_check);
        if (!prime) co_return std::unexpected(prime.error());
        out = 2 * std::size_t{*prime};
    }
    platform::log(LogLevel::trace, log_target, "is_final: {} and expected signature length: {}", is_final, out);
    co_return out;
}

}  // namespace

// ---------------------------------------------------------------- EC and Edwards signing
std::string EcSignWithDigestExpectedLength::debug() const {
    // The doubled braces print as single ones. The key check appears as fixed text, so the output
    // does not reveal whether it has finished.
    return fmt::format("{} {{ validate_ec_key_for_sign_and_get_prime_length_future: SharableMaybeDoneFuture }}", name_);
}

// The input length is ignored because the data is digested first, leaving the signature size to
// depend on the key alone. The key check is awaited on non-final steps as well, so a refused key
// shows up early.
boost::asio::awaitable<std::expected<std::size_t, EcdsaSignError>> EcSignWithDigestExpectedLength::expected_output_length(
    std::size_t /*input_length*/, bool is_final) {
    const auto prime = co_await calc_prime_length(key_check_);
    if (!prime) co_return std::unexpected(prime.error());
    // The r and s halves.
    const std::size_t out = is_final ? 2 * std::size_t{*prime} : 0;
    platform::log(LogLevel::trace, kEcSignLogTarget, "Expected signature length: {}, is_final: {}", out, is_final);
    co_return out;
}

// Adds no behaviour of its own: it fixes the name that debug() prints and the log target, and the
// base class does the rest.
EcdsaSignWithNoDigestExpectedLengthCalculator::EcdsaSignWithNoDigestExpectedLengthCalculator(
    EcSignKeyCheck key_check, std::size_t maximum_input_length, PendingBuffer pending_data)
    : EcSignWithNoDigestExpectedLength("EcdsaSignWithNoDigestExpectedLengthCalculator", kEcSignLogTarget,
                                       std::move(key_check), maximum_input_length, std::move(pending_data)) {}

// Shares the base class with ECDSA because both signatures are two prime lengths long; the name
// and the log target differ.
EddsaSignWithNoDigestExpectedLengthCalculator::EddsaSignWithNoDigestExpectedLengthCalculator(
    EcSignKeyCheck key_check, std::size_t maximum_input_length, PendingBuffer pending_data)
    : EcSignWithNoDigestExpectedLength("EddsaSignWithNoDigestExpectedLengthCalculator", kEddsaSignLogTarget,
                                       std::move(key_check), maximum_input_length, std::move(pending_data)) {}

std::string EcSignWithNoDigestExpectedLength::debug() const {
    return fmt::format(
        "{} {{ validate_ec_key_for_sign_and_get_prime_length_future: "
        "SharableMaybeDoneFuture, maximum_input_length: {}, pending_data: {} }}",
        name_, maximum_input_length_, pending_debug(pending_data_));
}

boost::asio::awaitable<std::expected<std::size_t, EcdsaSignError>>
EcSignWithNoDigestExpectedLength::expected_output_length(std::size_t input_length, bool is_final) {
    // Not a coroutine itself: it returns the helper's awaitable, which holds references to
    // key_check_ and pending_data_. The calculator must therefore outlive the await.
    return ec_signature_length(key_check_, pending_data_, maximum_input_length_, input_length, is_final, log_target_);
}

boost::asio::awaitable<std::expected<std::size_t, EcdsaSignError>>
EcSignWithNoDigestExpectedLength::expected_output_length_for_sent_data(bool is_final) {
    return ec_signature_length_for_sent_data(key_check_, is_final, log_target_);
}

std::string PureEddsaSignExpectedLengthCalculator::debug() const {
    return fmt::format(
        "PureEddsaSignExpectedLengthCalculator {{ validate_ec_key_for_sign_and_get_prime_length_future: "
        "SharableMaybeDoneFuture, pending_data: {} }}",
        pending_debug(pending_data_));
}

boost::asio::awaitable<std::expected<std::size_t, EcdsaSignError>>
PureEddsaSignExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    // The limit is a constant here instead of a constructor argument, which is why debug() above
    // prints no maximum. The awaitable again refers to this object's members.
    return ec_signature_length(key_check_, pending_data_, kPureEddsaSignMaxInputLength, input_length, is_final, kEddsaSignLogTarget);
}

boost::asio::awaitable<std::expected<std::size_t, EcdsaSignError>>
PureEddsaSignExpectedLengthCalculator::expected_output_length_for_sent_data(bool is_final) {
    // The same lifetime rule holds: key_check_ is referenced until the awaitable completes.
    return ec_signature_length_for_sent_data(key_check_, is_final, kEddsaSignLogTarget);
}

// ---------------------------------------------------------------- ECDSA verification
namespace {
constexpr std::string_view kEcdsaVerifyNoDigestCalcTarget =
    "velmora_provider::ark1::session::ecdsa::verify::verify_with_no_digest";
constexpr std::string_view kEcdsaVerifyWithDigestCalcTarget =
    "velmora_provider::ark1::session::ecdsa::verify::verify_with_digest";
}  // namespace

std::string EcdsaVerifyWithNoDigestExpectedLengthCalculator::debug() const {
    return fmt::format("EcdsaVerifyWithNoDigestExpectedLengthCalculator {{ maximum_input_length: {}, pending_data: {} }}",
                       maximum_input_length_, pending_debug(pending_data_));
}

boost::asio::awaitable<std::expected<std::size_t, session::EcdsaVerifyError>>
EcdsaVerifyWithNoDigestExpectedLengthCalculator::expected_output_length(std::size_t input_length, bool is_final) {
    // The limit applies to pending and new bytes together and is tested on every call, final or
    // not, so an oversized message fails as soon as its total is too long.
    const auto total = co_await calc_total(pending_data_, input_length);
    if (!total || !check_data_length(*total, maximum_input_length_)) {
        co_return std::unexpected(calc_data_len_range<session::EcdsaVerifyError>());
    }
    platform::log(LogLevel::trace, kEcdsaVerifyNoDigestCalcTarget,
                  "Expected verify length: {}, Expected Input Length: {}, is_final: {}", 0, input_length, is_final);
    // Success means only that the input fits; the key and the signature are not examined here.
    co_return 0;
}

std::string EcdsaVerifyWithDigestExpectedLengthCalculator::debug() const {
    return "EcdsaVerifyWithDigestExpectedLengthCalculator";
}

// Cannot report a length error: the input length is ignored, and is_final affects nothing but the
// log line.
boost::asio::awaitable<std::expected<std::size_t, session::EcdsaVerifyError>>
EcdsaVerifyWithDigestExpectedLengthCalculator::expected_output_length(std::size_t /*input_length*/, bool is_final) {
    platform::log(LogLevel::trace, kEcdsaVerifyWithDigestCalcTarget, "Expected signature length: {}, is_final: {}", 0,
                  is_final);
    co_return 0;
}

}  // namespace velmora::session
