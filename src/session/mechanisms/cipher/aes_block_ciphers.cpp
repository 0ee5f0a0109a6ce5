/*
 * Encrypts and decrypts with AES in CBC and ECB mode on an HSM, through one set of templates
 * filled in by four small types that supply the request builder, the response parser, the error
 * mapping and the log texts. An entry point packs the IV and the padding choice into a family for
 * the cipher flow, whose steps are the key check and the opening of a chunking context. That
 * context sends through a closure holding the session, the key and the driver settings, and each
 * send becomes one command for the request driver. Mode and direction are fixed at compile time,
 * padding at run time.
 */
#include "session/mechanisms/cipher/aes_block_ciphers.hpp"

#include <string_view>
#include <type_traits>
#include <utility>

#include "codec/cipher_commands.hpp"
#include "platform/log.hpp"
#include "session/mechanisms/cipher/cipher_flow.hpp"
#include "session/mechanisms/cipher/validate_key_for_encrypt_decrypt.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

// Named, not anonymous: the driver's coroutine frames hold the command records.
namespace aes_block_ciphers_detail {

// What differs between the four AES requests.
struct AesCbcEncryptMech {
    using Err = AesCbcError;
    using Response = marshaling::HsmResponse;
    using Out = CipherBytes;
    static constexpr std::string_view kTarget = session::kAesCbcLogTarget;
    static constexpr std::string_view kReceived = "Received AES-CBC encryption response from the HSM";
    static constexpr std::string_view kProcessing = "Processing AES-CBC encryption response";
    static constexpr std::string_view kOutputLength = "AES-CBC encryption cipher text length: {}";
    static std::expected<marshaling::HsmRequest, Err> build(std::uint64_t key, std::uint32_t sh, const CipherBytes& iv,
                                                           CipherBytes data) {
        // The block starts zeroed and std::copy writes as many bytes as iv holds, so iv must not
        // be longer than the block. The entry point fills it from an AesCbcIv.
        codec::AesIv block{};
        std::copy(iv.begin(), iv.end(), block.begin());
        // The size is read before the call because data is moved in the same argument list, and
        // C++ leaves the order in which arguments are evaluated open.
        const std::size_t length = data.size();
        auto r = codec::create_aes_cbc_encrypt_request(key, sh, block, std::move(data), length);
        if (!r) return std::unexpected(session::aes_cbc_error_from_create_encrypt_request_error(std::move(r.error())));
        return std::move(*r);
    }
    static std::expected<marshaling::Bytes, core::FirmwareError> parse(marshaling::HsmResponse r) {
        return codec::process_aes_cbc_encrypt_response(std::move(r));
    }
    static Err from_firmware(core::FirmwareError e) { return session::aes_cbc_encrypt_error_from_firmware_error(std::move(e)); }
};

// Has the same members as the encrypting type, but its answer arrives as a SecretHsmResponse and
// its output is DecryptedBytes. AesBlockFamily tells the direction from Out, so changing that type
// would also change the key check and the shape.
struct AesCbcDecryptMech {
    using Err = AesCbcError;
    using Response = marshaling::SecretHsmResponse;
    using Out = DecryptedBytes;
    static constexpr std::string_view kTarget = session::kAesCbcLogTarget;
    static constexpr std::string_view kReceived = "Received AES-CBC decryption response from the HSM";
    static constexpr std::string_view kProcessing = "Processing AES-CBC decryption response";
    static constexpr std::string_view kOutputLength = "AES-CBC decryption plain text length: {}";
    static std::expected<marshaling::HsmRequest, Err> build(std::uint64_t key, std::uint32_t sh, const CipherBytes& iv,
                                                           CipherBytes data) {
        codec::AesIv block{};
        std::copy(iv.begin(), iv.end(), block.begin());
        // As for encryption, the length has to be taken while data still holds its bytes.
        const std::size_t length = data.size();
        auto r = codec::create_aes_cbc_decrypt_request(key, sh, block, std::move(data), length);
        if (!r) return std::unexpected(session::aes_cbc_error_from_create_decrypt_request_error(std::move(r.error())));
        platform::log(LogLevel::trace, kTarget, "Created AES-CBC decryption request");
        return std::move(*r);
    }
    static std::expected<Out, core::FirmwareError> parse(Response r) {
        return codec::process_aes_cbc_decrypt_response(std::move(r));
    }
    static Err from_firmware(core::FirmwareError e) { return session::aes_cbc_decrypt_error_from_firmware_error(std::move(e)); }
};

struct AesEcbEncryptMech {
    using Err = EcbError;
    using Response = marshaling::HsmResponse;
    using Out = CipherBytes;
    static constexpr std::string_view kTarget = session::kAesEcbLogTarget;
    static constexpr std::string_view kReceived = "Received AES-ECB encryption response from the HSM";
    static constexpr std::string_view kProcessing = "Processing AES-ECB encryption response";
    static constexpr std::string_view kOutputLength = "AES-ECB encryption cipher text length: {}";
    // ECB has no IV. The unnamed parameter stays so that AesBlockCommand can call build in the
    // same way for all four types.
    static std::expected<marshaling::HsmRequest, Err> build(std::uint64_t key, std::uint32_t sh, const CipherBytes&,
                                                           CipherBytes data) {
        auto r = codec::create_aes_ecb_encrypt_request(key, sh, data);
        if (!r) return std::unexpected(session::aes_ecb_error_from_create_encrypt_request_error(std::move(r.error())));
        return std::move(*r);
    }
    static std::expected<marshaling::Bytes, core::FirmwareError> parse(marshaling::HsmResponse r) {
        return codec::process_aes_ecb_encrypt_response(std::move(r));
    }
    static Err from_firmware(core::FirmwareError e) { return session::aes_ecb_encrypt_error_from_firmware_error(std::move(e)); }
};

struct AesEcbDecryptMech {
    using Err = EcbError;
    using Response = marshaling::SecretHsmResponse;
    using Out = DecryptedBytes;
    static constexpr std::string_view kTarget = session::kAesEcbLogTarget;
    static constexpr std::string_view kReceived = "Received AES-ECB decryption response from the HSM";
    static constexpr std::string_view kProcessing = "Processing AES-ECB decryption response";
    static constexpr std::string_view kOutputLength = "AES-ECB decryption plaintext length: {}";
    static std::expected<marshaling::HsmRequest, Err> build(std::uint64_t key, std::uint32_t sh, const CipherBytes&,
                                                           CipherBytes data) {
        auto r = codec::create_aes_ecb_decrypt_request(sh, key, data);
        if (!r) return std::unexpected(session::aes_ecb_error_from_create_decrypt_request_error(std::move(r.error())));
        // The header text is an argument of the log call and would be built even if the line were
        // then dropped. The test spares that work when trace is off. The header is also read
        // before the request is moved out below.
        if (platform::log_enabled(LogLevel::trace)) {
            platform::log(LogLevel::trace, kTarget, "Created AES-ECB decryption request. Header: {}",
                          marshaling::to_debug_string(r->header()));
        }
        return std::move(*r);
    }
    static std::expected<Out, core::FirmwareError> parse(Response r) {
        return codec::process_aes_ecb_decrypt_response(std::move(r));
    }
    static Err from_firmware(core::FirmwareError e) { return session::aes_ecb_decrypt_error_from_firmware_error(std::move(e)); }
};

// One request of a mode; the answer's second line comes before its reading. A decryption's
// answer is opened in secret memory.
template <class M>
struct AesBlockCommand {
    using Error = typename M::Err;
    // Repeatable fits these requests because AES over the same bytes with the same key and IV
    // gives the same output and changes no key, so sending one again after a lost answer does no
    // harm.
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = M::kTarget,
        .received = M::kReceived,
    };

    // Starts at 0. aes_block_request also passes 0 and hands the HsmKey itself to
    // run_cipher_command beside the command.
    std::uint64_t key_handle = 0;
    // Empty in ECB, where build ignores it.
    CipherBytes iv;
    CipherBytes data;

    // Every attempt builds from its own copy.
    [[nodiscard]] std::expected<marshaling::HsmRequest, Error> request(std::uint32_t session_handle) const {
        // The function is const and build takes data by value, so this call copies the input and
        // the command keeps its own. The CBC builders then move from that copy. A full CBC request
        // of 16272 bytes is thus copied once per attempt, and a retry still finds the whole input.
        return M::build(key_handle, session_handle, iv, data);
    }
    // A response that can't be read comes back as a FirmwareError, the type for which error() has
    // a branch of its own.
    [[nodiscard]] static std::expected<typename M::Out, core::FirmwareError> answer(typename M::Response response) {
        platform::log(LogLevel::trace, M::kTarget, "{}", M::kProcessing);
        return M::parse(std::move(response));
    }
    // Turns each kind of failure into the error type of the mode. An error that already has this
    // type, such as one from build, passes unchanged. A firmware error goes through the mapping of
    // the mode and direction, so encryption and decryption can report the same firmware error
    // differently. The last two kinds use handlers that don't depend on the mode.
    static Error error(CommandFailure<Error, core::FirmwareError> failure) {
        return failure.read(
            [](Error e) -> Error { return e; },
            [](core::FirmwareError e) -> Error { return M::from_firmware(std::move(e)); },
            standard_choice_error, standard_connection_error);
    }
};

// One request: the key's availability, then the driver's attempts, then the answer read.
template <class M>
asio::awaitable<std::expected<typename M::Out, typename M::Err>> aes_block_request(std::shared_ptr<SessionState> session,
                                                                              HsmKey key, CipherBytes data,
                                                                              CipherBytes iv, DriverIo io) {
    platform::log(LogLevel::trace, M::kTarget, "Successfully retrieved HSM key");
    // Input and IV are moved into the command, which becomes their one owner for this request and
    // the source of the copies made for the attempts.
    AesBlockCommand<M> command{0, std::move(iv), std::move(data)};
    // The session pointer is a by-value parameter, so the coroutine frame keeps the session state
    // alive while the command is suspended and its internal record is in use.
    auto payload = co_await run_cipher_command(session->internal(), std::move(key), std::move(command), M::kTarget, io);
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    // fmt::runtime turns off the compile-time check of the text. Each kOutputLength must therefore
    // keep to one placeholder: a second one would have no argument and fail when the line is
    // formatted.
    platform::log(LogLevel::debug, M::kTarget, fmt::runtime(M::kOutputLength), payload->size());
    co_return std::move(*payload);
}

// Builds the closure that the chunking context calls for a request. It owns its session, key and
// driver settings, because the references and arguments given at set-up are gone by the time of a
// later update or final call.
template <class M>
BlockCipherSend<typename M::Err, typename M::Out> aes_sender(std::shared_ptr<SessionState> session, HsmKey key, const DriverIo& io) {
    return [session = std::move(session), key = std::move(key), io](CipherBytes data, CipherBytes iv) {
        // The lambda is not mutable, so session and key are copied here, not moved, and the
        // closure can be called again for the next chunk. The coroutine takes them by value and
        // doesn't depend on the closure while it runs.
        return aes_block_request<M>(session, key, std::move(data), std::move(iv), io);
    };
}

// In the result texts the computed length comes first, then the input length and is_final. The
// texts for the start of a computation have just the last two. CBC encryption uses a result text
// alone.
constexpr std::string_view kComputingEncryptLength = "Computing Encrypt Length. Expected Input Length: {}, is_final: {}";
constexpr std::string_view kExpectedEncryptLength = "Expected Encrypt Length: {}. Expected Input Length: {}, is_final: {}";
constexpr std::string_view kComputingDecryptLength = "Computing Decrypt Length. Expected Input Length: {}, is_final: {}";
constexpr std::string_view kExpectedDecryptLength = "Expected Decrypt Length: {}. Expected Input Length: {}, is_final: {}";
// check_block_aligned: the length, then the block size.
constexpr std::string_view kNotBlockAligned =
    "Data is of length {} and is not block aligned. Data length should be a multiple of {}.";

// Describes CBC to the chunking context as data: sizes, flags and the log texts of one direction.
// A field that a branch doesn't set keeps the default of BlockCipherShape, as nopad_rest does for
// encryption.
BlockCipherShape aes_cbc_shape(CipherDirection direction, bool padding) {
    BlockCipherShape s;
    s.block = kAesBlock;
    // The limit of 16272 bytes is 1017 whole blocks of 16, so a request filled to the limit never
    // splits a block.
    s.max_request = kAesCbcMaxRequest;
    s.direction = direction;
    s.padding = padding;
    // In CBC each block is combined with the ciphertext block before it, so a request that
    // continues a message depends on the end of the previous chunk. ECB blocks stand alone, and
    // its shape sets false.
    s.chained = true;
    s.target = session::kAesCbcLogTarget;
    if (direction == CipherDirection::Encrypt) {
        s.update_entry = "Encrypt update closure for AES-CBC called";
        s.final_entry = "Encrypt final closure for AES-CBC called";
        s.final_entry_after_chunks = true;
        s.chunks_pending = "AES CBC encryption: plain text data length is: {}";
        s.unaligned_final =
            "Expected plaintext in final to be multiple 16 bytes for AES CBC No Pad Encrypt, received plaintext of size: {}";
        s.final_nothing_left = "No additional plaintext to encrypt. Returning empty result without calling HSM.";
        s.length_result = kExpectedEncryptLength;
    } else {
        s.update_entry = "Decrypt update closure for AES-CBC called";
        s.final_entry = "Decrypt final closure for AES-CBC called";
        s.chunks_pending = "AES CBC decryption: cipher text data length is: {}";
        s.unaligned_final =
            "Expected ciphertext in final to be multiple 16 bytes for AES CBC Decrypt, received plaintext of size: {}";
        s.nopad_rest = "Found some plaintext left on final with NoPad.";
        s.length_entry = kComputingDecryptLength;
        s.length_result = kExpectedDecryptLength;
        // The block size comes first in this text.
        s.length_unaligned = "Expected total input length to be a multiple of {1}, got: {0}";
    }
    return s;
}

BlockCipherShape aes_ecb_shape(CipherDirection direction, bool padding) {
    BlockCipherShape s;
    s.block = kAesBlock;
    // 16288 bytes are 1018 whole blocks, one block more than CBC allows.
    s.max_request = kAesEcbMaxRequest;
    s.direction = direction;
    s.padding = padding;
    s.chained = false;
    s.target = session::kAesEcbLogTarget;
    // Set before the branch because both ECB directions share it. For a length of 20 it reads
    // "Data is of length 20 and is not block aligned. Data length should be a multiple of 16."
    s.length_unaligned = kNotBlockAligned;
    if (direction == CipherDirection::Encrypt) {
        s.update_entry = "Encrypt update closure for AES-ECB called";
        s.final_entry = "Encrypt final closure for AES-ECB called";
        s.chunks_output = "AES ECB encryption: data length is: {}";
        // This text has two placeholders, length and block size, while the other unaligned_final
        // texts have one for the length. The length must stay the first argument for one field to
        // serve both forms.
        s.unaligned_final = kNotBlockAligned;
        s.final_pending_after = "Remaining plaintext length: {}";
        s.final_nothing_left = "Plaintext length is 0. Returning empty ciphertext.";
        s.length_entry = kComputingEncryptLength;
        s.length_result = kExpectedEncryptLength;
    } else {
        s.update_entry = "Decrypt update closure for AES-ECB called";
        s.final_entry = "Decrypt final closure for AES-ECB called";
        s.chunks_output = "AES ECB decryption: data length is: {}";
        s.unaligned_final =
            "Expected ciphertext in final to be multiple 16 bytes for AES ECB Decrypt, received plaintext of size: {}";
        s.final_pending_before = "Remaining ciphertext length: {}";
        s.final_nothing_left = "Ciphertext length is 0. Returning empty plaintext.";
        s.length_entry = kComputingDecryptLength;
        s.length_result = kExpectedDecryptLength;
    }
    return s;
}

// What the set-up of a mode and direction does besides the key check; ECB encryption first
// requires the key to be available on enough HSMs.
template <class M>
constexpr CipherSetupSteps aes_setup_steps() {
    // Picks the steps at compile time by exact type. ECB decryption is the final else, so a new
    // mechanism needs its own branch or it takes over the ECB decryption texts.
    if constexpr (std::is_same_v<M, AesCbcEncryptMech>) {
        // The initialisers name their fields and must follow the order in which CipherSetupSteps
        // declares them. The line about the checked key has a target of its own, the session's,
        // apart from that of the mode.
        return {.target = session::kAesCbcLogTarget,
                .key_checked = "Successfully validated the key can be used for AES CBC encryption.",
                .checked_target = kSessionLogTarget,
                .ready = "Streams are ready for AES-CBC Encrypt"};
    } else if constexpr (std::is_same_v<M, AesCbcDecryptMech>) {
        return {.target = session::kAesCbcLogTarget,
                .key_checked = "Successfully validated the key can be used for AES CBC decryption.",
                .checked_target = kSessionLogTarget,
                .ready = "Streams are ready for AES-CBC Decrypt"};
    } else if constexpr (std::is_same_v<M, AesEcbEncryptMech>) {
        // The one case that sets handle_first and logs_lost_availability. It gives no ready text,
        // so that field keeps its default.
        return {.target = session::kAesEcbLogTarget,
                .handle_first = true,
                .logs_lost_availability = true,
                .key_checked = "Successfully validated the key can be used for AES encryption.",
                .checked_target = kSessionLogTarget};
    } else {
        return {.target = session::kAesEcbLogTarget,
                .key_checked = "Successfully validated the key can be used for AES ECB decryption.",
                .checked_target = kSessionLogTarget,
                .ready = "Streams are ready for AES-ECB Decrypt"};
    }
}

// A mode and direction as a family of the cipher flow: its set-up hands back the context
// the caller drives.
template <class M>
struct AesBlockFamily : CipherFamilyDefaults<CipherSetupError, typename M::Err, typename M::Out> {
    // Derived from the output type: CipherBytes means encryption, anything else decryption.
    static constexpr bool kEncrypt = std::is_same_v<typename M::Out, CipherBytes>;
    // Both CBC types are named here. A type missing from this test would get the ECB shape, with
    // its larger request limit and without chaining.
    static constexpr bool kCbc = std::is_same_v<M, AesCbcEncryptMech> || std::is_same_v<M, AesCbcDecryptMech>;
    static constexpr CipherDirection kDirection = kEncrypt ? CipherDirection::Encrypt : CipherDirection::Decrypt;
    using Result = std::unique_ptr<BlockCipherContext<typename M::Err, typename M::Out>>;
    static constexpr CipherSetupSteps kSetup = aes_setup_steps<M>();

    CipherBytes iv;  // empty in ECB
    // PKCS#7 adds 1 to 16 bytes, so 20 bytes of plaintext become 32, and 16 bytes also become 32.
    // Without padding the whole input has to be a multiple of 16.
    bool padding = false;

    // Depends on the direction alone: CBC and ECB share the same validation. This is a plain
    // function that returns the validator's awaitable, and it has no use for the set-up facts.
    static asio::awaitable<std::expected<void, KeyValidationError>> check(const BreltonSessionInternal& record,
                                                                          const HsmKey& key,
                                                                          const CipherSetupFacts<CipherKeyUsable>&,
                                                                          const DriverIo& io) {
        if constexpr (kEncrypt) {
            return validate_key_for_aes_encrypt(record, key, io);
        } else {
            return validate_key_for_aes_decrypt(record, key, io);
        }
    }

    // Callable only on an expiring family, because it moves the IV out and leaves the family
    // spent. It sends nothing: it joins the sender and the shape into a context, and requests
    // begin when the caller drives that context.
    std::expected<Result, CipherSetupError> open(std::shared_ptr<SessionState> session, HsmKey key,
                                                 CipherSetupFacts<CipherKeyUsable>, const DriverIo& io) && {
        auto send = aes_sender<M>(std::move(session), std::move(key), io);
        auto shape = kCbc ? aes_cbc_shape(kDirection, padding) : aes_ecb_shape(kDirection, padding);
        return std::make_unique<ChunkedBlockCipher<typename M::Err, typename M::Out>>(std::move(shape), std::move(iv), std::move(send));
    }
};

}  // namespace aes_block_ciphers_detail

using namespace aes_block_ciphers_detail;

asio::awaitable<std::expected<AesCbcContext, CipherSetupError>> aes_cbc_encrypt(std::shared_ptr<SessionState> session,
                                                                                HsmKey key, AesCbcIv iv, bool padding,
                                                                                const DriverIo& io) {
    // The leading {} initialises the base class, and the IV and padding follow in the order the
    // family declares them. The IV is copied into a CipherBytes here because the parameter ends
    // with this function, while the context needs it later.
    return open_cipher_flow(AesBlockFamily<AesCbcEncryptMech>{{}, CipherBytes(iv.begin(), iv.end()), padding},
                            std::move(session), std::move(key), io);
}

asio::awaitable<std::expected<AesCbcDecryptContext, CipherSetupError>> aes_cbc_decrypt(
    std::shared_ptr<SessionState> session, HsmKey key, AesCbcIv iv, bool padding, const DriverIo& io) {
    return open_cipher_flow(AesBlockFamily<AesCbcDecryptMech>{{}, CipherBytes(iv.begin(), iv.end()), padding},
                            std::move(session), std::move(key), io);
}

asio::awaitable<std::expected<EcbContext, CipherSetupError>> aes_ecb_encrypt(std::shared_ptr<SessionState> session,
                                                                            HsmKey key, bool padding, const DriverIo& io) {
    // The empty CipherBytes stands in the place of the IV, so that padding still lands in its own
    // member.
    return open_cipher_flow(AesBlockFamily<AesEcbEncryptMech>{{}, CipherBytes{}, padding}, std::move(session),
                            std::move(key), io);
}

asio::awaitable<std::expected<EcbDecryptContext, CipherSetupError>> aes_ecb_decrypt(std::shared_ptr<SessionState> session,
                                                                                   HsmKey key, bool padding,
                                                                                   const DriverIo& io) {
    // Padding is passed on for decryption too, since it decides whether the end of the plaintext
    // holds padding bytes or data.
    return open_cipher_flow(AesBlockFamily<AesEcbDecryptMech>{{}, CipherBytes{}, padding}, std::move(session),
                            std::move(key), io);
}

}  // namespace velmora::session
