/*
 * Encrypts and decrypts with AES-GCM in one request per message: update steps only collect input,
 * and the final step sends it. The init functions check parameters and key and open nothing; the
 * stream functions repeat the parameter checks and build the state that calculator, update and
 * final step share. Both go through open_cipher_flow. In the special variants the IV travels at
 * the front of the data instead of apart from it. Input is held to a limit worked out from the AAD
 * and the tag, and an answer whose length doesn't match its request is refused.
 */
#include "session/mechanisms/cipher/aes_gcm.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "codec/gcm_commands.hpp"
#include "core/operation_error_blocks.hpp"
#include "marshaling/secret_packet.hpp"
#include "platform/log.hpp"
#include "session/mechanisms/cipher/cipher_flow.hpp"
#include "session/mechanisms/cipher/cipher_lengths.hpp"
#include "session/mechanisms/cipher/validate_key_for_encrypt_decrypt.hpp"
#include "utils/random.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace aes_gcm_detail {

using Err = AesGcmStreamError;
using Setup = AesGcmSetupError;

constexpr std::string_view kSessionLogTarget = "velmora_provider::ark1::session::aes_gcm";

Err gcm_data_len_range() { return core::to_operation_error<Err>(core::DataError(core::DataErrorKind::DataLenRange)); }

// An answer that does not match its request, as the mapping sees an unreadable answer.
core::FirmwareError unreadable_answer() { return core::FirmwareError(core::FirmwareErrorKind::HsmResponseProcessing); }

// Decryption needs the IV the encryption ran under, so a missing one is an error here, while
// check_encrypt_iv lets it pass. Only the length can be tested; a wrong IV of the right length
// shows later as a tag that doesn't verify.
std::expected<void, Setup> check_decrypt_iv(const std::optional<StreamBytes>& iv) {
    if (!iv) return std::unexpected(Setup(Setup::Kind::IvRequired));
    if (iv->size() != kAesGcmIvLength) {
        return std::unexpected(Setup(Setup::Kind::InvalidIvLength,
                                     core::payload(fmt::format("The IV provided was {} bytes, but AES GCM only accepts {} bytes.",
                                                               iv->size(), kAesGcmIvLength))));
    }
    return {};
}

// The caller chooses no IV: it may only reserve its place with twelve zero bytes. Each
// encryption gets a fresh one (encrypt_final).
std::expected<void, Setup> check_encrypt_iv(const std::optional<StreamBytes>& iv) {
    // No IV at all is as good as a placeholder of zeros, since neither is put into the request.
    if (!iv) return {};
    if (iv->size() != kAesGcmIvLength) {
        return std::unexpected(Setup(Setup::Kind::InvalidIvLength,
                                     core::payload(fmt::format("The IV provided was {} bytes, but AES GCM only accepts {} bytes.",
                                                               iv->size(), kAesGcmIvLength))));
    }
    // A caller's own IV is refused rather than quietly replaced: the caller would otherwise take
    // the ciphertext to be under it and fail to decrypt later.
    if (!std::ranges::all_of(*iv, [](std::uint8_t b) { return b == 0; })) {
        return std::unexpected(Setup(Setup::Kind::IvNotZero, core::payload(std::string("Expect IV to be all 0"))));
    }
    return {};
}

enum class Direction : std::uint8_t { Encrypt, Decrypt };

// The update steps' rules: a piece is checked before it is kept; a refused piece leaves
// the buffer as it was.
CipherInputLimit encrypt_limit(std::size_t most) {
    // Bundles what append_cipher_input needs: the limit, the length test and two log lines. The
    // test writes its own error line on refusal, so turning its result into a bool loses just the
    // error value.
    return {most,
            [](std::size_t total, std::size_t m) { return check_aes_gcm_max_request_size(total, m).has_value(); },
            [] { platform::log(LogLevel::trace, session::kAesGcmEncryptLogTarget, "Encrypt update closure for AES-GCM called"); },
            [](std::size_t, std::size_t total) {
                platform::log(LogLevel::debug, session::kAesGcmEncryptLogTarget,
                              "AES GCM encryption: plain text data length is: {}", total);
            }};
}

// As for encryption, but the total counts the tag too, and the IV when the input starts with it;
// aes_gcm_max_length makes the limit for that sum.
CipherInputLimit decrypt_limit(std::size_t most) {
    return {most,
            [](std::size_t total, std::size_t m) { return check_aes_gcm_decrypt_request_size(total, m).has_value(); },
            [] { platform::log(LogLevel::trace, session::kAesGcmDecryptLogTarget, "Decrypt update closure for AES GCM called."); },
            [](std::size_t, std::size_t total) {
                platform::log(LogLevel::debug, session::kAesGcmDecryptLogTarget,
                              "AES GCM decryption: cipher text data length is: {}", total);
            }};
}

// A refused IV or length is the caller's fault (logged); any other builder failure is ours.
template <class BuildError>
Err from_builder_error(BuildError error) {
    using K = typename BuildError::Kind;
    if (error.kind() == K::InvalidIvLength || error.kind() == K::TypeConversion) {
        platform::log(LogLevel::err, kSessionLogTarget, "{}", error.display());
        return core::arguments_bad<Err>();
    }
    return core::internal_error<Err>(std::move(error));
}

// Each attempt builds its command from its own copies.
struct EncryptBuild {
    // Still needed after the request is built: GcmEncryptCommand::answer compares the answer's
    // length with its size.
    StreamBytes plaintext;
    StreamBytes iv;
    std::optional<StreamBytes> aad;
    // In bytes: 8, 12 or 16, as aes_gcm_tag_length_in_bytes lets through.
    std::size_t tag_bytes = 16;
    // Passes its fields as lvalues and stays const, so a further call with a new session handle
    // repeats the same message under the same IV.
    std::expected<marshaling::HsmRequest, Err> operator()(std::uint64_t key_handle, std::uint32_t session_handle) const {
        auto built = codec::create_aes_gcm_encrypt_request(key_handle, session_handle, iv, aad, plaintext, tag_bytes);
        if (!built) return std::unexpected(from_builder_error(std::move(built.error())));
        return std::move(*built);
    }
};

// Ciphertext and tag are already apart here, and a prefixed IV is already off the front;
// decrypt_final does this before it makes the command.
struct DecryptBuild {
    StreamBytes ciphertext;
    StreamBytes tag;
    StreamBytes iv;
    std::optional<StreamBytes> aad;
    std::expected<marshaling::HsmRequest, Err> operator()(std::uint64_t key_handle, std::uint32_t session_handle) const {
        auto built = codec::create_aes_gcm_decrypt_request(key_handle, session_handle, iv, aad, ciphertext, tag);
        if (!built) return std::unexpected(from_builder_error(std::move(built.error())));
        return std::move(*built);
    }
};

// The commands of the final steps; an answer that does not match its request's length
// is not this request's answer.
struct GcmEncryptCommand {
    using Error = Err;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = session::kAesGcmEncryptLogTarget,
        .received = "Received AES-GCM encryption response from the HSM",
    };

    std::uint64_t key_handle = 0;
    EncryptBuild build;

    [[nodiscard]] std::expected<marshaling::HsmRequest, Err> request(std::uint32_t session_handle) const {
        return build(key_handle, session_handle);
    }
    [[nodiscard]] auto answer(marshaling::HsmResponse response) const {
        platform::log(LogLevel::trace, session::kAesGcmEncryptLogTarget, "Processing AES-GCM encryption response");
        // `data` holds ciphertext and tag together: a message of 5 bytes with a 16-byte tag must
        // come back as 21 bytes.
        auto parsed = codec::process_aes_gcm_encrypt_response(std::move(response), build.tag_bytes);
        // The ciphertext is as long as the message.
        if (parsed && parsed->data.size() != build.plaintext.size() + build.tag_bytes) {
            parsed = std::unexpected(unreadable_answer());
        }
        // The all-zero IV is the one every caller's placeholder names: a ciphertext under it
        // shares its IV with any other made that way.
        if (parsed && std::ranges::all_of(parsed->iv, [](std::uint8_t b) { return b == 0; })) {
            platform::log(LogLevel::err, session::kAesGcmEncryptLogTarget, "AES-GCM encryption answer names the all-zero IV");
            // Refused although the HSM has answered: the ciphertext is dropped and the caller gets
            // an error.
            parsed = std::unexpected(unreadable_answer());
        }
        return parsed;
    }
    // Errors met while building are already an Err and pass unchanged. Firmware errors have a
    // mapping of their own for encryption, the one point where this differs from
    // GcmDecryptCommand::error.
    static Err error(CommandFailure<Err, core::FirmwareError> failure) {
        return failure.read(
            [](Err e) -> Err { return e; },
            [](core::FirmwareError e) -> Err { return session::aes_gcm_encrypt_error_from_firmware_error(std::move(e)); },
            standard_choice_error, standard_connection_error);
    }
};

struct GcmDecryptCommand {
    using Error = Err;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = session::kAesGcmDecryptLogTarget,
        .received = "Received AES-GCM decryption response from the HSM",
    };

    std::uint64_t key_handle = 0;
    DecryptBuild build;

    [[nodiscard]] std::expected<marshaling::HsmRequest, Err> request(std::uint32_t session_handle) const {
        return build(key_handle, session_handle);
    }
    // GCM leaves the length of the message unchanged, so the plaintext must be as long as the
    // ciphertext. There is no tag to subtract, as decrypt_final has split it off.
    [[nodiscard]] auto answer(marshaling::SecretHsmResponse response) const {
        platform::log(LogLevel::trace, session::kAesGcmDecryptLogTarget, "Processing AES-GCM decryption response");
        auto plaintext = codec::process_aes_gcm_decrypt_response(std::move(response));
        if (plaintext && plaintext->size() != build.ciphertext.size()) plaintext = std::unexpected(unreadable_answer());
        return plaintext;
    }
    static Err error(CommandFailure<Err, core::FirmwareError> failure) {
        return failure.read(
            [](Err e) -> Err { return e; },
            [](core::FirmwareError e) -> Err { return session::aes_gcm_decrypt_error_from_firmware_error(std::move(e)); },
            standard_choice_error, standard_connection_error);
    }
};

// What the final step needs, fixed in GcmEncryptFamily::open; the update step holds just the
// pending buffer. No IV is kept, since encrypt_final draws its own.
struct EncryptState {
    std::shared_ptr<SessionState> session;
    HsmKey key;
    PendingBuffer pending;
    std::optional<StreamBytes> aad;
    std::size_t tag_bytes = 16;
    // Set: the output is one run of IV, ciphertext and tag. Clear: the IV is returned in its own
    // field.
    bool velmora_special = false;
};

// Encrypts the whole collected message in one request. An empty message is sent as well, and not
// skipped as in counter mode, because GCM still gives a tag over the AAD.
asio::awaitable<std::expected<std::optional<AesGcmEncryptOutput>, Err>> encrypt_final(std::shared_ptr<EncryptState> state,
                                                                                       const DriverIo& io) {
    platform::log(LogLevel::trace, session::kAesGcmEncryptLogTarget, "Encrypt final closure for AES-GCM called");
    auto plaintext = co_await take_cipher_input(state->pending);
    // A fresh random IV for every encryption, sent with the generate flag clear: an HSM that
    // encrypts under the IV it is sent never sees one twice under a key, and one that picks
    // its own names it in the answer. A retry sends the same message under the same IV.
    StreamBytes fresh_iv(kAesGcmIvLength);
    // A failed draw must end the operation here: going on would use the vector's initial zeros as
    // the IV.
    if (!utils::random_bytes(fresh_iv)) {
        platform::log(LogLevel::err, session::kAesGcmEncryptLogTarget, "Failed to draw an IV for AES-GCM encryption");
        co_return std::unexpected(core::to_operation_error<Err>(core::ProviderError(core::ProviderErrorKind::FunctionFailed)));
    }
    platform::log(LogLevel::trace, session::kAesGcmEncryptLogTarget, "Successfully retrieved HSM key");
    GcmEncryptCommand command{0, EncryptBuild{std::move(plaintext), std::move(fresh_iv), state->aad, state->tag_bytes}};
    auto parsed = co_await run_cipher_command(state->session->internal(), state->key, std::move(command),
                                              session::kAesGcmEncryptLogTarget, io);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    platform::log(LogLevel::debug, session::kAesGcmEncryptLogTarget, "AES-GCM encryption cipher text length: {}, IV length: {}",
                  parsed->data.size(), parsed->iv.size());
    // Taken from the answer and not from the IV drawn above: an HSM that picks its own has
    // encrypted under that one, and decryption needs it.
    StreamBytes iv(parsed->iv.begin(), parsed->iv.end());
    AesGcmEncryptOutput out;
    if (state->velmora_special) {
        // The layout that decrypt_final takes apart when its state has no IV. A message of 5 bytes
        // with a 16-byte tag gives 12 + 5 + 16 = 33 bytes.
        iv.insert(iv.end(), parsed->data.begin(), parsed->data.end());
        out.data = std::move(iv);
    } else {
        out.data = std::move(parsed->data);
        out.iv = std::move(iv);
    }
    co_return std::optional<AesGcmEncryptOutput>(std::move(out));
}

struct DecryptState {
    std::shared_ptr<SessionState> session;
    HsmKey key;
    PendingBuffer pending;
    StreamBytes iv;  // empty: the input starts with it
    std::optional<StreamBytes> aad;
    // Also says where the tag starts, as it is counted back from the input's end.
    std::size_t tag_bytes = 16;
};

// Cuts the collected input into IV, ciphertext and tag and sends them in one request. GCM
// plaintext may be used only once the tag over the whole message has been verified, so no
// plaintext is given out before this step.
asio::awaitable<std::expected<std::optional<secret_alloc::SecretVec>, Err>> decrypt_final(
    std::shared_ptr<DecryptState> state, const DriverIo& io) {
    platform::log(LogLevel::trace, session::kAesGcmDecryptLogTarget, "Decrypt final closure for AES GCM called.");
    auto input = co_await take_cipher_input(state->pending);
    StreamBytes iv = state->iv;
    std::size_t start = 0;
    // Happens just for the IV-prefixed stream, as check_decrypt_iv lets no empty IV through for
    // the other. The length test has to come before the iterator arithmetic below, which would run
    // past the end on shorter input.
    if (iv.empty()) {
        if (input.size() < kAesGcmIvLength) {
            platform::log(LogLevel::err, session::kAesGcmDecryptLogTarget,
                          "First {} bytes of ciphertext should be the IV, but overall length is only {}", kAesGcmIvLength,
                          input.size());
            co_return std::unexpected(gcm_data_len_range());
        }
        iv.assign(input.begin(), input.begin() + kAesGcmIvLength);
        start = kAesGcmIvLength;
    }
    // Can't go below zero: start is 0, or the IV's length after the test above.
    const std::size_t remaining = input.size() - start;
    // Input of exactly the tag's length passes and means an empty message, whose AAD the tag still
    // covers.
    if (remaining < state->tag_bytes) {
        platform::log(LogLevel::err, session::kAesGcmDecryptLogTarget, "Cipher text should be at least {} bytes but got {} bytes",
                      state->tag_bytes, remaining);
        co_return std::unexpected(gcm_data_len_range());
    }
    // Counted from the end. For 33 bytes with a prefixed IV and a 16-byte tag, start is 12 and the
    // tag starts at 17, with 5 bytes of ciphertext between.
    const auto tag_start = input.begin() + static_cast<std::ptrdiff_t>(input.size() - state->tag_bytes);
    StreamBytes ciphertext(input.begin() + static_cast<std::ptrdiff_t>(start), tag_start);
    StreamBytes tag(tag_start, input.end());
    const std::size_t ciphertext_length = ciphertext.size();
    platform::log(LogLevel::trace, session::kAesGcmDecryptLogTarget, "Ciphertext length {}, Tag length {}", ciphertext_length,
                  tag.size());
    GcmDecryptCommand command{0, DecryptBuild{std::move(ciphertext), std::move(tag), std::move(iv), state->aad}};
    platform::log(LogLevel::trace, session::kAesGcmDecryptLogTarget, "Successfully retrieved HSM key");
    auto plaintext = co_await run_cipher_command(state->session->internal(), state->key, std::move(command),
                                                 session::kAesGcmDecryptLogTarget, io);
    if (!plaintext) co_return std::unexpected(std::move(plaintext.error()));
    co_return std::optional<secret_alloc::SecretVec>(std::move(*plaintext));
}

// The streams as families of the cipher flow. They repeat the parameter checks, not the
// HSM's key check.
struct GcmEncryptFamily : CipherFamilyDefaults<Setup, Err, AesGcmEncryptOutput> {
    using Streams = AesGcmEncryptStreams;
    using Result = Streams;
    static constexpr bool kPieceOutput = true;
    static constexpr CipherSetupSteps kSetup{
        .target = kSessionLogTarget, .checks_key = false, .ready = "Streams are ready for AES-GCM Encrypt"};

    // Only checked: open() doesn't pass it on to the state.
    std::optional<StreamBytes> iv;
    std::optional<StreamBytes> aad;
    std::optional<std::uint64_t> tag_length_bits;
    bool velmora_special = false;

    [[nodiscard]] std::expected<void, Setup> check_parameters() const { return check_encrypt_iv(iv); }

    // Callable on an rvalue only, as it moves the AAD into the state. The order matters: the AAD's
    // size is read for the limit before the AAD is moved.
    std::expected<CipherOpening<GcmEncryptFamily>, Setup> open(std::shared_ptr<SessionState> session, HsmKey key,
                                                                CipherSetupFacts<Checked>, const DriverIo& io) && {
        auto tag_bytes = aes_gcm_tag_length_in_bytes(tag_length_bits);
        if (!tag_bytes) return std::unexpected(std::move(tag_bytes.error()));
        auto max_length = aes_gcm_max_length(aad ? aad->size() : 0, *tag_bytes, true);
        if (!max_length) return std::unexpected(std::move(max_length.error()));
        auto state = std::make_shared<EncryptState>(EncryptState{std::move(session), std::move(key), make_pending_buffer(),
                                                                 std::move(aad), *tag_bytes, velmora_special});
        CipherOpening<GcmEncryptFamily> opened;
        // The calculator and the update step get the same limit, so a length query and the piece
        // that follows it agree on what fits.
        opened.calculator =
            std::make_unique<AesGcmEncryptExpectedLength>(state->pending, *tag_bytes, *max_length, velmora_special);
        // Holds just the buffer and the limit, not the session and key: collecting input sends
        // nothing.
        opened.update = [pending = state->pending, limit = *max_length](StreamBytes piece) {
            return append_cipher_input<std::expected<std::optional<Output>, Err>>(pending, std::move(piece),
                                                                                  encrypt_limit(limit));
        };
        // A copy: the caller's sends may be gone when the data ends.
        opened.final_step = [state, io] { return encrypt_final(state, io); };
        return opened;
    }
};

struct GcmDecryptFamily : CipherFamilyDefaults<Setup, Err, secret_alloc::SecretVec> {
    using Streams = AesGcmDecryptStreams;
    using Result = Streams;
    static constexpr bool kPieceOutput = true;
    static constexpr CipherSetupSteps kSetup{
        .target = kSessionLogTarget, .checks_key = false, .ready = "Streams are ready for AES-GCM Decrypt"};

    std::optional<StreamBytes> iv;  // IV-prefixed: none, the input starts with it
    std::optional<StreamBytes> aad;
    std::optional<std::uint64_t> tag_length_bits;
    bool velmora_special = false;

    // For the IV-prefixed stream there is no IV to test yet; decrypt_final tests the length once
    // the input is complete.
    [[nodiscard]] std::expected<void, Setup> check_parameters() const {
        if (velmora_special) return {};
        return check_decrypt_iv(iv);
    }

    std::expected<CipherOpening<GcmDecryptFamily>, Setup> open(std::shared_ptr<SessionState> session, HsmKey key,
                                                                CipherSetupFacts<Checked>, const DriverIo& io) && {
        auto tag_bytes = aes_gcm_tag_length_in_bytes(tag_length_bits);
        if (!tag_bytes) return std::unexpected(std::move(tag_bytes.error()));
        auto max_length = aes_gcm_max_length(aad ? aad->size() : 0, *tag_bytes, false);
        if (!max_length) return std::unexpected(std::move(max_length.error()));
        // Relies on check_parameters having passed: without the special form the IV is
        // dereferenced here untested. The empty IV is the sign by which decrypt_final knows to
        // look for it in the input.
        StreamBytes given_iv = velmora_special ? StreamBytes{} : std::move(*iv);
        auto state = std::make_shared<DecryptState>(DecryptState{std::move(session), std::move(key), make_pending_buffer(),
                                                                 std::move(given_iv), std::move(aad), *tag_bytes});
        CipherOpening<GcmDecryptFamily> opened;
        opened.calculator =
            std::make_unique<AesGcmDecryptExpectedLength>(state->pending, *tag_bytes, *max_length, velmora_special);
        opened.update = [pending = state->pending, limit = *max_length](StreamBytes piece) {
            return append_cipher_input<std::expected<std::optional<Output>, Err>>(pending, std::move(piece),
                                                                                  decrypt_limit(limit));
        };
        // A copy: the caller's sends may be gone when the data ends.
        opened.final_step = [state, io] { return decrypt_final(state, io); };
        return opened;
    }
};

// The checks before a stream, with the HSM's key check when the cluster asks for it.
template <Direction D>
struct GcmInitFamily : CipherFamilyDefaults<Setup, Err, void> {
    using Result = void;
    static constexpr CipherSetupSteps kSetup{
        .target = kSessionLogTarget,
        .key_checked = D == Direction::Decrypt ? "Successfully validated the key can be used for AES-GCM decryption."
                                               : "Successfully validated the key can be used for AES encryption.",
    };

    std::optional<StreamBytes> iv;
    bool checks_iv = true;  // IV-prefixed: there is none to check
    std::optional<std::uint64_t> tag_length_bits;

    // Tests the IV first, where there is one to test, then the tag length, whose value in bytes is
    // dropped because the stream functions work it out again. The AAD isn't known here, so one
    // that is too long is found when the stream is opened.
    [[nodiscard]] std::expected<void, Setup> check_parameters() const {
        if (checks_iv) {
            auto checked = D == Direction::Decrypt ? check_decrypt_iv(iv) : check_encrypt_iv(iv);
            if (!checked) return checked;
        }
        if (auto tag = aes_gcm_tag_length_in_bytes(tag_length_bits); !tag) return std::unexpected(std::move(tag.error()));
        return {};
    }
    static asio::awaitable<std::expected<void, KeyValidationError>> check(const BreltonSessionInternal& session,
                                                                          const HsmKey& key,
                                                                          const CipherSetupFacts<Checked>&,
                                                                          const DriverIo& io) {
        if constexpr (D == Direction::Decrypt) {
            return validate_key_for_aes_decrypt(session, key, io);
        } else {
            return validate_key_for_aes_encrypt(session, key, io);
        }
    }
    // A template because check_init passes a reference wrapper where the stream functions pass a
    // shared_ptr. There is nothing to open, so having passed the checks is the whole result.
    template <class Session>
    static std::expected<void, Setup> open(Session, HsmKey, CipherSetupFacts<Checked>, const DriverIo&) {
        return {};
    }
};

// Passes the session through std::cref, so it isn't copied; the caller has to keep session and io
// alive until the returned awaitable has finished.
template <Direction D>
asio::awaitable<std::expected<void, Setup>> check_init(const BreltonSessionInternal& session, HsmKey key,
                                                       GcmInitFamily<D> family, const DriverIo& io) {
    return open_cipher_flow(std::move(family), std::cref(session), std::move(key), io);
}

}  // namespace aes_gcm_detail

// Accepts 64, 96 and 128 bits and returns 8, 12 and 16 bytes. There is no default: a missing
// length is an error of its own, TagLengthRequired.
std::expected<std::size_t, AesGcmSetupError> aes_gcm_tag_length_in_bytes(std::optional<std::uint64_t> tag_length_bits) {
    using Setup = AesGcmSetupError;
    if (!tag_length_bits) return std::unexpected(Setup(Setup::Kind::TagLengthRequired));
    const std::uint64_t bits = *tag_length_bits;
    if (bits < 64 || bits > 128 || bits % 32 != 0) {
        return std::unexpected(Setup(Setup::Kind::TagLengthInvalid,
                                     core::payload(fmt::format("Tag length {} should be a multiple of 32 between {} bits and {} bits",
                                                               bits, 64, 128))));
    }
    return static_cast<std::size_t>(bits / 8);
}

// Works out how many bytes of input fit in one request beside the AAD, which is charged rounded up
// to a multiple of 8: 20 bytes take 24, and 24 stay 24.
std::expected<std::size_t, AesGcmSetupError> aes_gcm_max_length(std::size_t aad_length, std::size_t tag_bytes,
                                                                bool encrypt) {
    // Encryption input is the bare message, so the tag needs room of its own. Decryption input
    // brings the tag along, where its bytes already count as input.
    const std::size_t charged = encrypt ? tag_bytes : 0;
    // Compared before rounding, so no length wraps round.
    if (aad_length > kAesGcmRequestBudget || (aad_length + 7) / 8 * 8 + charged >= kAesGcmRequestBudget) {
        platform::log(LogLevel::err, aes_gcm_detail::kSessionLogTarget,
                      "Additional data of {} bytes leaves no room in an AES GCM request", aad_length);
        return std::unexpected(
            core::to_operation_error<AesGcmSetupError>(core::DataError(core::DataErrorKind::DataLenRange)));
    }
    // At least 1 after the test above, which refuses a sum equal to the budget as well. With 20
    // bytes of AAD and a 16-byte tag, an encryption has the budget less 40.
    return kAesGcmRequestBudget - (aad_length + 7) / 8 * 8 - charged;
}

// A length equal to the limit still passes. The refusal is logged here, so callers needn't log it
// again.
std::expected<void, AesGcmStreamError> check_aes_gcm_max_request_size(std::size_t length, std::size_t max_length) {
    if (length <= max_length) return {};
    platform::log(LogLevel::err, session::kAesGcmEncryptLogTarget, "Maximum size {} of AES GCM encrypt request reached. Plaintext length: {}",
                  max_length, length);
    return std::unexpected(aes_gcm_detail::gcm_data_len_range());
}

std::expected<void, AesGcmStreamError> check_aes_gcm_decrypt_request_size(std::size_t length, std::size_t max_length) {
    if (length <= max_length) return {};
    platform::log(LogLevel::err, session::kAesGcmDecryptLogTarget,
                  "Maximum size {} of AES GCM decrypt request reached. Ciphertext length: {}", max_length, length);
    return std::unexpected(aes_gcm_detail::gcm_data_len_range());
}

// Checks what can be checked before data comes and opens no stream. `true` asks for the IV test,
// which passes a missing IV or one of zeros.
asio::awaitable<std::expected<void, AesGcmSetupError>> aes_gcm_encrypt_init(const BreltonSessionInternal& session,
                                                                            HsmKey key, std::optional<StreamBytes> iv,
                                                                            std::optional<std::uint64_t> tag_length_bits,
                                                                            const DriverIo& io) {
    using aes_gcm_detail::Direction;
    return aes_gcm_detail::check_init<Direction::Encrypt>(session, std::move(key),
                                                          {{}, std::move(iv), true, tag_length_bits}, io);
}

// In this form the IV goes in front of the output, so there is no IV parameter and `false` turns
// its test off; the tag length is still checked.
asio::awaitable<std::expected<void, AesGcmSetupError>> aes_gcm_special_encrypt_init(
    const BreltonSessionInternal& session, HsmKey key, std::optional<std::uint64_t> tag_length_bits,
    const DriverIo& io) {
    using aes_gcm_detail::Direction;
    return aes_gcm_detail::check_init<Direction::Encrypt>(session, std::move(key),
                                                          {{}, std::nullopt, false, tag_length_bits}, io);
}

// Unlike for encryption, a missing IV fails here with IvRequired.
asio::awaitable<std::expected<void, AesGcmSetupError>> aes_gcm_decrypt_init(const BreltonSessionInternal& session,
                                                                            HsmKey key, std::optional<StreamBytes> iv,
                                                                            std::optional<std::uint64_t> tag_length_bits,
                                                                            const DriverIo& io) {
    using aes_gcm_detail::Direction;
    return aes_gcm_detail::check_init<Direction::Decrypt>(session, std::move(key),
                                                          {{}, std::move(iv), true, tag_length_bits}, io);
}

// The IV is still inside input that hasn't come yet, so the tag length is the one parameter
// tested.
asio::awaitable<std::expected<void, AesGcmSetupError>> aes_gcm_special_decrypt_init(
    const BreltonSessionInternal& session, HsmKey key, std::optional<std::uint64_t> tag_length_bits,
    const DriverIo& io) {
    using aes_gcm_detail::Direction;
    return aes_gcm_detail::check_init<Direction::Decrypt>(session, std::move(key),
                                                          {{}, std::nullopt, false, tag_length_bits}, io);
}

// The last initialiser sets velmora_special: false returns the IV apart from the data, true in the
// special variant puts it in front. The session is shared with the stream's state and lives as
// long as the final step is kept.
asio::awaitable<std::expected<AesGcmEncryptStreams, AesGcmSetupError>> aes_gcm_encrypt(
    std::shared_ptr<SessionState> session, HsmKey key, std::optional<StreamBytes> iv, std::optional<StreamBytes> aad,
    std::optional<std::uint64_t> tag_length_bits, const DriverIo& io) {
    return open_cipher_flow(aes_gcm_detail::GcmEncryptFamily{{}, std::move(iv), std::move(aad), tag_length_bits, false},
                            std::move(session), std::move(key), io);
}

// The output can be fed to aes_gcm_special_decrypt as it stands, given the same key, AAD and tag
// length.
asio::awaitable<std::expected<AesGcmEncryptStreams, AesGcmSetupError>> aes_gcm_special_encrypt(
    std::shared_ptr<SessionState> session, HsmKey key, std::optional<StreamBytes> aad,
    std::optional<std::uint64_t> tag_length_bits, const DriverIo& io) {
    return open_cipher_flow(aes_gcm_detail::GcmEncryptFamily{{}, std::nullopt, std::move(aad), tag_length_bits, true},
                            std::move(session), std::move(key), io);
}

// The input is ciphertext followed by the tag, and the length limit covers both together.
asio::awaitable<std::expected<AesGcmDecryptStreams, AesGcmSetupError>> aes_gcm_decrypt(
    std::shared_ptr<SessionState> session, HsmKey key, std::optional<StreamBytes> iv, std::optional<StreamBytes> aad,
    std::optional<std::uint64_t> tag_length_bits, const DriverIo& io) {
    return open_cipher_flow(aes_gcm_detail::GcmDecryptFamily{{}, std::move(iv), std::move(aad), tag_length_bits, false},
                            std::move(session), std::move(key), io);
}

// Expects IV, ciphertext and tag in one run. Input too short to hold the IV and the tag is found
// at the end, in decrypt_final, not while pieces come in.
asio::awaitable<std::expected<AesGcmDecryptStreams, AesGcmSetupError>> aes_gcm_special_decrypt(
    std::shared_ptr<SessionState> session, HsmKey key, std::optional<StreamBytes> aad,
    std::optional<std::uint64_t> tag_length_bits, const DriverIo& io) {
    return open_cipher_flow(aes_gcm_detail::GcmDecryptFamily{{}, std::nullopt, std::move(aad), tag_length_bits, true},
                            std::move(session), std::move(key), io);
}

std::string AesGcmDecryptExpectedLength::debug() const {
    return fmt::format(
        "AesGcmDecryptExpectedLength {{ pending_buffer: {}, tag_length_in_bytes: {}, max_length: {}, velmora_special: {} }}",
        pending_debug(pending_buffer_), tag_length_in_bytes_, max_length_, velmora_special_);
}

// Gives 0 for an update, as no plaintext is released before the end, and for the final step the
// total less the tag and a prefixed IV.
asio::awaitable<std::expected<std::size_t, AesGcmStreamError>> AesGcmDecryptExpectedLength::expected_output_length(
    std::size_t input_length, bool is_final) {
    platform::log(LogLevel::trace, session::kAesGcmDecryptLogTarget, "Computing Decrypt Length. Expected Input Length: {}, is_final: {}",
                  input_length, is_final);
    const std::size_t held = co_await pending_length(pending_buffer_);
    // Without this the sum could wrap round and look small enough for the limit.
    if (input_length > std::numeric_limits<std::size_t>::max() - held) {
        co_return std::unexpected(aes_gcm_detail::gcm_data_len_range());
    }
    const std::size_t total = held + input_length;
    // The same test as in the update step, so a query and a piece with the same total get the same
    // answer.
    if (auto fits = check_aes_gcm_decrypt_request_size(total, max_length_); !fits) {
        co_return std::unexpected(std::move(fits.error()));
    }
    std::size_t expected = 0;
    if (is_final) {
        // 40 bytes with a prefixed IV and a 16-byte tag have an overhead of 28 and give 12 bytes
        // of plaintext. The test below keeps the unsigned subtraction from wrapping on shorter
        // input.
        const std::size_t overhead = tag_length_in_bytes_ + (velmora_special_ ? kAesGcmIvLength : 0);
        if (total < overhead) co_return std::unexpected(aes_gcm_detail::gcm_data_len_range());
        expected = total - overhead;
    }
    platform::log(LogLevel::trace, session::kAesGcmDecryptLogTarget, "Expected Decrypt Length: {}. Expected Input Length: {}, is_final: {}",
                  expected, input_length, is_final);
    co_return expected;
}

}  // namespace velmora::session
