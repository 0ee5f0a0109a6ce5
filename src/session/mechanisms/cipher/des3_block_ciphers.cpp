/*
 * Turns the four public Triple-DES calls into one set-up path and then into a context that sends
 * the data. Each call picks its mode by the error type and its direction by the output type, and
 * des3_setup wraps both in a Des3Family for open_cipher_flow. The family's check proves the key
 * under its tracker, and its open builds a ChunkedBlockCipher around a send closure. Each send
 * starts des3_block_request, which builds the mode's functions once and runs the retry loop over
 * attempts; an attempt chooses a connection first, because the command carries that connection's
 * session handle.
 */
#include "session/mechanisms/cipher/des3_block_ciphers.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include "codec/cipher_commands.hpp"
#include "platform/log.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/operation_tracker_ops.hpp"
#include "session/mechanisms/cipher/cipher_flow.hpp"
#include "session/mechanisms/cipher/des3_request_retry.hpp"
#include "session/mechanisms/cipher/validate_key_for_encrypt_decrypt.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

// Named, not anonymous: coroutine frames hold these types.
namespace des3_cipher_detail {

// The IV's 8 bytes as the command builders take them (little-endian).
std::uint64_t des3_iv_value(const CipherBytes& iv) {
    // Byte i lands in bits 8*i to 8*i+7, so an IV starting 01 02 with the rest zero gives 0x0201.
    // A shorter IV leaves the high bytes zero, an empty one gives 0, and bytes past the eighth are
    // ignored. Each byte is widened before the shift, since a shift by up to 56 does not fit an
    // int.
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < iv.size() && i < kDes3Block; ++i) value |= std::uint64_t{iv[i]} << (8 * i);
    return value;
}

// A mode's two command builders, its answer reading and its status mapping.
template <class Err>
struct Des3Mode {
    // The part the send loops use; it holds the encryption builder, while the decryption builder
    // stays beside it because des3_decrypt_with_usage_retry takes a finished request.
    Des3ModeOps<Err> ops;
    // Borrows the ciphertext instead of taking it over, so the caller's buffer can serve a later
    // attempt too.
    std::function<std::expected<marshaling::HsmRequest, Err>(std::uint64_t key, std::uint32_t session_handle,
                                                             const CipherBytes& data, bool key_header)>
        build_decrypt;
};

// Both builders are filled whatever the direction, but just one parser is. The other stays an
// empty std::function, which throws when called, so `encrypt` must agree with the output type the
// send loop is instantiated for. The builders hold the IV by value and so do not depend on the
// caller's copy.
Des3Mode<Des3CbcError> des3_cbc_mode(bool encrypt, std::uint64_t iv) {
    Des3Mode<Des3CbcError> m;
    m.ops.build_encrypt = [iv](std::uint64_t key, std::uint32_t sh, marshaling::Bytes data,
                               bool key_header) -> std::expected<marshaling::HsmRequest, Des3CbcError> {
        // Read before the call, because arguments are evaluated in no fixed order and the move
        // could empty `data` before its size is taken.
        const std::size_t length = data.size();
        auto r = codec::create_des3_cbc_encrypt_request(key, sh, iv, std::move(data), length, key_header);
        if (!r) return std::unexpected(session::des3_cbc_error_from_create_encrypt_request_error(std::move(r.error())));
        platform::log(LogLevel::trace, session::kDes3CbcLogTarget, "Created DES3-CBC encryption request");
        return std::move(*r);
    };
    m.build_decrypt = [iv](std::uint64_t key, std::uint32_t sh, const CipherBytes& data,
                           bool key_header) -> std::expected<marshaling::HsmRequest, Des3CbcError> {
        auto r = codec::create_des3_cbc_decrypt_request(key, sh, iv, data, key_header);
        if (!r) return std::unexpected(session::des3_cbc_error_from_create_decrypt_request_error(std::move(r.error())));
        platform::log(LogLevel::trace, session::kDes3CbcLogTarget, "Created DES3-CBC decryption request");
        return std::move(*r);
    };
    // The firmware error mapping is picked along with the parser, so a refused encryption and a
    // refused decryption are read by their own rules.
    if (encrypt) {
        m.ops.parse = codec::process_des3_cbc_encrypt_response;
        m.ops.from_firmware = session::des3_cbc_encrypt_error_from_firmware_error;
    } else {
        m.ops.parse_decrypted = codec::process_des3_cbc_decrypt_response;
        m.ops.from_firmware = session::des3_cbc_decrypt_error_from_firmware_error;
    }
    return m;
}

// Follows the same pattern as des3_cbc_mode and has the same bond between `encrypt` and the
// parser. ECB has no IV, so the builders capture nothing.
Des3Mode<EcbError> des3_ecb_mode(bool encrypt) {
    Des3Mode<EcbError> m;
    m.ops.build_encrypt = [](std::uint64_t key, std::uint32_t sh, marshaling::Bytes data,
                             bool key_header) -> std::expected<marshaling::HsmRequest, EcbError> {
        auto r = codec::create_des3_ecb_encrypt_request(key, sh, std::move(data), key_header);
        if (!r) return std::unexpected(session::des3_ecb_error_from_create_encrypt_request_error(std::move(r.error())));
        platform::log(LogLevel::trace, session::kDes3EcbLogTarget, "Created DES3-ECB encryption request");
        return std::move(*r);
    };
    m.build_decrypt = [](std::uint64_t key, std::uint32_t sh, const CipherBytes& data,
                         bool key_header) -> std::expected<marshaling::HsmRequest, EcbError> {
        auto r = codec::create_des3_ecb_decrypt_request(key, sh, data, key_header);
        if (!r) return std::unexpected(session::des3_ecb_error_from_create_decrypt_request_error(std::move(r.error())));
        platform::log(LogLevel::trace, session::kDes3EcbLogTarget, "Created DES3-ECB decryption request");
        return std::move(*r);
    };
    if (encrypt) {
        m.ops.parse = codec::process_des3_ecb_encrypt_response;
        m.ops.from_firmware = session::des3_ecb_encrypt_error_from_firmware_error;
    } else {
        m.ops.parse_decrypted = codec::process_des3_ecb_decrypt_response;
        m.ops.from_firmware = session::des3_ecb_decrypt_error_from_firmware_error;
    }
    return m;
}

// One decryption attempt: connection, session handle and command once, then the sends.
template <class Err>
asio::awaitable<Des3DecryptAttempt<Err>> des3_decrypt_attempt(const BreltonSessionInternal& record, const HsmKey& key,
                                                              std::uint64_t handle, const CipherBytes& data,
                                                              bool key_reuse, const Des3Mode<Err>& mode,
                                                              const Des3Io& io) {
    // Chosen inside the attempt, so a retry asks for a connection again instead of holding on to
    // one that failed. A failure here, at the session handle or at the build is returned with
    // nullopt, which leaves the retry loop no action to repeat on.
    auto connection = co_await choose_connection_for_key(record, key);
    if (!connection) {
        co_return Des3DecryptAttempt<Err>{
            std::unexpected(get_hsm_connection_error_into_op_error<Err>(connection.error(), false)), std::nullopt};
    }
    // Taken from the chosen connection and written into the request below, so the request fits
    // this connection and no other.
    auto session_handle = (*connection)->get_session_handle();
    if (!session_handle) {
        co_return Des3DecryptAttempt<Err>{
            std::unexpected(core::to_operation_error<Err>(std::move(session_handle.error()))), std::nullopt};
    }
    auto request = mode.build_decrypt(handle, *session_handle, data, key_reuse);
    if (!request) co_return Des3DecryptAttempt<Err>{std::unexpected(std::move(request.error())), std::nullopt};
    // The connection moves along with the request built for its session handle. `key_reuse` now
    // switches on the usage tracking of the send loop, having been the key header flag in the
    // build.
    co_return co_await des3_decrypt_with_usage_retry<Err>(record, key, handle, std::move(*request),
                                                          std::move(*connection), key_reuse, mode.ops, io);
}

// What each request of a context needs to know about its key. It is copied for every request, and
// the shared pointer in each copy keeps the session alive while that request runs.
struct Des3Target {
    std::shared_ptr<SessionState> session;
    HsmKey key;
    std::uint64_t handle = 0;
    // The cluster's Triple-DES key-reuse setting as read during set-up; later requests of the
    // context keep using this value.
    bool key_reuse = false;
};

// One command of the context, through the retry loop: an encryption's output is plain
// bytes, a decryption's (Out DecryptedBytes) secret memory.
template <class Err, class Out>
asio::awaitable<std::expected<Out, Err>> des3_block_request(Des3Target target, CipherBytes data, CipherBytes iv,
                                                            Des3Io io) {
    // The direction comes from the output type alone, so the parser, the attempt function and the
    // result type cannot disagree.
    constexpr bool encrypt = !std::is_same_v<Out, DecryptedBytes>;
    const BreltonSessionInternal& record = target.session->internal();
    Des3Mode<Err> mode;
    // Must be decided at compile time: the two functions return different Des3Mode types, and just
    // one of them can be assigned to `mode`.
    if constexpr (std::is_same_v<Err, Des3CbcError>) {
        mode = des3_cbc_mode(encrypt, des3_iv_value(iv));
    } else {
        // The IV is not used in this branch; the ECB set-up passes an empty one.
        mode = des3_ecb_mode(encrypt);
    }
    // The captures refer to parameters and locals of this coroutine's frame, which stays alive
    // because the retry loop is awaited below. Returning the closure or starting it detached would
    // leave them dangling. `data` is passed without a move, so a second attempt sends the same
    // bytes as the first.
    Des3AttemptFn<Err, Out> attempt = [&record, &target, &data, &mode, &io]() -> asio::awaitable<Des3Attempt<Err, Out>> {
        if constexpr (encrypt) {
            return des3_encrypt_with_usage_retry<Err>(record, target.key, target.handle, data, target.key_reuse,
                                                      mode.ops, io);
        } else {
            return des3_decrypt_attempt<Err>(record, target.key, target.handle, data, target.key_reuse, mode, io);
        }
    };
    co_return co_await des3_request_with_retry<Err, Out>(record, std::move(attempt), io.driver);
}

// Collects the sizes, flags and log texts that ChunkedBlockCipher is built with. The first branch
// sets texts that depend on the direction, the second those that also depend on the mode; a field
// that no branch assigns keeps its default.
BlockCipherShape des3_shape(bool cbc, CipherDirection direction, bool padding) {
    const bool encrypt = direction == CipherDirection::Encrypt;
    BlockCipherShape s;
    s.block = kDes3Block;
    // Both limits are multiples of the 8-byte block, 16272 being 2034 blocks and 16288 being 2036,
    // so a request of full size ends on a block boundary.
    s.max_request = cbc ? kDes3CbcMaxRequest : kDes3EcbMaxRequest;
    s.direction = direction;
    s.padding = padding;
    // In CBC each block depends on the ciphertext block before it, so a later request needs an IV
    // taken from earlier data. ECB blocks are independent.
    s.chained = cbc;
    s.target = cbc ? session::kDes3CbcLogTarget : session::kDes3EcbLogTarget;
    if (encrypt) {
        s.final_nothing_left = "Received empty plaintext in final as expected, returning empty ciphertext";
        s.length_entry = "Computing Encrypt Length. Expected Input Length: {}, is_final: {}";
        s.length_result = "Expected Encrypt Length: {}. Expected Input Length: {}, is_final: {}";
    } else {
        s.nopad_rest = "Found some plaintext left on final with NoPad.";
        s.length_entry = "Computing Decrypt Length. Expected Input Length: {}, is_final: {}";
        s.length_result = "Expected Decrypt Length: {}. Expected Input Length: {}, is_final: {}";
        // The text names ECB for both modes.
        s.unaligned_final = "Expected ciphertext in final to be multiple of 8 bytes for DES3 ECB Decrypt, received "
                            "ciphertext of size: {}";
    }
    // The order matters: once CBC encryption is ruled out, `cbc` alone means CBC decryption, and
    // `encrypt` alone then means ECB encryption. CBC fills chunks_pending where ECB fills
    // chunks_output.
    if (cbc && encrypt) {
        s.update_entry = "Encrypt update closure for DES3-CBC called";
        s.final_entry = "Encrypt final closure for DES3-CBC called";
        s.chunks_pending = "DES3 CBC encryption: plain text data length is: {}";
        s.unaligned_final =
            "Expected plaintext in final to be multiple of 8 bytes for DES3 CBC No Pad Encrypt, received plaintext of size: {}";
    } else if (cbc) {
        s.update_entry = "Decrypt update closure for DES3-CBC called";
        s.final_entry = "Decrypt final closure for DES3-CBC called";
        s.chunks_pending = "DES3 CBC decryption: cipher text data length is: {}";
        // The block size comes first in this text.
        s.length_unaligned = "Expected total input length to be a multiple of {1}, got: {0}";
    } else if (encrypt) {
        s.update_entry = "Encrypt update closure for DES3-ECB called";
        s.final_entry = "Encrypt final closure for DES3-ECB called";
        s.chunks_output = "DES3 ECB encryption: ciphertext length is: {}";
        s.unaligned_final =
            "Expected plaintext in final to be multiple of 8 bytes for DES3 EBC No Pad Encrypt, received plaintext of size: {}";
    } else {
        s.update_entry = "Decrypt update for DES3-ECB called";
        s.final_entry = "Decrypt final for DES3-ECB called";
        s.chunks_output = "DES3 ECB decryption: ciphertext length is: {}";
    }
    return s;
}

// The set-up of a mode and direction besides the key check: the key available on enough
// HSMs first; CBC writes a failed connection lookup's text first.
template <bool kCbc, bool kEncrypt>
constexpr CipherSetupSteps des3_setup_steps() {
    // Designated initialisers must keep the order in which CipherSetupSteps declares its fields.
    // The function is constexpr so that Des3Family can hold the result as a compile-time constant.
    CipherSetupSteps steps{.target = kCbc ? session::kDes3CbcLogTarget : session::kDes3EcbLogTarget,
                           .handle_first = true,
                           .logs_lost_availability = kCbc,
                           .logs_lost_provider = kCbc};
    // Decryption is handled first and shares one text between the modes, so the kCbc test after it
    // means CBC encryption, the one case that also sets `ready`.
    if (!kEncrypt) {
        steps.key_checked = "Successfully validated the key can be used for DES3 decryption.";
    } else if (kCbc) {
        steps.key_checked = "Successfully validated the key can be used for Des3 CBC encryption.";
        steps.ready = "Streams are ready for DES3-CBC Encrypt";
    } else {
        steps.key_checked = "Successfully validated the key can be used for DES3 encryption.";
    }
    return steps;
}

// A mode and direction as a family of the cipher flow; a decryption's context (Out
// DecryptedBytes) hands out secret memory. The HSM's proof runs inside the key's usage
// tracker, with the cluster's key-reuse setting.
template <class Err, class Out>
struct Des3Family : CipherFamilyDefaults<CipherSetupError, Err, Out> {
    // Mode and direction are read off the two template arguments, so a new error type that is not
    // Des3CbcError would be treated as ECB.
    static constexpr bool kCbc = std::is_same_v<Err, Des3CbcError>;
    static constexpr bool kEncrypt = !std::is_same_v<Out, DecryptedBytes>;
    using Checked = CipherKeyUsable;
    using Result = std::unique_ptr<BlockCipherContext<Err, Out>>;
    static constexpr CipherSetupSteps kSetup = des3_setup_steps<kCbc, kEncrypt>();

    CipherBytes iv;  // empty in ECB
    bool padding = false;
    // A plain pointer that owns nothing; it may be used during set-up only, which is why open
    // copies the Des3Io before the context takes over.
    const Des3Io* io = nullptr;  // the set-up's, which outlives it

    static auto check(const BreltonSessionInternal& record, const HsmKey& key, const CipherSetupFacts<Checked>& facts,
                      const DriverIo& driver) {
        const bool key_reuse = facts.flags.triple_des_key_reuse;
        // The closure holds addresses, not copies, so the record, key and driver must outlive the
        // tracked operation. The handle and the flag are small values and are copied.
        return perform_crypto_operation_with_tracker(
            record, key, [record = &record, key = &key, handle = facts.handle, key_reuse, driver = &driver] {
                // The encryption instance compiles the second return as well, though it is not
                // reached, so both validation calls must have the same return type.
                if constexpr (kEncrypt) return validate_key_for_des3_encrypt(*record, *key, handle, key_reuse, *driver);
                return validate_key_for_des3_decrypt(*record, *key, handle, key_reuse, *driver);
            });
    }
    template <class Tracked>
    static std::expected<Checked, CipherSetupError> check_answer(Tracked tracked) {
        // There are two layers of failure. The outer one means the tracker did not let the key
        // through and is translated; the inner one is the validation's own error and passes on
        // unchanged. The outer must be tested first, since reading the inner needs a value.
        if (!tracked) return std::unexpected(des3_detail::from_tracker_error<CipherSetupError>(std::move(tracked.error())));
        if (!*tracked) return std::unexpected(std::move(tracked->error()));
        return Checked{};
    }

    // Callable on an rvalue only, because it moves the IV out and leaves the family spent.
    std::expected<Result, CipherSetupError> open(std::shared_ptr<SessionState> session, HsmKey key,
                                                 CipherSetupFacts<Checked> facts, const DriverIo&) && {
        Des3Target request_target{std::move(session), std::move(key), facts.handle, facts.flags.triple_des_key_reuse};
        // The Des3Io is copied into the closure because `io` points into the set-up's frame, which
        // is gone by the time the context sends.
        BlockCipherSend<Err, Out> send = [request_target = std::move(request_target), io = *io](CipherBytes data,
                                                                                                CipherBytes chunk_iv) {
            // The closure is not mutable, so the target and the Des3Io are copied into each
            // request. The context can therefore send many times, and each request's coroutine
            // owns what it uses; the data and the IV belong to one request and are moved.
            return des3_block_request<Err, Out>(request_target, std::move(data), std::move(chunk_iv), io);
        };
        constexpr CipherDirection direction = kEncrypt ? CipherDirection::Encrypt : CipherDirection::Decrypt;
        return std::make_unique<ChunkedBlockCipher<Err, Out>>(des3_shape(kCbc, direction, padding), std::move(iv),
                                                              std::move(send));
    }
};

// The set-up's own frame keeps its Des3Io for the flow and the context's sends.
template <class Err, class Out>
asio::awaitable<std::expected<std::unique_ptr<BlockCipherContext<Err, Out>>, CipherSetupError>> des3_setup(
    std::shared_ptr<SessionState> session, HsmKey key, CipherBytes iv, bool padding, Des3Io io) {
    // The leading empty braces initialise the CipherFamilyDefaults base, which comes before the
    // members in aggregate initialisation. `io` is a parameter kept in this coroutine's frame, so
    // its address stays valid when the family itself is moved.
    Des3Family<Err, Out> family{{}, std::move(iv), padding, &io};
    // Has to be awaited here and not returned as a plain awaitable: the frame holding `io` must
    // last until the flow is done.
    co_return co_await open_cipher_flow(std::move(family), std::move(session), std::move(key), io.driver);
}

}  // namespace des3_cipher_detail

using des3_cipher_detail::des3_setup;

// An ordinary function, not a coroutine: it moves its arguments into des3_setup, whose frame then
// owns them until the awaitable has run. The IV is copied into a CipherBytes, the form shared by
// both modes.
asio::awaitable<std::expected<Des3CbcContext, CipherSetupError>> des3_cbc_encrypt(std::shared_ptr<SessionState> session,
                                                                                  HsmKey key, Des3CbcIv iv, bool padding,
                                                                                  Des3Io io) {
    return des3_setup<Des3CbcError, CipherBytes>(std::move(session), std::move(key), CipherBytes(iv.begin(), iv.end()),
                                                 padding, std::move(io));
}

// DecryptedBytes as the output type is what selects decryption here; it changes the key check, the
// parser and the context's type together.
asio::awaitable<std::expected<Des3CbcDecryptContext, CipherSetupError>> des3_cbc_decrypt(
    std::shared_ptr<SessionState> session, HsmKey key, Des3CbcIv iv, bool padding, Des3Io io) {
    return des3_setup<Des3CbcError, DecryptedBytes>(std::move(session), std::move(key),
                                                    CipherBytes(iv.begin(), iv.end()), padding, std::move(io));
}

// EcbError selects ECB, and the empty CipherBytes fills the IV place that the shared set-up
// expects.
asio::awaitable<std::expected<Des3EcbContext, CipherSetupError>> des3_ecb_encrypt(std::shared_ptr<SessionState> session,
                                                                                  HsmKey key, bool padding, Des3Io io) {
    return des3_setup<EcbError, CipherBytes>(std::move(session), std::move(key), CipherBytes{}, padding, std::move(io));
}

// Combines the ECB error type with the secret output type, so the plaintext is handed out as
// DecryptedBytes.
asio::awaitable<std::expected<Des3EcbDecryptContext, CipherSetupError>> des3_ecb_decrypt(
    std::shared_ptr<SessionState> session, HsmKey key, bool padding, Des3Io io) {
    return des3_setup<EcbError, DecryptedBytes>(std::move(session), std::move(key), CipherBytes{}, padding,
                                                std::move(io));
}

}  // namespace velmora::session
