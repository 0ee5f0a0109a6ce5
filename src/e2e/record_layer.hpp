#pragma once
// Protection of TLS 1.2 records under an explicit sequence number, with the keys of a
// session whose handshake OpenSSL has completed. OpenSSL keeps one running counter per
// direction and cannot be told which number a record carries; answers of the inner
// session arrive out of order, so each record is sealed and opened here under the
// number the caller names. AEAD suites only: AES-GCM (salt || explicit nonce) and
// ChaCha20-Poly1305 (IV xor sequence); additional data = sequence || type || version
// || plaintext length.
//
// Sealing and opening change nothing of the layer: any number of threads may seal and
// open at once, each on a cipher context of its own drawn from a small pool.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "secret_alloc/secret_vec.hpp"

namespace velmora::e2e {

inline constexpr std::size_t kRecordHeaderSize = 5;
inline constexpr std::size_t kMaxRecordPlaintext = 16384;
inline constexpr std::uint8_t kRecordTypeChangeCipherSpec = 20;
inline constexpr std::uint8_t kRecordTypeAlert = 21;
inline constexpr std::uint8_t kRecordTypeHandshake = 22;
inline constexpr std::uint8_t kRecordTypeApplicationData = 23;
inline constexpr std::uint16_t kTls12Version = 0x0303;

enum class RecordCipher : std::uint8_t { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };
// Which side's keys seal: the client seals with the client write key and opens with the
// server write key, the server the other way round.
enum class RecordRole : std::uint8_t { Client, Server };

[[nodiscard]] std::string_view name_of(RecordCipher c) noexcept;

class RecordLayerError {
public:
    enum class Kind : std::uint8_t {
        NotTls12,            // the session is not TLS 1.2
        UnsupportedCipher,   // text: the cipher's name
        KeyDerivation,       // text: OpenSSL's reasons
        PlaintextTooLarge,
        MalformedRecord,     // text: what is wrong
        AuthenticationFailed,
        Crypto,              // text: OpenSSL's reasons
    };

    explicit RecordLayerError(Kind k, std::string text = {}) : kind_(k), text_(std::move(text)) {}
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    [[nodiscard]] std::string display() const;

private:
    Kind kind_;
    std::string text_;
};

class RecordLayer {
public:
    // The keys of `ssl`'s established TLS 1.2 session for one side: the key block is
    // derived from the session's master secret and the two hello randoms.
    [[nodiscard]] static std::expected<RecordLayer, RecordLayerError> from_session(const SSL* ssl, RecordRole role);
    // The same from the raw inputs (prf_digest: OpenSSL's digest name, e.g. "SHA256").
    [[nodiscard]] static std::expected<RecordLayer, RecordLayerError> from_master_secret(
        RecordCipher cipher, std::string_view prf_digest, std::span<const std::uint8_t> master_secret,
        std::span<const std::uint8_t> client_random, std::span<const std::uint8_t> server_random, RecordRole role);

    RecordLayer(RecordLayer&&) noexcept;
    RecordLayer& operator=(RecordLayer&&) noexcept;
    ~RecordLayer();

    [[nodiscard]] RecordCipher cipher() const noexcept;
    // Bytes a sealed record adds to its plaintext, header included.
    [[nodiscard]] std::size_t overhead() const noexcept;

    // One whole record (header and body) carrying `plaintext` as record number `sequence`,
    // behind `headroom` zero bytes left for whoever frames the record, in a buffer with
    // room for `spare` more bytes (for a framing that grows it).
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, RecordLayerError> seal(
        std::uint64_t sequence, std::uint8_t type, std::span<const std::uint8_t> plaintext,
        std::size_t headroom = 0, std::size_t spare = 0) const;

    // The same with the plaintext given as `buffer`'s contents: sealed where it lies when the
    // buffer's capacity holds the record and `spare`, else in a new buffer. The plaintext
    // never stays behind: what the record does not overwrite is wiped.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, RecordLayerError> seal_in_place(
        std::uint64_t sequence, std::uint8_t type, std::vector<std::uint8_t> buffer, std::size_t headroom = 0,
        std::size_t spare = 0) const;

    // Authenticates and decrypts one whole record as record number `sequence` into
    // `out` (at least as long as the record's body, and may be the record's own memory);
    // gives the plaintext length. Past that length nothing of the body is left in `out`.
    // Nothing of the layer changes, whatever the outcome: a bad record fails only itself.
    [[nodiscard]] std::expected<std::size_t, RecordLayerError> open(std::uint64_t sequence,
                                                                    std::span<const std::uint8_t> record,
                                                                    std::span<std::uint8_t> out) const;
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, RecordLayerError> open(
        std::uint64_t sequence, std::span<const std::uint8_t> record) const;

private:
    struct Impl;
    // Seals the record `o` (header, body) whose plaintext lies behind the header and the
    // explicit nonce.
    [[nodiscard]] std::expected<void, RecordLayerError> seal_placed(std::uint64_t sequence, std::uint8_t type,
                                                                    std::span<std::uint8_t> o) const;
    explicit RecordLayer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::e2e
