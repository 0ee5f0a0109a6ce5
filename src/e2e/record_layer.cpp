#include "e2e/record_layer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "marshaling/byte_order.hpp"
#include "platform/memory_lock.hpp"
#include "platform/read_mostly_lock.hpp"
#include "tls/openssl_error_queue.hpp"

namespace velmora::e2e {

// Member types of RecordLayer::Impl, which the header declares: not file-local.
namespace record_layer_detail {

struct CipherSpec {
    const char* evp_name;
    std::size_t key_len;
    std::size_t fixed_iv_len;
    std::size_t explicit_nonce_len;
};

struct CipherFree {
    void operator()(EVP_CIPHER* c) const noexcept { EVP_CIPHER_free(c); }
};
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherFree>;
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A keyed cipher context and what is known of the nonce it makes next. A GCM context
// given a whole nonce counts its invocation field (the explicit nonce, i.e. the record
// number) up by one with each record it seals: a record numbered one past the last one
// sealed on the context needs no nonce of its own.
struct RecordCtx {
    CtxPtr ctx;
    std::optional<std::uint64_t> next_sequence;  // nothing: not known
};
using RecordCtxPtr = std::unique_ptr<RecordCtx>;

// Keyed cipher contexts of one direction. A context serves one record at a time; the
// pool keeps those that are free, so concurrent records never share one and the key
// schedule is copied only when every context is busy. Free contexts wait in slots taken
// and filled without the lock, one slot for each of a few groups of threads: records one
// at a time never take the lock, and callers on many threads do not all write one line.
class CtxPool {
public:
    struct alignas(64) Slot {
        std::atomic<RecordCtx*> ctx{nullptr};
    };

    explicit CtxPool(CtxPtr keyed) : keyed_(std::move(keyed)) {}
    CtxPool(const CtxPool&) = delete;
    CtxPool& operator=(const CtxPool&) = delete;
    ~CtxPool() {
        for (Slot& s : slots_) delete s.ctx.load(std::memory_order_acquire);
    }

    // The slot of the calling thread's group.
    Slot& home() const noexcept { return slots_[platform::thread_stripe() % kSlots]; }

    // A free context, or a copy of the keyed one; null when OpenSSL cannot make one.
    RecordCtxPtr acquire(Slot& home) const {
        if (RecordCtx* c = home.ctx.exchange(nullptr, std::memory_order_acquire)) return RecordCtxPtr(c);
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                RecordCtxPtr c = std::move(free_.back());
                free_.pop_back();
                return c;
            }
        }
        CtxPtr c(EVP_CIPHER_CTX_new());
        if (!c || EVP_CIPHER_CTX_copy(c.get(), keyed_.get()) != 1) return nullptr;
        return std::make_unique<RecordCtx>(RecordCtx{std::move(c), std::nullopt});
    }
    void give_back(Slot& home, RecordCtxPtr&& c) const {
        RecordCtx* empty = nullptr;
        if (home.ctx.compare_exchange_strong(empty, c.get(), std::memory_order_release, std::memory_order_relaxed)) {
            (void)c.release();
            return;
        }
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(c));
    }

private:
    static constexpr std::size_t kSlots = 16;

    CtxPtr keyed_;  // never used for a record itself
    mutable Slot slots_[kSlots];
    mutable std::mutex mutex_;
    mutable std::vector<RecordCtxPtr> free_;
};

// A context of the pool for one record, given back to the slot it was looked for in.
class PooledCtx {
public:
    explicit PooledCtx(const CtxPool& pool) : pool_(pool), home_(pool.home()), ctx_(pool.acquire(home_)) {}
    PooledCtx(const PooledCtx&) = delete;
    PooledCtx& operator=(const PooledCtx&) = delete;
    ~PooledCtx() {
        if (ctx_) pool_.give_back(home_, std::move(ctx_));
    }
    // Null when the pool could not make a context.
    [[nodiscard]] RecordCtx* get() const noexcept { return ctx_.get(); }

private:
    const CtxPool& pool_;
    CtxPool::Slot& home_;
    RecordCtxPtr ctx_;
};

}  // namespace record_layer_detail

namespace {

using record_layer_detail::CipherSpec;
using record_layer_detail::CipherPtr;
using record_layer_detail::CtxPool;
using record_layer_detail::CtxPtr;
using record_layer_detail::PooledCtx;
using record_layer_detail::RecordCtx;

using marshaling::get_be;
using marshaling::put_be;
using secret_alloc::SecretVec;

constexpr std::size_t kTagSize = 16;
constexpr std::size_t kGcmExplicitNonce = 8;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kAadSize = 13;
constexpr std::size_t kHelloRandomSize = 32;
constexpr std::string_view kKeyExpansionLabel = "key expansion";

CipherSpec spec_of(RecordCipher c) {
    switch (c) {
        case RecordCipher::Aes128Gcm:
            return {"AES-128-GCM", 16, 4, kGcmExplicitNonce};
        case RecordCipher::Aes256Gcm:
            return {"AES-256-GCM", 32, 4, kGcmExplicitNonce};
        case RecordCipher::ChaCha20Poly1305:
            return {"ChaCha20-Poly1305", 32, 12, 0};
    }
    return {"", 0, 0, 0};
}

std::string openssl_reasons() { return tls::OpensslErrorQueue::drain().display(); }

// A plaintext buffer given up: nothing of it stays behind in the heap.
void secure_wipe(std::vector<std::uint8_t>& buffer) noexcept {
    platform::secure_wipe(buffer.data(), buffer.size());
}

std::expected<SecretVec, RecordLayerError> derive_key_block(std::string_view digest, std::span<const std::uint8_t> secret,
                                                            std::span<const std::uint8_t> client_random,
                                                            std::span<const std::uint8_t> server_random,
                                                            std::size_t length) {
    // seed = label || server_random || client_random
    std::vector<std::uint8_t> seed(kKeyExpansionLabel.begin(), kKeyExpansionLabel.end());
    seed.insert(seed.end(), server_random.begin(), server_random.end());
    seed.insert(seed.end(), client_random.begin(), client_random.end());

    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    if (kdf == nullptr) return std::unexpected(RecordLayerError(RecordLayerError::Kind::KeyDerivation, openssl_reasons()));
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    if (kctx == nullptr) return std::unexpected(RecordLayerError(RecordLayerError::Kind::KeyDerivation, openssl_reasons()));

    std::string digest_name(digest);
    std::array<OSSL_PARAM, 4> params{
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name.data(), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<std::uint8_t*>(secret.data()),
                                          secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
        OSSL_PARAM_construct_end(),
    };
    SecretVec block;
    if (!block.resize(length)) {
        EVP_KDF_CTX_free(kctx);
        return std::unexpected(
            RecordLayerError(RecordLayerError::Kind::KeyDerivation, secret_alloc::CapacityOverflow{}.display()));
    }
    const int ok = EVP_KDF_derive(kctx, block.data(), block.size(), params.data());
    EVP_KDF_CTX_free(kctx);
    if (ok != 1) return std::unexpected(RecordLayerError(RecordLayerError::Kind::KeyDerivation, openssl_reasons()));
    return block;
}

}  // namespace

std::string_view name_of(RecordCipher c) noexcept {
    switch (c) {
        case RecordCipher::Aes128Gcm:
            return "AES-128-GCM";
        case RecordCipher::Aes256Gcm:
            return "AES-256-GCM";
        case RecordCipher::ChaCha20Poly1305:
            return "ChaCha20-Poly1305";
    }
    return "unknown";
}

std::string RecordLayerError::display() const {
    switch (kind_) {
        case Kind::NotTls12:
            return "The inner session is not TLS 1.2.";
        case Kind::UnsupportedCipher:
            return fmt::format("Cipher {} is not an AEAD cipher of the record layer.", text_);
        case Kind::KeyDerivation:
            return fmt::format("Record key derivation failed: {}", text_);
        case Kind::PlaintextTooLarge:
            return "Plaintext does not fit one record.";
        case Kind::MalformedRecord:
            return fmt::format("Malformed record: {}", text_);
        case Kind::AuthenticationFailed:
            return "Record authentication failed.";
        case Kind::Crypto:
            return fmt::format("Record cipher failed: {}", text_);
    }
    return {};
}

struct RecordLayer::Impl {
    RecordCipher cipher;
    CipherSpec spec;
    CipherPtr evp;
    std::optional<CtxPool> seal_ctx;
    std::optional<CtxPool> open_ctx;
    SecretVec seal_iv;  // fixed IV part of the sealing side (GCM: the nonce's salt)
};

RecordLayer::RecordLayer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RecordLayer::RecordLayer(RecordLayer&&) noexcept = default;
RecordLayer& RecordLayer::operator=(RecordLayer&&) noexcept = default;
RecordLayer::~RecordLayer() = default;

RecordCipher RecordLayer::cipher() const noexcept { return impl_->cipher; }

std::size_t RecordLayer::overhead() const noexcept {
    return kRecordHeaderSize + impl_->spec.explicit_nonce_len + kTagSize;
}

std::expected<RecordLayer, RecordLayerError> RecordLayer::from_session(const SSL* ssl, RecordRole role) {
    if (SSL_version(ssl) != TLS1_2_VERSION) return std::unexpected(RecordLayerError(RecordLayerError::Kind::NotTls12));
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
    if (c == nullptr) return std::unexpected(RecordLayerError(RecordLayerError::Kind::UnsupportedCipher, "none"));
    RecordCipher cipher{};
    switch (SSL_CIPHER_get_cipher_nid(c)) {
        case NID_aes_128_gcm:
            cipher = RecordCipher::Aes128Gcm;
            break;
        case NID_aes_256_gcm:
            cipher = RecordCipher::Aes256Gcm;
            break;
        case NID_chacha20_poly1305:
            cipher = RecordCipher::ChaCha20Poly1305;
            break;
        default:
            return std::unexpected(RecordLayerError(RecordLayerError::Kind::UnsupportedCipher, SSL_CIPHER_get_name(c)));
    }
    const EVP_MD* md = SSL_CIPHER_get_handshake_digest(c);
    if (md == nullptr) return std::unexpected(RecordLayerError(RecordLayerError::Kind::UnsupportedCipher, SSL_CIPHER_get_name(c)));

    const SSL_SESSION* session = SSL_get_session(ssl);
    if (session == nullptr) return std::unexpected(RecordLayerError(RecordLayerError::Kind::KeyDerivation, "no session"));
    SecretVec master;
    if (!master.resize(SSL_MAX_MASTER_KEY_LENGTH) ||
        !master.resize(SSL_SESSION_get_master_key(session, master.data(), master.size()))) {
        return std::unexpected(RecordLayerError(RecordLayerError::Kind::KeyDerivation, "session secrets unavailable"));
    }
    std::array<std::uint8_t, kHelloRandomSize> client_random{};
    std::array<std::uint8_t, kHelloRandomSize> server_random{};
    if (SSL_get_client_random(ssl, client_random.data(), client_random.size()) != kHelloRandomSize ||
        SSL_get_server_random(ssl, server_random.data(), server_random.size()) != kHelloRandomSize || master.empty()) {
        return std::unexpected(RecordLayerError(RecordLayerError::Kind::KeyDerivation, "session secrets unavailable"));
    }
    return from_master_secret(cipher, EVP_MD_get0_name(md), master.as_slice(), client_random, server_random, role);
}

std::expected<RecordLayer, RecordLayerError> RecordLayer::from_master_secret(
    RecordCipher cipher, std::string_view prf_digest, std::span<const std::uint8_t> master_secret,
    std::span<const std::uint8_t> client_random, std::span<const std::uint8_t> server_random, RecordRole role) {
    const CipherSpec spec = spec_of(cipher);
    // AEAD suites have no MAC keys: client key, server key, client IV, server IV.
    const std::size_t total = 2 * spec.key_len + 2 * spec.fixed_iv_len;
    auto block = derive_key_block(prf_digest, master_secret, client_random, server_random, total);
    if (!block) return std::unexpected(block.error());
    const auto b = block->as_slice();
    const auto client_key = b.subspan(0, spec.key_len);
    const auto server_key = b.subspan(spec.key_len, spec.key_len);
    const auto client_iv = b.subspan(2 * spec.key_len, spec.fixed_iv_len);
    const auto server_iv = b.subspan(2 * spec.key_len + spec.fixed_iv_len, spec.fixed_iv_len);
    const bool client = role == RecordRole::Client;

    auto impl = std::make_unique<Impl>();
    impl->cipher = cipher;
    impl->spec = spec;
    impl->evp.reset(EVP_CIPHER_fetch(nullptr, spec.evp_name, nullptr));
    CtxPtr seal_ctx(EVP_CIPHER_CTX_new());
    CtxPtr open_ctx(EVP_CIPHER_CTX_new());
    if (!impl->evp || !seal_ctx || !open_ctx ||
        EVP_EncryptInit_ex2(seal_ctx.get(), impl->evp.get(), (client ? client_key : server_key).data(), nullptr,
                            nullptr) != 1 ||
        EVP_DecryptInit_ex2(open_ctx.get(), impl->evp.get(), (client ? server_key : client_key).data(), nullptr,
                            nullptr) != 1) {
        return std::unexpected(RecordLayerError(RecordLayerError::Kind::Crypto, openssl_reasons()));
    }
    // Records go through OpenSSL's TLS record mode: one parameter call and one pass over
    // the record each, where the general calls look parameters up by name several times.
    // The opening side keeps the fixed IV part: GCM reads the explicit nonce from the
    // record, ChaCha20-Poly1305 mixes in the number of the additional data. GCM seals under
    // a nonce given whole, which the context then counts up record by record (see
    // RecordCtx); ChaCha20-Poly1305 the same way as it opens.
    const auto seal_iv = client ? client_iv : server_iv;
    const auto open_iv = client ? server_iv : client_iv;
    auto set_fixed = [](EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> iv) {
        return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IV_FIXED, static_cast<int>(iv.size()),
                                   const_cast<std::uint8_t*>(iv.data())) == 1;
    };
    if (!set_fixed(open_ctx.get(), open_iv) || (spec.explicit_nonce_len == 0 && !set_fixed(seal_ctx.get(), seal_iv))) {
        return std::unexpected(RecordLayerError(RecordLayerError::Kind::Crypto, openssl_reasons()));
    }
    impl->seal_ctx.emplace(std::move(seal_ctx));
    impl->open_ctx.emplace(std::move(open_ctx));
    impl->seal_iv = SecretVec::copy_of(seal_iv);
    return RecordLayer(std::move(impl));
}

std::expected<std::vector<std::uint8_t>, RecordLayerError> RecordLayer::seal(std::uint64_t sequence, std::uint8_t type,
                                                                             std::span<const std::uint8_t> plaintext,
                                                                             std::size_t headroom,
                                                                             std::size_t spare) const {
    if (plaintext.size() > kMaxRecordPlaintext) {
        return std::unexpected(RecordLayerError(RecordLayerError::Kind::PlaintextTooLarge));
    }
    const std::size_t body = impl_->spec.explicit_nonce_len + plaintext.size() + kTagSize;
    std::vector<std::uint8_t> out;
    out.reserve(headroom + kRecordHeaderSize + body + spare);
    out.resize(headroom + kRecordHeaderSize + body);
    const std::span<std::uint8_t> o = std::span(out).subspan(headroom);
    std::copy(plaintext.begin(), plaintext.end(),
              o.begin() + static_cast<std::ptrdiff_t>(kRecordHeaderSize + impl_->spec.explicit_nonce_len));
    if (auto sealed = seal_placed(sequence, type, o); !sealed) {
        // The copy still holds the plaintext, which may be a secret request's.
        secure_wipe(out);
        return std::unexpected(std::move(sealed.error()));
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, RecordLayerError> RecordLayer::seal_in_place(std::uint64_t sequence,
                                                                                      std::uint8_t type,
                                                                                      std::vector<std::uint8_t> buffer,
                                                                                      std::size_t headroom,
                                                                                      std::size_t spare) const {
    const std::size_t n = buffer.size();
    const std::size_t front = headroom + kRecordHeaderSize + impl_->spec.explicit_nonce_len;
    const std::size_t total = front + n + kTagSize;
    if (n > kMaxRecordPlaintext || buffer.capacity() < total + spare) {
        auto out = seal(sequence, type, buffer, headroom, spare);
        secure_wipe(buffer);
        return out;
    }
    // Within the capacity: the buffer stays where it is, the plaintext moves behind the
    // record's front, and what it leaves in front is overwritten.
    buffer.resize(total);
    std::memmove(buffer.data() + front, buffer.data(), n);
    std::fill_n(buffer.begin(), front, std::uint8_t{0});
    if (auto sealed = seal_placed(sequence, type, std::span(buffer).subspan(headroom)); !sealed) {
        secure_wipe(buffer);
        return std::unexpected(std::move(sealed.error()));
    }
    return buffer;
}

std::expected<void, RecordLayerError> RecordLayer::seal_placed(std::uint64_t sequence, std::uint8_t type,
                                                               std::span<std::uint8_t> o) const {
    const Impl& m = *impl_;
    const std::size_t body = o.size() - kRecordHeaderSize;
    const std::size_t plaintext_size = body - m.spec.explicit_nonce_len - kTagSize;
    o[0] = type;
    put_be<std::uint16_t>(o, 1, kTls12Version);
    put_be<std::uint16_t>(o, 3, static_cast<std::uint16_t>(body));

    // TLS mode takes the length of what it seals without the tag, explicit nonce included.
    std::array<std::uint8_t, kAadSize> aad{};
    put_be<std::uint64_t>(aad, 0, sequence);
    aad[8] = type;
    put_be<std::uint16_t>(aad, 9, kTls12Version);
    put_be<std::uint16_t>(aad, 11, static_cast<std::uint16_t>(m.spec.explicit_nonce_len + plaintext_size));

    const PooledCtx pooled(*m.seal_ctx);
    RecordCtx* const rc = pooled.get();
    if (rc == nullptr) return std::unexpected(RecordLayerError(RecordLayerError::Kind::Crypto, openssl_reasons()));

    // The explicit nonce of GCM is the sequence number: unique under this key. The context
    // writes it in front of the ciphertext from the nonce it holds, given whole here unless
    // the context already counted up to this number.
    std::array<std::uint8_t, kNonceSize> nonce{};
    std::array<OSSL_PARAM, 3> params{
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD, aad.data(), aad.size()),
        OSSL_PARAM_construct_end(),
        OSSL_PARAM_construct_end(),
    };
    const bool counts = m.spec.explicit_nonce_len != 0;
    if (counts && rc->next_sequence != sequence) {
        std::copy_n(m.seal_iv.as_slice().begin(), m.spec.fixed_iv_len, nonce.begin());
        put_be<std::uint64_t>(nonce, m.spec.fixed_iv_len, sequence);
        // A length of all ones sets the whole IV rather than its fixed part.
        params[1] = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nonce.data(),
                                                      static_cast<std::size_t>(-1));
    }
    // Not known again until the record is sealed.
    rc->next_sequence.reset();
    std::uint8_t* sealed = o.data() + kRecordHeaderSize;
    if (EVP_CIPHER_CTX_set_params(rc->ctx.get(), params.data()) != 1 ||
        EVP_Cipher(rc->ctx.get(), sealed, sealed, static_cast<unsigned int>(body)) < 0) {
        return std::unexpected(RecordLayerError(RecordLayerError::Kind::Crypto, openssl_reasons()));
    }
    // The counter wraps as the number does.
    if (counts) rc->next_sequence = sequence + 1;
    return {};
}

std::expected<std::size_t, RecordLayerError> RecordLayer::open(std::uint64_t sequence,
                                                               std::span<const std::uint8_t> record,
                                                               std::span<std::uint8_t> out) const {
    using K = RecordLayerError::Kind;
    const Impl& m = *impl_;
    if (record.size() < kRecordHeaderSize) return std::unexpected(RecordLayerError(K::MalformedRecord, "short header"));
    const std::uint16_t version = get_be<std::uint16_t>(record, 1);
    const std::size_t body = get_be<std::uint16_t>(record, 3);
    if (version != kTls12Version) {
        return std::unexpected(RecordLayerError(K::MalformedRecord, fmt::format("version 0x{:04X}", version)));
    }
    if (body != record.size() - kRecordHeaderSize) {
        return std::unexpected(RecordLayerError(K::MalformedRecord, "length does not match the record"));
    }
    const std::size_t min_body = m.spec.explicit_nonce_len + kTagSize;
    if (body < min_body) return std::unexpected(RecordLayerError(K::MalformedRecord, "record too short"));
    const std::size_t pt_len = body - min_body;
    if (pt_len > kMaxRecordPlaintext) return std::unexpected(RecordLayerError(K::MalformedRecord, "record too long"));
    // The body opens in place in `out`.
    if (out.size() < body) return std::unexpected(RecordLayerError(K::MalformedRecord, "output too small"));

    // TLS mode takes the length of the whole body and drops nonce and tag from it itself.
    std::array<std::uint8_t, kAadSize> aad{};
    put_be<std::uint64_t>(aad, 0, sequence);
    aad[8] = record[0];
    put_be<std::uint16_t>(aad, 9, version);
    put_be<std::uint16_t>(aad, 11, static_cast<std::uint16_t>(body));
    const std::array<OSSL_PARAM, 2> params{
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD, aad.data(), aad.size()),
        OSSL_PARAM_construct_end(),
    };

    const PooledCtx pooled(*m.open_ctx);
    if (pooled.get() == nullptr) return std::unexpected(RecordLayerError(K::Crypto, openssl_reasons()));
    EVP_CIPHER_CTX* ctx = pooled.get()->ctx.get();
    const auto opened = out.first(body);
    std::copy(record.begin() + kRecordHeaderSize, record.end(), opened.begin());
    if (EVP_CIPHER_CTX_set_params(ctx, params.data()) != 1) {
        std::fill(opened.begin(), opened.end(), std::uint8_t{0});
        return std::unexpected(RecordLayerError(K::Crypto, openssl_reasons()));
    }
    if (EVP_Cipher(ctx, opened.data(), opened.data(), static_cast<unsigned int>(body)) < 0) {
        // Never hand out unauthenticated plaintext.
        std::fill(opened.begin(), opened.end(), std::uint8_t{0});
        ERR_clear_error();
        return std::unexpected(RecordLayerError(K::AuthenticationFailed));
    }
    // The plaintext follows the explicit nonce; nothing of it stays behind its length.
    const auto plain = opened.begin() + static_cast<std::ptrdiff_t>(m.spec.explicit_nonce_len);
    std::copy(plain, plain + static_cast<std::ptrdiff_t>(pt_len), opened.begin());
    std::fill(opened.begin() + static_cast<std::ptrdiff_t>(pt_len), opened.end(), std::uint8_t{0});
    return pt_len;
}

std::expected<std::vector<std::uint8_t>, RecordLayerError> RecordLayer::open(std::uint64_t sequence,
                                                                             std::span<const std::uint8_t> record) const {
    std::vector<std::uint8_t> out(record.size());
    auto n = open(sequence, record, out);
    if (!n) return std::unexpected(n.error());
    out.resize(*n);
    return out;
}

}  // namespace velmora::e2e
