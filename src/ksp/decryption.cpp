/*
 * Runs RSA decryption and its length query as coroutines while the calling thread blocks until
 * they finish. Both begin by opening a pair of streams for the chosen padding; the query asks them
 * for a length and drops them unfed, while decryption sends the ciphertext, closes the sender and
 * waits for two answers. Failures are sorted by phase, setup or operation, and by padding kind.
 * The synchronous functions at the end add the event loop's own failure, refuse lengths beyond 32
 * bits and copy the plaintext out only if it fits.
 */
#include "ksp/decryption.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/runtime.hpp"
#include "core/attribute.hpp"
#include "ksp/rsa_modulus.hpp"
#include "platform/log.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/mechanisms/cipher/rsa_no_padding_decrypt.hpp"
#include "session/mechanisms/cipher/rsa_oaep_streams.hpp"
#include "session/mechanisms/cipher/rsa_pkcs_cipher_streams.hpp"
#include "session/mechanisms/sign/rsa/rsa_no_padding_frame.hpp"

namespace velmora::ksp {

// Named rather than anonymous: the coroutine frames of the templates below hold these types.
namespace decryption_detail {

using boost::asio::awaitable;
using platform::LogLevel;
using K = DecryptErrorKind;

// The switch has no default, which lets the compiler warn when a padding kind is added. The return
// after it serves a value outside the enumerators.
K setup_error_of(DecryptPaddingKind kind) {
    switch (kind) {
        case DecryptPaddingKind::None: return K::NoPaddingSetup;
        case DecryptPaddingKind::Pkcs1: return K::Pkcs1Setup;
        case DecryptPaddingKind::Oaep: return K::OaepSetup;
    }
    return K::NoPaddingSetup;
}

// The counterpart for failures after the streams are open, so the kind of error tells how far the
// work got.
K operation_error_of(DecryptPaddingKind kind) {
    switch (kind) {
        case DecryptPaddingKind::None: return K::NoPaddingOperation;
        case DecryptPaddingKind::Pkcs1: return K::Pkcs1Operation;
        case DecryptPaddingKind::Oaep: return K::OaepOperation;
    }
    return K::NoPaddingOperation;
}

// Boxes the error of the layer below, whatever its type, so that coroutines with different error
// types can all return DecryptError. The kind has to be one whose row carries an Inner payload.
template <class Err>
DecryptError wrapped(K kind, Err error) {
    return DecryptError::inner(kind, core::InnerErrorBox(std::move(error)));
}

using DecryptStreams =
    std::variant<session::RawRsaDecryptStreams, session::RsaPkcsDecryptStreams, session::RsaOaepDecryptStreams>;

// Session, key and padding are taken by value, so the coroutine's frame owns them across each
// suspension. The index given to DecryptStreams must follow the variant's order, 0 for raw, 1 for
// PKCS1 and 2 for OAEP, because the readers below pick the alternative by index.
awaitable<std::expected<DecryptStreams, DecryptError>> set_up(std::shared_ptr<session::ProviderSession> session,
                                                              session::HsmKey key, DecryptPadding padding) {
    const K setup_error = setup_error_of(padding.kind);
    if (padding.kind == DecryptPaddingKind::None) {
        auto streams = co_await session->private_key_decrypt(std::move(key));
        if (!streams) co_return std::unexpected(wrapped(setup_error, std::move(streams.error())));
        platform::log(LogLevel::trace, kDecryptLogTarget,
                      "Successfully set up streams for RSA decryption wth no padding");
        co_return DecryptStreams(std::in_place_index<0>, std::move(*streams));
    }
    if (padding.kind == DecryptPaddingKind::Pkcs1) {
        auto streams = co_await session->decrypt(std::move(key));
        if (!streams) co_return std::unexpected(wrapped(setup_error, std::move(streams.error())));
        platform::log(LogLevel::trace, kDecryptLogTarget,
                      "Successfully set up streams for RSA decryption wth PKCS1 padding");
        co_return DecryptStreams(std::in_place_index<1>, std::move(*streams));
    }
    // Only OAEP is left here. The padding record names a single algorithm, so the same hash fills
    // both parameters.
    const auto hash = hash_algorithm_of(padding.oaep_hash);
    auto streams = co_await session->rsa_pkcs_oaep_decrypt(std::move(key), hash, hash);
    if (!streams) co_return std::unexpected(wrapped(setup_error, std::move(streams.error())));
    platform::log(LogLevel::trace, kDecryptLogTarget,
                  "Successfully set up streams for RSA decryption wth OAEP padding ({})",
                  digest_debug_name(padding.oaep_hash));
    co_return DecryptStreams(std::in_place_index<2>, std::move(*streams));
}

// The key's modulus length from its attributes; nothing when they hold none.
awaitable<std::expected<std::optional<std::uint64_t>, DecryptError>> attribute_modulus_length(
    std::shared_ptr<session::ProviderSession> session, session::HsmKey key, K setup_error) {
    // A failed read counts as a setup error, as no ciphertext has been sent at this point.
    auto attributes = co_await session->get_all_attributes_from_one_hsm(key);
    if (!attributes) co_return std::unexpected(wrapped(setup_error, std::move(attributes.error())));
    co_return rsa_modulus_length(*attributes);
}

// The streams are borrowed by reference; they live in the frame of the caller, which awaits this
// coroutine to its end.
template <class Streams>
awaitable<std::expected<std::uint64_t, DecryptError>> ask_length(Streams& streams, std::uint32_t input_length,
                                                                 K operation_error) {
    auto length = co_await streams.request_expected_length(input_length, true);
    // Given up unfed, the receiver first: the final step finds nobody waiting and decrypts nothing.
    { auto receiver = std::move(streams.result_receiver); }
    { auto sender = std::move(streams.data_sender); }
    // Tested only after both halves are dropped, so a failed request gives up the streams in the
    // same order as a successful one.
    if (!length) co_return std::unexpected(wrapped(operation_error, std::move(length.error())));
    co_return static_cast<std::uint64_t>(*length);
}

// The calculator's answer.
awaitable<std::expected<std::uint64_t, DecryptError>> calculator_length(DecryptStreams streams,
                                                                        std::uint32_t input_length, K operation_error) {
    // The three stream types are unrelated, so each branch calls its own instance of ask_length.
    // The last one needs no test, since only index 2 remains.
    if (auto* s = std::get_if<0>(&streams)) co_return co_await ask_length(*s, input_length, operation_error);
    if (auto* p = std::get_if<1>(&streams)) co_return co_await ask_length(*p, input_length, operation_error);
    co_return co_await ask_length(std::get<2>(streams), input_length, operation_error);
}

// Takes the calculator's length first and may then replace it with a bound worked out from the
// key's modulus. Session and key are copied into set_up rather than moved, because both are needed
// again for that second step.
awaitable<std::expected<std::uint64_t, DecryptError>> length_task(std::shared_ptr<session::ProviderSession> session,
                                                                  session::HsmKey key, DecryptPadding padding,
                                                                  std::uint32_t input_length) {
    auto streams = co_await set_up(session, key, padding);
    if (!streams) co_return std::unexpected(std::move(streams.error()));
    auto length = co_await calculator_length(std::move(*streams), input_length, operation_error_of(padding.kind));
    // An error is passed on as it is, and so is the length when rsa_setup_probes_modulus holds for
    // the session; the attributes are read only in the remaining case.
    if (!length || rsa_setup_probes_modulus(session)) co_return length;
    auto modulus = co_await attribute_modulus_length(std::move(session), std::move(key), setup_error_of(padding.kind));
    if (!modulus) co_return std::unexpected(std::move(modulus.error()));
    // Without a modulus the calculator's length stands; with one, the bound replaces it. By the
    // OAEP rules a 256-byte modulus with SHA-256 has room for 256 - 2*32 - 2 = 190 bytes, while a
    // 64-byte modulus has none, and the answer is then 0.
    if (!*modulus) co_return length;
    // A modulus too small for the padding leaves room for no plaintext at all.
    co_return decrypt_output_bound(padding, **modulus).value_or(0);
}

// One answer of the stream: nothing for an answer without output.
template <class Streams>
awaitable<std::expected<std::optional<secret_alloc::SecretVec>, DecryptError>> next_answer(Streams& streams,
                                                                                           K operation_error) {
    // Three outcomes are kept apart: no answer at all is ReceiveFailed, an answer holding an error
    // is the operation's failure, and a good answer may or may not hold output.
    auto answer = co_await streams.result_receiver.recv();
    if (!answer) co_return std::unexpected(DecryptError::of(K::ReceiveFailed));
    if (!*answer) co_return std::unexpected(wrapped(operation_error, std::move(answer->error())));
    co_return std::move(**answer);
}

// Sends the whole ciphertext as one message and expects two answers, one to the data and one to
// the end of the input.
template <class Streams>
awaitable<std::expected<secret_alloc::SecretVec, DecryptError>> decrypt_streams(Streams& streams,
                                                                                std::vector<std::uint8_t> ciphertext,
                                                                                K operation_error) {
    platform::log(LogLevel::trace, kDecryptLogTarget, "Sending ciphertext to sender");
    // After a successful send the sender is moved into a scope that closes at once. Destroying it
    // there ends the input, which the second answer below depends on.
    if (!streams.data_sender.send(std::move(ciphertext))) co_return std::unexpected(DecryptError::of(K::SendFailed));
    { auto ended = std::move(streams.data_sender); }
    platform::log(LogLevel::trace, kDecryptLogTarget, "Receiving decryption output from HSM");
    // The answer to the ciphertext: a refusal here is the operation's outcome.
    auto first = co_await next_answer(streams, operation_error);
    // Only a failure of the first answer matters; any output in it is not read, and the plaintext
    // comes from the last one.
    if (!first) co_return std::unexpected(std::move(first.error()));
    auto last = co_await next_answer(streams, operation_error);
    if (!last) co_return std::unexpected(std::move(last.error()));
    platform::log(LogLevel::trace, kDecryptLogTarget, "Decryption output is received from HSM");
    // Missing output is an error, but an output of zero bytes is not: it is returned as an empty
    // plaintext.
    if (!*last) co_return std::unexpected(DecryptError::of(K::NoDecryptionOutput));
    co_return std::move(**last);
}

// Session and key can be moved into set_up, as nothing here needs them afterwards. The streams
// stay in this frame while decrypt_streams works on them by reference.
awaitable<std::expected<secret_alloc::SecretVec, DecryptError>> decrypt_task(
    std::shared_ptr<session::ProviderSession> session, session::HsmKey key, DecryptPadding padding,
    std::vector<std::uint8_t> ciphertext) {
    const K operation_error = operation_error_of(padding.kind);
    auto streams = co_await set_up(std::move(session), std::move(key), padding);
    if (!streams) co_return std::unexpected(std::move(streams.error()));
    if (auto* s = std::get_if<0>(&*streams))
        co_return co_await decrypt_streams(*s, std::move(ciphertext), operation_error);
    if (auto* p = std::get_if<1>(&*streams))
        co_return co_await decrypt_streams(*p, std::move(ciphertext), operation_error);
    co_return co_await decrypt_streams(std::get<2>(*streams), std::move(ciphertext), operation_error);
}

// Covers the event loop failing to run the task, which is the outer layer of block_on's result.
// Errors of the task itself sit in the inner layer and do not come through here.
DecryptError runtime_error(common::EventLoopError error) {
    platform::log(LogLevel::err, kDecryptLogTarget, "Runtime not initialized");
    return DecryptError::inner(K::Runtime, core::InnerErrorBox(error));
}

}  // namespace decryption_detail

// The flags alone select the padding, and padding_info is read only for OAEP, so it may be null
// otherwise. With the OAEP flag it must point to a BCRYPT_OAEP_PADDING_INFO, since the cast cannot
// check that.
std::expected<DecryptPadding, DecryptError> read_decrypt_padding(const void* padding_info, platform::DWORD flags) {
    using K = DecryptErrorKind;
    const auto kind = decrypt_padding_kind(flags);
    if (!kind) return std::unexpected(DecryptError::number(K::InvalidFlags, flags));
    DecryptPadding padding;
    padding.kind = *kind;
    if (*kind != DecryptPaddingKind::Oaep) return padding;
    if (padding_info == nullptr) return std::unexpected(DecryptError::named(K::NullArgument, "pPaddingInfo"));
    const auto* record = static_cast<const platform::BCRYPT_OAEP_PADDING_INFO*>(padding_info);
    // The outer layer fails when the text is not valid UTF-16; the inner one is empty for a null
    // pszAlgId, which is reported as a null argument.
    auto name = utils::pcwstr_to_optional_string(record->pszAlgId);
    if (!name) return std::unexpected(DecryptError::wide(K::Utf16Error, name.error()));
    if (!*name) return std::unexpected(DecryptError::named(K::NullArgument, "pPaddingInfo->pszAlgId"));
    const auto digest = digest_from_alg_id(**name);
    if (!digest) return std::unexpected(DecryptError::named(K::UnsupportedHashAlgorithm, std::move(**name)));
    // Refused rather than ignored, because OAEP ties the label into the padding and a decryption
    // without it would not match. Only the length counts: a label pointer with cbLabel of 0 is
    // accepted.
    if (record->cbLabel != 0) return std::unexpected(DecryptError::of(K::OaepLabelUnsupported));
    padding.oaep_hash = *digest;
    return padding;
}

// The lambda may capture by reference because block_on finishes before this function returns, and
// length_task takes its own copies of the arguments.
std::expected<std::uint32_t, DecryptError> decrypt_output_length(
    const std::shared_ptr<session::ProviderSession>& session, const session::HsmKey& key, DecryptPadding padding,
    std::uint32_t input_length) {
    platform::log(platform::LogLevel::trace, kDecryptLogTarget, "Getting expected output length with {}",
                  decrypt_padding_debug(padding));
    auto length = common::block_on([&] { return decryption_detail::length_task(session, key, padding, input_length); });
    if (!length) return std::unexpected(decryption_detail::runtime_error(length.error()));
    if (!*length) return std::unexpected(std::move(length->error()));
    platform::log(platform::LogLevel::trace, kDecryptLogTarget, "{} expected output length: {}",
                  decrypt_padding_debug(padding), **length);
    // The length is computed in 64 bits but the export stores 32. 4294967295 still passes;
    // 4294967296 is refused instead of being cut to 0.
    if (**length > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(DecryptError::of(DecryptErrorKind::OutputLengthConversion));
    }
    return static_cast<std::uint32_t>(**length);
}

// Returns the number of bytes written. The second member of DecryptFailure is set only when the
// buffer is too short, and it is what the export stores through pcbResult.
std::expected<std::uint32_t, DecryptFailure> decrypt_with_key(const std::shared_ptr<session::ProviderSession>& session,
                                                              const session::HsmKey& key, DecryptPadding padding,
                                                              std::vector<std::uint8_t> ciphertext,
                                                              std::span<std::uint8_t> output) {
    platform::log(platform::LogLevel::trace, kDecryptLogTarget, "Decrypting with {}", decrypt_padding_debug(padding));
    auto plaintext = common::block_on(
        [&] { return decryption_detail::decrypt_task(session, key, padding, std::move(ciphertext)); });
    if (!plaintext)
        return std::unexpected(DecryptFailure{decryption_detail::runtime_error(plaintext.error()), std::nullopt});
    if (!*plaintext) return std::unexpected(DecryptFailure{std::move(plaintext->error()), std::nullopt});
    // A view into the SecretVec inside plaintext, valid only while that local lives.
    const auto bytes = (*plaintext)->as_slice();
    // Has to come before the cast below, which would turn 4294967297 into 1.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(
            DecryptFailure{DecryptError::of(DecryptErrorKind::OutputLengthConversion), std::nullopt});
    }
    const auto length = static_cast<std::uint32_t>(bytes.size());
    // An exact fit is accepted. A 32-byte plaintext for a 16-byte buffer yields the sizes 16 and
    // 32 with 32 as the required length, and nothing is copied. The decryption has already run by
    // then, so a retry performs it again.
    if (bytes.size() > output.size()) {
        return std::unexpected(
            DecryptFailure{DecryptError::pair(DecryptErrorKind::BufferTooSmall, output.size(), length), length});
    }
    std::copy(bytes.begin(), bytes.end(), output.begin());
    return length;
}

}  // namespace velmora::ksp
