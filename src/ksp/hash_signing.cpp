#include "ksp/hash_signing.hpp"

#include <limits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "codec/ecdsa_commands.hpp"
#include "common/runtime.hpp"
#include "platform/log.hpp"
#include "session/mechanisms/sign/ec/ecdsa_streams.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_streams.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_streams.hpp"
#include "session/mechanisms/sign/sign_flow.hpp"

namespace velmora::ksp {

// Named rather than anonymous: the coroutine frames of the templates below hold these types.
namespace hash_signing_detail {

using boost::asio::awaitable;
using platform::LogLevel;
using K = SignHashErrorKind;

struct SchemeTexts {
    std::string_view setup;
    std::string_view length;
    std::string_view sent;
    std::string_view receive;
    K setup_error;
    K operation_error;
};

SchemeTexts texts_of(SignScheme scheme) {
    switch (scheme) {
        case SignScheme::Ecdsa:
            return {"Successfully set up streams for ECDSA sign",
                    "Calculating bytes required for ECDSA signature",
                    "Successfully send message digest, going to drop message digest sender",
                    "Receiving signature",
                    K::EcdsaSetup,
                    K::EcdsaOperation};
        case SignScheme::Pkcs1:
            return {"Successfully set up streams for PKCS RSA sign wth PKCS1 padding",
                    "Calculate bytes for PKCS PKCS1 RSA signature",
                    "Successfully sent message digest, going to drop message digest sender",
                    "Receiving signature from HSM",
                    K::Pkcs1Setup,
                    K::Pkcs1Operation};
        case SignScheme::Pss:
            return {"Successfully set up streams for PKCS RSA sign with PSS padding",
                    "Calculating bytes for PKCS PSS RSA signature",
                    "Successfully sent message digest, going to drop message digest sender",
                    "Receiving signature from HSM",
                    K::PssSetup,
                    K::PssOperation};
    }
    return texts_of(SignScheme::Ecdsa);
}

void trace(std::string_view text) { platform::log(LogLevel::trace, kSignHashLogTarget, "{}", text); }

using SignStreams = std::variant<session::EcdsaSignStreams, session::RsaPkcsSignStreams, session::RsaPssSignStreams>;

template <class Err>
SignHashError wrapped(K kind, Err error) {
    return SignHashError::inner(kind, core::InnerErrorBox(std::move(error)));
}

// The scheme's set-up as the session gives it, with no frame of this layer's own.
template <SignScheme S>
auto open_sign_streams(session::ProviderSession& session, session::HsmKey key, DigestSelector digest,
                       std::uint32_t salt_length) {
    if constexpr (S == SignScheme::Ecdsa) {
        return session.ecdsa_sign_with_no_digest(std::move(key), std::nullopt);
    } else if constexpr (S == SignScheme::Pkcs1) {
        return session.rsa_pkcs_sign(std::move(key), std::nullopt, std::nullopt);
    } else {
        return session.rsa_pss_sign_no_digest(std::move(key), salt_length, hash_algorithm_of(digest), std::nullopt);
    }
}

template <SignScheme S>
awaitable<std::expected<SignStreams, SignHashError>> set_up_as(std::shared_ptr<session::ProviderSession> session,
                                                               session::HsmKey key, DigestSelector digest,
                                                               std::uint32_t salt_length) {
    auto streams = co_await open_sign_streams<S>(*session, std::move(key), digest, salt_length);
    if (!streams) co_return std::unexpected(wrapped(texts_of(S).setup_error, std::move(streams.error())));
    co_return SignStreams(std::move(*streams));
}

awaitable<std::expected<SignStreams, SignHashError>> set_up(std::shared_ptr<session::ProviderSession> session,
                                                            session::HsmKey key, SignScheme scheme,
                                                            DigestSelector digest, std::uint32_t salt_length) {
    switch (scheme) {
        case SignScheme::Ecdsa:
            return set_up_as<SignScheme::Ecdsa>(std::move(session), std::move(key), digest, salt_length);
        case SignScheme::Pkcs1:
            return set_up_as<SignScheme::Pkcs1>(std::move(session), std::move(key), digest, salt_length);
        case SignScheme::Pss:
            break;
    }
    return set_up_as<SignScheme::Pss>(std::move(session), std::move(key), digest, salt_length);
}

// Gives the streams up unfed: the receiver first, so that the operation's final step finds
// nobody waiting and sends nothing to an HSM.
template <class Streams>
void give_up(Streams& streams) {
    { auto receiver = std::move(streams.result_receiver); }
    { auto sender = std::move(streams.data_sender); }
}

// The length of the complete signature, with no data sent.
template <class Streams>
awaitable<std::expected<std::uint64_t, SignHashError>> ask_length(Streams& streams, K operation_error) {
    auto length = co_await streams.request_expected_length_for_sent_data(true);
    if (!length) co_return std::unexpected(wrapped(operation_error, std::move(length.error())));
    co_return static_cast<std::uint64_t>(*length);
}

// A size query's answer; no signature is made.
template <class Streams>
awaitable<std::expected<std::uint64_t, SignHashError>> length_then_give_up(Streams& streams, K operation_error) {
    auto length = co_await ask_length(streams, operation_error);
    give_up(streams);
    co_return length;
}

std::vector<std::uint8_t> signature_bytes(codec::Ark1EcdsaSignature signature) {
    return codec::ecdsa_signature_into_raw(std::move(signature));
}
std::vector<std::uint8_t> signature_bytes(std::vector<std::uint8_t> signature) { return signature; }

std::expected<std::uint32_t, SignHashError> to_u32(std::uint64_t length) {
    if (length > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(SignHashError::of(K::SignatureLengthConversion));
    }
    return static_cast<std::uint32_t>(length);
}

// A buffer shorter than the length the key record knows: refused before anything is signed.
std::optional<SignFailure> short_buffer(const SignPlan& plan, std::uint32_t buffer_size) {
    if (!plan.known_length) return std::nullopt;
    const auto required = to_u32(*plan.known_length);
    if (!required) return SignFailure{required.error(), std::nullopt};
    if (buffer_size < *required) {
        return SignFailure{SignHashError::pair(K::BufferTooSmall, buffer_size, *required), *required};
    }
    return std::nullopt;
}

// The signature made, measured against the caller's buffer.
template <class Made>
std::expected<std::vector<std::uint8_t>, SignFailure> signature_made(Made made, std::uint32_t buffer_size) {
    auto signature = signature_bytes(std::move(made));
    platform::log(LogLevel::debug, kSignHashLogTarget, "Complete signature is received from HSM");
    if (signature.size() > buffer_size) {
        const auto actual = to_u32(signature.size());
        if (!actual) return std::unexpected(SignFailure{actual.error(), std::nullopt});
        return std::unexpected(SignFailure{SignHashError::pair(K::BufferTooSmall, buffer_size, *actual), *actual});
    }
    return signature;
}

// The scheme's signer: the set-up of its stream, without the stream.
template <SignScheme S>
auto open_signer(session::ProviderSession& session, session::HsmKey key, const SignPlan& plan) {
    if constexpr (S == SignScheme::Ecdsa) {
        return session.ecdsa_signer(std::move(key));
    } else if constexpr (S == SignScheme::Pkcs1) {
        return session.rsa_pkcs_signer(std::move(key));
    } else {
        return session.rsa_pss_signer(std::move(key), plan.salt_length, hash_algorithm_of(plan.digest));
    }
}

// Every scheme signs the whole hash in this frame: the session's one-shot runner over the
// scheme's signer, and the lines the stream's caller writes, but no stream to feed.
template <SignScheme S>
awaitable<std::expected<std::vector<std::uint8_t>, SignFailure>> sign_task_as(
    std::shared_ptr<session::ProviderSession> session, session::HsmKey key, SignPlan plan, std::uint32_t buffer_size) {
    const auto texts = texts_of(S);
    auto signer = co_await open_signer<S>(*session, std::move(key), plan);
    if (!signer) co_return std::unexpected(SignFailure{wrapped(texts.setup_error, std::move(signer.error())), std::nullopt});
    const bool tracing = platform::log_enabled(LogLevel::trace);
    if (tracing) trace(texts.setup);
    if (auto refused = short_buffer(plan, buffer_size)) {
        session::give_up_whole_input(*signer);
        co_return std::unexpected(std::move(*refused));
    }
    if (tracing) {
        trace("Sending digest to sender");
        trace(texts.sent);
        trace("Dropped message digest sender");
        trace(texts.receive);
    }
    auto result = co_await session::sign_whole_input(*signer, std::move(plan.input));
    if (!result) {
        co_return std::unexpected(SignFailure{wrapped(texts.operation_error, std::move(result.error())), std::nullopt});
    }
    co_return signature_made(std::move(*result), buffer_size);
}

// A plain call: the scheme's own task is the only frame.
awaitable<std::expected<std::vector<std::uint8_t>, SignFailure>> sign_task(
    std::shared_ptr<session::ProviderSession> session, session::HsmKey key, SignPlan plan, std::uint32_t buffer_size) {
    switch (plan.scheme) {
        case SignScheme::Ecdsa:
            return sign_task_as<SignScheme::Ecdsa>(std::move(session), std::move(key), std::move(plan), buffer_size);
        case SignScheme::Pkcs1:
            return sign_task_as<SignScheme::Pkcs1>(std::move(session), std::move(key), std::move(plan), buffer_size);
        case SignScheme::Pss:
            break;
    }
    return sign_task_as<SignScheme::Pss>(std::move(session), std::move(key), std::move(plan), buffer_size);
}

awaitable<std::expected<std::uint64_t, SignHashError>> length_task(std::shared_ptr<session::ProviderSession> session,
                                                                   session::HsmKey key, SignScheme scheme,
                                                                   DigestSelector digest, std::uint32_t salt_length) {
    const auto texts = texts_of(scheme);
    auto streams = co_await set_up(std::move(session), std::move(key), scheme, digest, salt_length);
    if (!streams) co_return std::unexpected(std::move(streams.error()));
    trace(texts.setup);
    trace(texts.length);
    if (auto* s = std::get_if<0>(&*streams)) co_return co_await length_then_give_up(*s, texts.operation_error);
    if (auto* s = std::get_if<1>(&*streams)) co_return co_await length_then_give_up(*s, texts.operation_error);
    co_return co_await length_then_give_up(std::get<2>(*streams), texts.operation_error);
}

SignHashError runtime_error(common::EventLoopError error) {
    platform::log(LogLevel::err, kSignHashLogTarget, "Runtime not initialized");
    return SignHashError::inner(K::Runtime, core::InnerErrorBox(error));
}

}  // namespace hash_signing_detail

std::expected<SignPlan, SignHashError> rsa_sign_plan(const RsaSignPadding& padding, std::span<const std::uint8_t> hash,
                                                     std::optional<std::uint64_t> known_pkcs1_length,
                                                     std::optional<std::uint64_t> known_pss_length) {
    auto input = rsa_sign_input<SignHashError>(padding, hash);
    if (!input) return std::unexpected(std::move(input.error()));
    SignPlan plan;
    plan.input = std::move(*input);
    if (padding.scheme == RsaSignScheme::Pss) {
        plan.scheme = SignScheme::Pss;
        plan.digest = *padding.digest;
        plan.salt_length = padding.salt_length;
        plan.known_length = known_pss_length;
    } else {
        plan.scheme = SignScheme::Pkcs1;
        plan.known_length = known_pkcs1_length;
    }
    return plan;
}

std::expected<std::uint32_t, SignHashError> signature_length(const std::shared_ptr<session::ProviderSession>& session,
                                                             const session::HsmKey& key, const SignPlan& plan) {
    if (plan.known_length) return hash_signing_detail::to_u32(*plan.known_length);
    auto length = common::block_on(
        [&] { return hash_signing_detail::length_task(session, key, plan.scheme, plan.digest, plan.salt_length); });
    if (!length) return std::unexpected(hash_signing_detail::runtime_error(length.error()));
    if (!*length) return std::unexpected(std::move(length->error()));
    return hash_signing_detail::to_u32(**length);
}

std::expected<std::vector<std::uint8_t>, SignFailure> sign_with_key(
    const std::shared_ptr<session::ProviderSession>& session, const session::HsmKey& key, SignPlan plan,
    std::uint32_t buffer_size) {
    // Nothing the signing does blocks: it may run on a busy socket's worker.
    auto signature = common::block_on(
        [&] { return hash_signing_detail::sign_task(session, key, std::move(plan), buffer_size); },
        async::LoopLending::ToBusySocket);
    if (!signature)
        return std::unexpected(SignFailure{hash_signing_detail::runtime_error(signature.error()), std::nullopt});
    return std::move(*signature);
}

}  // namespace velmora::ksp
