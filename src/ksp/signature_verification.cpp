/*
 * Verifies a signature by running a session's verify operation to its end on behalf of a blocking
 * caller. rsa_verify_plan prepares the plan for RSA keys, and verify_with_key blocks on
 * verify_task, which opens the streams for the plan's scheme. verify_streams then sends the data,
 * sends the signature, closes the sender and reads one result. Set-up, sending, receiving, the
 * operation itself and a mismatch each have their own error kind.
 */
#include "ksp/signature_verification.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/runtime.hpp"
#include "platform/log.hpp"
#include "session/mechanisms/sign/ec/ecdsa_streams.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_streams.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_streams.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::ksp {

// Named rather than anonymous: the coroutine frames of the templates below hold these types.
namespace signature_verification_detail {

using boost::asio::awaitable;
using platform::LogLevel;
using K = VerifySignatureErrorKind;

// What differs between the schemes once the streams are open, kept apart so that one
// verify_streams template can serve all three.
struct VerifyTexts {
    std::string_view setup;
    K setup_error;
    K operation_error;
};

VerifyTexts verify_texts_of(VerifyScheme scheme) {
    switch (scheme) {
        case VerifyScheme::Ecdsa:
            return {"Successfully setup streams for ECDSA Verify Signature", K::EcdsaSetup, K::EcdsaVerifyOperation};
        case VerifyScheme::Pkcs1:
            return {"Successfully setup streams for RSA PKCS Verify Signature", K::Pkcs1Setup, K::Pkcs1VerifyOperation};
        case VerifyScheme::Pss:
            return {"Successfully setup streams for RSA PSS Verify Signature", K::PssSetup, K::PssVerifyOperation};
    }
    // Reached only by a value outside the enumerators. The recursion ends at once, since Ecdsa
    // returns from the switch.
    return verify_texts_of(VerifyScheme::Ecdsa);
}

// The streams are taken by reference, so the awaiting coroutine must keep them alive until this
// one finishes; verify_task does so by holding them in its own frame.
template <class Streams>
awaitable<std::expected<void, VerifySignatureError>> verify_streams(Streams& streams, VerifyPlan plan) {
    const auto texts = verify_texts_of(plan.scheme);
    platform::log(LogLevel::trace, kVerifySignatureLogTarget, "Sending digest to sender");
    // The data message has to go before the signature, the order in which the operation is fed.
    session::VerifyMessage data{session::VerifyMessage::Kind::Data, std::move(plan.data)};
    if (!streams.data_sender.send(std::move(data)))
        co_return std::unexpected(VerifySignatureError::of(K::VerifySendFailed));
    session::VerifyMessage signature{session::VerifyMessage::Kind::Signature, std::move(plan.signature)};
    if (!streams.data_sender.send(std::move(signature))) {
        co_return std::unexpected(VerifySignatureError::of(K::VerifySendFailed));
    }
    { auto ended = std::move(streams.data_sender); }
    // By now the sender has been moved out and destroyed, which marks the end of the messages. The
    // answer has three layers: no result received at all, an error from the operation, or a return
    // value where only 0 means the signature matches.
    auto result = co_await streams.result_receiver.recv();
    if (!result) co_return std::unexpected(VerifySignatureError::of(K::VerifyReceiveFailed));
    if (!*result) co_return std::unexpected(verify_operation_error(texts.operation_error, std::move(result->error())));
    if (**result != 0) co_return std::unexpected(VerifySignatureError::of(K::SignatureMismatch));
    co_return std::expected<void, VerifySignatureError>{};
}

// Session, key and plan are taken by value, so the coroutine frame owns them across its
// suspensions.
awaitable<std::expected<void, VerifySignatureError>> verify_task(std::shared_ptr<session::ProviderSession> session,
                                                                 session::HsmKey key, VerifyPlan plan) {
    const auto texts = verify_texts_of(plan.scheme);
    if (plan.scheme == VerifyScheme::Ecdsa) {
        auto streams = co_await session->ecdsa_verify_with_no_digest(std::move(key));
        if (!streams) {
            co_return std::unexpected(
                VerifySignatureError::inner(texts.setup_error, core::InnerErrorBox(std::move(streams.error()))));
        }
        platform::log(LogLevel::trace, kVerifySignatureLogTarget, "{}", texts.setup);
        co_return co_await verify_streams(*streams, std::move(plan));
    }
    if (plan.scheme == VerifyScheme::Pkcs1) {
        // No digest is passed, because plan.data already comes from rsa_sign_input in the form to
        // be checked.
        auto streams = co_await session->rsa_pkcs_verify(std::move(key), std::nullopt);
        if (!streams) {
            co_return std::unexpected(
                VerifySignatureError::inner(texts.setup_error, core::InnerErrorBox(std::move(streams.error()))));
        }
        platform::log(LogLevel::trace, kVerifySignatureLogTarget, "{}", texts.setup);
        co_return co_await verify_streams(*streams, std::move(plan));
    }
    // Only PSS is left here, and only PSS reads the plan's salt length and digest.
    auto streams =
        co_await session->rsa_pss_verify_no_digest(std::move(key), plan.salt_length, hash_algorithm_of(plan.digest));
    if (!streams) {
        co_return std::unexpected(
            VerifySignatureError::inner(texts.setup_error, core::InnerErrorBox(std::move(streams.error()))));
    }
    platform::log(LogLevel::trace, kVerifySignatureLogTarget, "{}", texts.setup);
    co_return co_await verify_streams(*streams, std::move(plan));
}

}  // namespace signature_verification_detail

std::expected<VerifyPlan, VerifySignatureError> rsa_verify_plan(const RsaSignPadding& padding,
                                                                std::span<const std::uint8_t> hash,
                                                                std::vector<std::uint8_t> signature) {
    // The data is built by the same helper name and padding rules as signing input, and its errors
    // arrive already typed for verification.
    auto data = rsa_sign_input<VerifySignatureError>(padding, hash);
    if (!data) return std::unexpected(std::move(data.error()));
    VerifyPlan plan;
    plan.data = std::move(*data);
    plan.signature = std::move(signature);
    if (padding.scheme == RsaSignScheme::Pss) {
        plan.scheme = VerifyScheme::Pss;
        // A PSS record has to name its digest by this point. A PKCS#1 plan keeps the default
        // digest and salt length, which verify_task does not read for it.
        plan.digest = *padding.digest;
        plan.salt_length = padding.salt_length;
    } else {
        plan.scheme = VerifyScheme::Pkcs1;
    }
    return plan;
}

std::expected<void, VerifySignatureError> verify_with_key(const std::shared_ptr<session::ProviderSession>& session,
                                                          const session::HsmKey& key, VerifyPlan plan) {
    // The callable moves the plan away, so it can be run only once. The outer result says whether
    // the runtime could run the task, the inner one whether the signature verified.
    auto verified = common::block_on(
        [&] { return signature_verification_detail::verify_task(session, key, std::move(plan)); });
    if (!verified) {
        platform::log(platform::LogLevel::err, kVerifySignatureLogTarget, "Runtime not initialized");
        return std::unexpected(
            VerifySignatureError::inner(VerifySignatureErrorKind::Runtime, core::InnerErrorBox(verified.error())));
    }
    return std::move(*verified);
}

}  // namespace velmora::ksp
