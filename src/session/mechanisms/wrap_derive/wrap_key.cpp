#include "session/mechanisms/wrap_derive/wrap_key.hpp"

#include <utility>

#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/quorum_services.hpp"
#include "session/core/session_state.hpp"
#include "session/keys/attribute_helpers.hpp"
#include "session/mechanisms/wrap_derive/wrap_conversions.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

// What a mechanism sends; held across the awaits of the flow, so not file-local.
struct WrapPlan {
    codec::WrapMechanism index;
    std::optional<core::HashAlgorithm> hash;
    std::optional<Bytes> iv;
};

// Named, not anonymous: the driver's coroutine frames hold the record.
namespace wrap_key_detail {

// One wrap command under the wrapping key.
struct WrapKeyCommand {
    using Error = WrapKeyError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kWrapKeyTarget,
        .received = "Processing response",
        .processed = "Successfully received wrapped key blob",
    };

    std::uint64_t wrapping = 0;
    std::uint64_t target = 0;
    codec::WrapMechanism mechanism;
    std::optional<core::HashAlgorithm> hash;
    std::optional<WrapIv> iv;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        std::optional<core::DigestMechanism> digest;
        if (hash) digest = digest_of(*hash);
        std::optional<codec::Bytes> iv_bytes;
        if (iv) iv_bytes = codec::Bytes(iv->begin(), iv->end());
        return codec::create_wrap_key_request(session_handle, wrapping, target, mechanism, digest, kWrappedKeyRoom,
                                              std::move(iv_bytes), false);
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_wrap_key_response(std::move(response));
    }
    static WrapKeyError error(CommandFailure<codec::WrapKeyRequestError, core::FirmwareError> failure) {
        return failure.read(
            [](codec::WrapKeyRequestError e) -> WrapKeyError {
                return session::wrap_request_creation_error(std::move(e));
            },
            [](core::FirmwareError e) -> WrapKeyError { return session::wrap_error_from_firmware_error(std::move(e)); },
            standard_choice_error, standard_connection_error);
    }
};

}  // namespace wrap_key_detail
using wrap_key_detail::WrapKeyCommand;

namespace {

WrapKeyError mgf_mismatch(core::HashAlgorithm mgf, core::HashAlgorithm hash) {
    return WrapKeyError(WrapKeyErrorKind::UnsupportedMaskGenerationFunctionForDigest, core::payload(mgf, hash));
}

// The mechanism's own checks and what it sends.
std::expected<WrapPlan, WrapKeyError> plan_of(WrapMechanism mechanism) {
    using namespace wrap_mechanism;
    if (auto* m = std::get_if<AesNoPadding>(&mechanism)) return WrapPlan{codec::WrapMechanism::AesNoPad, {}, m->iv};
    if (auto* m = std::get_if<AesZeroPadding>(&mechanism)) return WrapPlan{codec::WrapMechanism::AesZeroPad, {}, m->iv};
    if (auto* m = std::get_if<AesPkcs5Padding>(&mechanism)) return WrapPlan{codec::WrapMechanism::AesPkcsPad, {}, m->iv};
    if (auto* m = std::get_if<RsaAes>(&mechanism)) {
        if (auto checked = check_rsa_aes_wrap(m->aes_key_bits, m->hash, m->mgf); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        return WrapPlan{codec::WrapMechanism::RsaAes, m->hash, {}};
    }
    if (auto* m = std::get_if<RsaOaep>(&mechanism)) {
        if (auto checked = check_rsa_oaep_wrap(m->hash, m->mgf); !checked) return std::unexpected(std::move(checked.error()));
        return WrapPlan{codec::WrapMechanism::RsaOaep, m->hash, {}};
    }
    if (std::holds_alternative<RsaPkcs>(mechanism)) return WrapPlan{codec::WrapMechanism::RsaPkcs, {}, {}};
    // The AES-GCM forms have their own flow (session/wrap_key_gcm.hpp).
    return std::unexpected(core::to_operation_error<WrapKeyError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed)));
}

bool is_aes_form(codec::WrapMechanism m) noexcept { return wrap_mechanism_row(m).default_iv.has_value(); }

bool is_key_type_inconsistent(const WrapKeyError& error) noexcept {
    const auto* usage = error.payload_as<core::KeyUsageError>();
    return error.kind() == WrapKeyErrorKind::KeyUsage && usage != nullptr &&
           usage->kind() == core::KeyUsageErrorKind::KeyTypeInconsistent;
}

}  // namespace

WrapKeyError wrap_error_by_object_class(WrapKeyError error, codec::WrapMechanism mechanism,
                                        std::expected<std::vector<core::Attribute>, session::GetAttributesUtilError> read) {
    if (!is_key_type_inconsistent(error)) return error;
    if (!read) return core::to_operation_error<WrapKeyError>(core::ProviderError::internal(std::move(read.error())));
    const auto* object_class = read->empty() ? nullptr : read->front().get<core::AttributeTag::ObjectClass>();
    if (object_class == nullptr) {
        platform::log(LogLevel::err, kWrapKeyTarget,
                      "There was a failure retrieving the object class attribute for the key to wrap.");
        return core::to_operation_error<WrapKeyError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
    }
    switch (*object_class) {
        case core::ObjectClass::SecretKey: return error;
        case core::ObjectClass::PrivateKey: {
            std::optional<core::UnwrapMechanism> rsa;
            if (mechanism == codec::WrapMechanism::RsaOaep) rsa = core::UnwrapMechanism::RsaOaep;
            if (mechanism == codec::WrapMechanism::RsaPkcs) rsa = core::UnwrapMechanism::RsaPkcs;
            if (!rsa) return error;
            platform::log(LogLevel::err, kWrapKeyTarget, "{} can only be performed on a secret key.", core::display_of(*rsa));
            break;
        }
        case core::ObjectClass::PublicKey:
        case core::ObjectClass::Certificate: break;
    }
    return WrapKeyError(WrapKeyErrorKind::UnsupportedPayloadKeyClass, core::payload(*object_class));
}

std::expected<void, WrapKeyError> check_rsa_aes_wrap(std::uint64_t aes_key_bits, core::HashAlgorithm hash,
                                                     core::HashAlgorithm mgf) {
    if (aes_key_bits != kRsaAesKeyBits) {
        return std::unexpected(WrapKeyError(WrapKeyErrorKind::InvalidAesKeySize, core::payload(kRsaAesKeyBits)));
    }
    if (hash != mgf) return std::unexpected(mgf_mismatch(mgf, hash));
    platform::log(LogLevel::trace, kWrapKeyTarget, "Successfully validated that RSA AES key wrap supports the hash algorithm.");
    return {};
}

std::expected<void, WrapKeyError> check_rsa_oaep_wrap(core::HashAlgorithm hash, core::HashAlgorithm mgf) {
    if (hash != mgf) return std::unexpected(mgf_mismatch(mgf, hash));
    platform::log(LogLevel::trace, kWrapKeyTarget, "Successfully validated that RSA OAEP key wrap supports the hash algorithm.");
    return {};
}

asio::awaitable<std::expected<Bytes, WrapKeyError>> send_wrap_key_request(
    const BreltonSessionInternal& session, codec::WrapMechanism mechanism, std::optional<core::HashAlgorithm> hash,
    std::optional<WrapIv> iv, const HsmKey& wrapping_key, const HsmKey& key_to_wrap, const DriverIo& io) {
    auto wrapping = co_await require_key_available<WrapKeyError>(session, wrapping_key);
    if (!wrapping) co_return std::unexpected(std::move(wrapping.error()));
    auto target = co_await require_key_available<WrapKeyError>(session, key_to_wrap);
    if (!target) co_return std::unexpected(std::move(target.error()));

    RequestTarget both = TwoKeys{wrapping_key, key_to_wrap};
    WrapKeyCommand command{*wrapping, *target, mechanism, hash, iv};
    auto wrapped = co_await run_session_request(session, std::move(both), std::move(command), io);
    if (!wrapped) {
        auto error = std::move(wrapped.error());
        // The HSM does not say which key's type is at fault; the class of the key to wrap
        // often does.
        if (!is_key_type_inconsistent(error)) co_return std::unexpected(std::move(error));
        std::vector<core::AttributeTag> wanted{core::AttributeTag::ObjectClass};
        auto read = co_await get_attributes(session, key_to_wrap, std::move(wanted), io);
        co_return std::unexpected(wrap_error_by_object_class(std::move(error), mechanism, std::move(read)));
    }
    co_return std::move(wrapped->value);
}

asio::awaitable<std::expected<Bytes, WrapKeyError>> wrap_key(BreltonSessionInternal& session,
                                                             const QuorumSteps& quorum, WrapMechanism mechanism,
                                                             const HsmKey& wrapping_key, const HsmKey& key_to_wrap,
                                                             WrapApprovals approvals, const DriverIo& io) {
    auto plan = plan_of(std::move(mechanism));
    if (!plan) co_return std::unexpected(std::move(plan.error()));
    std::optional<WrapIv> iv;
    if (is_aes_form(plan->index)) {
        auto settled = validate_wrap_iv(std::move(plan->iv), wrap_mechanism_row(plan->index));
        if (!settled) co_return std::unexpected(std::move(settled.error()));
        iv = *settled;
    }
    OperationApprovals approved(quorum, session.approved_quorum_token_tracker, kManageKeyQuorumService);
    for (const auto* approval : {&approvals.first, &approvals.second}) {
        if (!*approval) continue;
        if (auto made = co_await approved.approve(**approval, kWrapKeyTarget); !made) {
            co_return std::unexpected(WrapKeyError(WrapKeyErrorKind::Approval, core::payload(std::move(made.error()))));
        }
    }
    auto wrapped = co_await send_wrap_key_request(session, plan->index, plan->hash, iv, wrapping_key, key_to_wrap, io);
    if (!wrapped) {
        co_await approved.withdraw(kWrapKeyTarget);
        co_return std::unexpected(std::move(wrapped.error()));
    }
    if (auto deleted = co_await approved.consume(); !deleted) {
        co_return std::unexpected(WrapKeyError(WrapKeyErrorKind::TokenDeletion, core::payload(std::move(deleted.error()))));
    }
    co_return std::move(*wrapped);
}

namespace {

class SessionWrapContext final : public WrapKeyContext {
public:
    SessionWrapContext(std::weak_ptr<SessionState> session, codec::WrapMechanism mechanism,
                       std::optional<core::HashAlgorithm> hash, std::optional<WrapIv> iv, std::uint8_t block)
        : session_(std::move(session)), mechanism_(mechanism), hash_(hash), iv_(iv), block_(block) {}

    asio::awaitable<std::expected<Bytes, WrapKeyError>> wrap(const HsmKey& wrapping_key,
                                                             const HsmKey& key_to_wrap) override {
        auto session = session_.lock();
        if (!session) {
            co_return std::unexpected(core::to_operation_error<WrapKeyError>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
        }
        co_return co_await send_wrap_key_request(session->internal(), mechanism_, hash_, iv_, wrapping_key, key_to_wrap);
    }
    std::optional<Bytes> iv() const override {
        if (!iv_) return std::nullopt;
        return Bytes(iv_->begin(), iv_->end());
    }
    std::uint8_t block_size() const noexcept override { return block_; }

private:
    std::weak_ptr<SessionState> session_;
    codec::WrapMechanism mechanism_;
    std::optional<core::HashAlgorithm> hash_;
    std::optional<WrapIv> iv_;
    std::uint8_t block_;
};

}  // namespace

std::unique_ptr<WrapKeyContext> make_aes_wrap_context(std::weak_ptr<SessionState> session,
                                                      codec::WrapMechanism mechanism) {
    return std::make_unique<SessionWrapContext>(std::move(session), mechanism, std::nullopt,
                                                wrap_mechanism_row(mechanism).default_iv, 16);
}

std::unique_ptr<WrapKeyContext> make_rsa_wrap_context(std::weak_ptr<SessionState> session,
                                                      codec::WrapMechanism mechanism,
                                                      std::optional<core::HashAlgorithm> hash) {
    return std::make_unique<SessionWrapContext>(std::move(session), mechanism, hash, std::nullopt, 1);
}

}  // namespace velmora::session
